// New characters in the window while its font atlas is full, against the window's normal frame in
// the same run.
//
// The window's runner (GLFW on an Xvfb of the bench's own, Mesa's llvmpipe) with the window's text
// styles; every frame draws a panel of titles in the body's face, as the windows list does, and a
// counter, so that every frame is drawn as a session's are. The titles first bring 1,200
// ideographs into the font atlas; once it holds them and has settled, the normal frames are
// measured; then 30 new ideographs appear, as three titles of ten on three frames in a row, and
// every frame is measured until the atlas holds them all and five more have run. A frame lasts
// from its start to the next one's; a frame after which the atlas changed is not shown (the
// runner runs the next one at once in its place), so it counts until the start of the frame after
// that one. Each round is a window of its own.
//
// The machine's other work sways single frames: run it with `taskset -c 0-3` for comparable
// figures.
//
// Usage: bench_window_fonts [rounds 3]

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <imgui.h>

#include "corvane/base/utf8.hpp"
#include "corvane/platform/native_window.hpp"
#include "support/xvfb.hpp"
#include "window/text_styles.hpp"

namespace {

using namespace corvane;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t kFirstIdeographs = 1200;
constexpr std::size_t kNewIdeographs = 30;
constexpr std::size_t kTitleLength = 10;
// After the atlas took the first ideographs: its builds held back and the first frames' work done.
constexpr auto kSettle = 3s;
constexpr auto kNormalFrames = 2s;
// Frames measured after the atlas holds all the new ideographs.
constexpr std::size_t kFramesAfterLastNew = 5;
constexpr double kFrameAt60 = 1000.0 / 60.0;

// Ideographs from the common block, every third one: the first ones and the new ones interleave.
std::string ideographs(std::size_t first, std::size_t count) {
    std::string text;
    for (std::size_t i = first; i < first + count; ++i) append_utf8(text, 0x4E00 + static_cast<char32_t>(i * 3));
    return text;
}

std::vector<std::string> titles(std::size_t first, std::size_t count) {
    std::vector<std::string> out;
    for (std::size_t at = first; at < first + count; at += kTitleLength)
        out.push_back(ideographs(at, std::min(kTitleLength, first + count - at)));
    return out;
}

struct Round {
    std::vector<double> normal;  // ms
    std::vector<double> with_new;
    // What the atlas's changes for the new ones took of their frames.
    std::vector<double> atlas_work;
};

enum class Phase { Filling, Normal, New, Done };

// The window's text on a panel of titles, measuring its frames.
class TitlesApp final : public platform::WindowApp {
public:
    TitlesApp(client::TextStyles text, Round& round) : text_(std::move(text)), round_(round) {}

    void update(platform::WindowFrame& frame) override {
        const auto now = Clock::now();
        measure(now);
        starts_.push_back(now);
        advance(now, frame.host);
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
        ImGui::Begin("##titles", nullptr, ImGuiWindowFlags_NoDecoration);
        ImGui::Text("frame %zu", starts_.size());
        for (const auto& title : shown_) ImGui::TextUnformatted(text_.shown(title).c_str());
        ImGui::End();
        frame.host.repainter()->request_repaint();
    }

    platform::FontAtlasChange update_font_atlas(platform::WindowHost& host) override {
        const auto now = Clock::now();
        const auto outcome = text_.update_fonts(now);
        if (outcome.due) host.repainter()->request_repaint_after(std::chrono::ceil<std::chrono::milliseconds>(*outcome.due - now));
        changed_.resize(starts_.size());
        changed_.back() = outcome.change.any();
        if (phase_ == Phase::New && outcome.change.any())
            round_.atlas_work.push_back(std::chrono::duration<double, std::milli>(Clock::now() - now).count());
        return outcome.change;
    }

    void on_exit() override {}
    std::array<float, 4> clear_colour() const override { return {0.1f, 0.1f, 0.1f, 1.0f}; }

private:
    // A frame ends where the next shown one starts: the last frame ended at this start, unless
    // the atlas changed after it; and it began with the first of the frames run in its place.
    void measure(Clock::time_point now) {
        changed_.resize(starts_.size());
        const std::size_t n = starts_.size();
        if (n == 0 || changed_[n - 1]) return;
        std::size_t from = n - 1;
        while (from > 0 && changed_[from - 1]) --from;
        const double ms = std::chrono::duration<double, std::milli>(now - starts_[from]).count();
        if (phase_ == Phase::Normal) round_.normal.push_back(ms);
        if (phase_ == Phase::New) round_.with_new.push_back(ms);
    }

