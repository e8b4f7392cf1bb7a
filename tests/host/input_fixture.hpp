#pragma once

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/base/thread_name.hpp"
#include "corvane/platform/input_injection.hpp"
#include "desktop/input_injector.hpp"
#include "support/scoped_environment.hpp"
#include "support/x_input_recorder.hpp"
#include "support/xvfb.hpp"

// What the input injection tests share: a clock they step, the system's input as a list of the
// batches it was handed, and a desktop of the test's own on Xvfb with a recording client.
namespace corvane::host::testing {

class TestClock {
public:
    Clock::time_point now() const {
        const std::lock_guard lock(mutex_);
        return now_;
    }
    void advance(Clock::duration step) {
        const std::lock_guard lock(mutex_);
        now_ += step;
    }

private:
    mutable std::mutex mutex_;
    Clock::time_point now_ = Clock::time_point(std::chrono::hours(1));
};

class RecordingInput final : public platform::InputInjection {
public:
    struct Batch {
        std::vector<platform::InputRecord> records;
        std::string thread;
    };

    platform::InputSendOutcome send_inputs(std::span<const platform::InputRecord> records) override {
        const std::lock_guard lock(mutex_);
        batches_.push_back({{records.begin(), records.end()}, current_thread_name()});
        if (refuse) return {.taken = 0, .error = 5};
        return {.taken = records.size()};
    }
    std::optional<platform::ScreenPoint> cursor_position() override {
        const std::lock_guard lock(mutex_);
        return cursor;
    }
    platform::VirtualScreen virtual_screen() override { return screen; }
    std::optional<platform::ScreenRect> cursor_clip() override { return clip; }
    std::optional<bool> cursor_showing() override { return showing; }
    void release_cursor_clip() override { ++clip_releases; }

    // What was handed over since the last call.
    std::vector<Batch> take() {
        const std::lock_guard lock(mutex_);
        return std::exchange(batches_, {});
    }
    void set_cursor(std::optional<platform::ScreenPoint> point) {
        const std::lock_guard lock(mutex_);
        cursor = point;
    }

    // Set before the injector thread starts, read after it settled.
    bool refuse = false;
    platform::VirtualScreen screen{0, 0, 1920, 1080};
    std::optional<platform::ScreenRect> clip;
    std::optional<bool> showing = true;
    int clip_releases = 0;

private:
    std::mutex mutex_;
    std::vector<Batch> batches_;
    std::optional<platform::ScreenPoint> cursor;
};

// Names the test's thread while it lives, then gives it its name back: the thread runs the tests
// after this one too, and some of them look at its name.
class ThreadNamed {
public:
    explicit ThreadNamed(std::string name) : before_(current_thread_name()) { set_thread_name(std::move(name)); }
    ~ThreadNamed() { set_thread_name(before_); }
    ThreadNamed(const ThreadNamed&) = delete;
    ThreadNamed& operator=(const ThreadNamed&) = delete;

private:
    std::string before_;
};

// Counts the moves to the desktop showing, by thread name.
class DesktopFollows {
public:
    void follow() {
        const std::lock_guard lock(mutex_);
        threads_.push_back(current_thread_name());
    }
    std::vector<std::string> take() {
        const std::lock_guard lock(mutex_);
        return std::exchange(threads_, {});
    }

private:
    std::mutex mutex_;
    std::vector<std::string> threads_;
};

inline InputServices make_services(std::shared_ptr<platform::InputInjection> system, const TestClock& clock,
                                   bool local_system = false, InjectorThread::ThreadStarter start = {},
                                   std::shared_ptr<DesktopFollows> follows = std::make_shared<DesktopFollows>()) {
    InputClock now = [&clock] { return clock.now(); };
    FollowDesktop follow = [follows] { follows->follow(); };
    return InputServices{
        .thread = std::make_shared<InjectorThread>(std::move(system), now, InputTimes{}, follow, std::move(start)),
        .send_sas = std::make_shared<SendSasLookup>(),
        .local_system = local_system,
        .now = now,
        .follow_desktop = follow,
    };
}

// Waits, without a limit, until the injector thread has carried out every request handed to it
// before.
inline void flush(InjectorThread& thread) {
    auto done = std::make_unique<std::promise<void>>();
    auto finished = done->get_future();
    thread.submit(InjectRequest{InjectRequest::Inputs{.inputs = {}, .done = std::move(done)}});
    finished.wait();
}
inline void flush(InputInjector& injector) { flush(*injector.services.thread); }

// A new injector once its thread has read where the real pointer starts.
inline std::shared_ptr<InputInjector> started_injector(InputServices services, InputMode mode, const InputDisplay& first,
                                                       double scroll_speed) {
    auto injector = new_input_injector(std::move(services), mode, first, scroll_speed);
    flush(*injector);
    return injector;
}

inline bool has_line(const std::vector<std::string>& lines, std::string_view line) {
    return std::ranges::find(lines, std::string(line)) != lines.end();
}

inline std::size_t count_containing(const std::vector<std::string>& lines, std::string_view part) {
    return static_cast<std::size_t>(std::ranges::count_if(lines, [&](const std::string& line) {
        return line.find(part) != std::string::npos;
    }));
}

// A desktop of the test's own: Xvfb, a recording client on it, and the system's input on it.
struct XDesktop {
    std::unique_ptr<test::Xvfb> server;
    std::unique_ptr<test::XInputRecorder> recorder;
    test::ScopedEnvironment environment;
    std::shared_ptr<platform::InputInjection> system;

    bool start(const test::Xvfb::Options& options, std::string& why) {
        server = test::Xvfb::start(options, why);
        if (!server) return false;
        recorder = test::XInputRecorder::open(server->display(), why);
        if (!recorder) return false;
        environment.set("DISPLAY", server->display());
        system = platform::open_input_injection();
        return true;
    }

    // (down, keysym) of each key event that arrived.
    std::vector<std::pair<bool, std::uint32_t>> keys() {
        std::vector<std::pair<bool, std::uint32_t>> seen;
        for (const auto& event : recorder->take()) {
            using Kind = test::XInputRecorder::Event::Kind;
            if (event.kind == Kind::KeyDown || event.kind == Kind::KeyUp) {
                seen.emplace_back(event.kind == Kind::KeyDown, recorder->keysym_of(event.detail));
            }
        }
        return seen;
    }
};

// A 1920 x 1080 display at the origin, at 100 %.
inline constexpr InputDisplay kFullHd{0, 0, 1920, 1080, 1, 1.0};

// A key's scan-code record going down and up.
inline platform::KeyboardInput down(std::uint16_t code, bool extended = false) {
    return platform::KeyboardInput{.scan_code = code, .flags = 8u | (extended ? 1u : 0u)};
}
inline platform::KeyboardInput up(std::uint16_t code, bool extended = false) {
    return platform::KeyboardInput{.scan_code = code, .flags = 10u | (extended ? 1u : 0u)};
}

}  // namespace corvane::host::testing