    void advance(Clock::time_point now, platform::WindowHost& host) {
        const std::size_t held = text_.fonts().characters();
        switch (phase_) {
        case Phase::Filling:
            if (shown_.empty()) shown_ = titles(0, kFirstIdeographs);
            if (held < kFirstIdeographs) since_ = now;
            if (now - since_ >= kSettle) next(Phase::Normal, now);
            break;
        case Phase::Normal:
            if (now - since_ >= kNormalFrames) next(Phase::New, now);
            break;
        case Phase::New:
            if (new_titles_ < kNewIdeographs / kTitleLength) {
                const auto more = titles(kFirstIdeographs + new_titles_ * kTitleLength, kTitleLength);
                shown_.insert(shown_.begin(), more.begin(), more.end());
                ++new_titles_;
            }
            if (held < kFirstIdeographs + kNewIdeographs) frames_after_ = 0;
            else if (++frames_after_ > kFramesAfterLastNew) next(Phase::Done, now);
            break;
        case Phase::Done:
            host.close();
            break;
        }
    }

    void next(Phase phase, Clock::time_point now) {
        phase_ = phase;
        since_ = now;
    }

    client::TextStyles text_;
    Round& round_;
    Phase phase_ = Phase::Filling;
    Clock::time_point since_ = Clock::now();
    std::vector<std::string> shown_;
    std::size_t new_titles_ = 0;
    std::size_t frames_after_ = 0;
    std::vector<Clock::time_point> starts_;
    std::vector<bool> changed_;
};

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::ranges::sort(values);
    return values[values.size() / 2];
}

double percentile_95(std::vector<double> values) {
    if (values.empty()) return 0;
    std::ranges::sort(values);
    return values[values.size() * 95 / 100];
}

double longest(const std::vector<double>& values) { return values.empty() ? 0 : std::ranges::max(values); }

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    std::string why;
    auto server = test::Xvfb::start({.width = 1600, .height = 900}, why);
    if (!server) {
        std::fprintf(stderr, "no X server: %s\n", why.c_str());
        return 1;
    }
    setenv("DISPLAY", server->display().c_str(), 1);
    std::printf("%zu ideographs in the atlas, then %zu new ones as %zu titles on frames in a row\n"
                "normal frames (ms): median, 95th percentile, longest; while the new ones appear: the longest\n"
                "frame, what it takes over the normal median (in frames at 60 Hz), how many frames took longer\n"
                "than the longest normal one, and the longest time the atlas's change for them took\n",
                kFirstIdeographs, kNewIdeographs, kNewIdeographs / kTitleLength);
    std::printf("%-7s %7s %7s %8s %9s %22s %6s %7s\n", "round", "median", "95th", "longest", "with new", "over median",
                "long", "atlas");
    std::vector<std::array<double, 6>> rows;
    const auto print = [](const char* name, const std::array<double, 6>& row) {
        std::printf("%-7s %7.1f %7.1f %8.1f %9.1f %7.1f (%5.1f frames) %6.0f %7.1f\n", name, row[0], row[1], row[2], row[3],
                    row[3] - row[0], (row[3] - row[0]) / kFrameAt60, row[4], row[5]);
    };
    for (int r = 0; r < rounds; ++r) {
        Round round;
        const auto ran = platform::run_native_window(
            {.title = "Fonts", .width = 1280, .height = 720}, [&](platform::WindowHost& host) -> std::unique_ptr<platform::WindowApp> {
                return std::make_unique<TitlesApp>(client::TextStyles::load(client::kDejaVuFolder, host.state().pixels_per_point),
                                                   round);
            });
        if (!ran) {
            std::fprintf(stderr, "the window did not run: %s\n", ran.error().chain_text().c_str());
            return 1;
        }
        const double normal_longest = longest(round.normal);
        const auto long_frames = std::ranges::count_if(round.with_new, [&](double ms) { return ms > normal_longest; });
        rows.push_back({median(round.normal), percentile_95(round.normal), normal_longest, longest(round.with_new),
                        double(long_frames), longest(round.atlas_work)});
        print(std::to_string(r + 1).c_str(), rows.back());
    }
    std::array<double, 6> medians{};
    for (std::size_t column = 0; column < medians.size(); ++column) {
        std::vector<double> values;
        for (const auto& row : rows) values.push_back(row[column]);
        medians[column] = median(values);
    }
    print("median", medians);
    return 0;
}
