/*
 * Reads pen readings from a script file and hands a window the pen inputs gathered since its last
 * call. The scripted source polls whole lines appended to the file and parses each into a reading;
 * the attachment feeds what its source polls to a tracker, then takes the tracker's inputs. Source
 * and tracker belong to one window at a time and are replaced together when another window
 * attaches. attach_pen keeps one attachment per thread, so calls from different threads share no
 * pen state.
 */
#include "corvane/platform/pen_input.hpp"

#include <charconv>
#include <fstream>
#include <string>
#include <utility>

#include "corvane/base/log.hpp"

namespace corvane::platform {

namespace {

// A script line longer than this is no reading; bytes a poll reads at most, so that a script
// that grows without end cannot hold the window's frame.
constexpr std::size_t kLongestScriptLine = 256;
constexpr std::size_t kMostScriptBytesAPoll = 64 * 1024;

// The whole word must be a number: "1.5x" stops the parse at the x, short of the word's end, and
// gives none.
std::optional<double> read_number(std::string_view word) {
    double value = 0;
    const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
    if (error != std::errc{} || end != word.data() + word.size()) return std::nullopt;
    return value;
}

// The words are views into the line, so they last no longer than its text. Counting \r as a space
// lets lines ending in \r\n parse like the others.
std::vector<std::string_view> words_of(std::string_view line) {
    std::vector<std::string_view> words;
    while (!line.empty()) {
        const auto start = line.find_first_not_of(" \t\r");
        if (start == std::string_view::npos) break;
        line.remove_prefix(start);
        const auto end = line.find_first_of(" \t\r");
        words.push_back(line.substr(0, end));
        line.remove_prefix(end == std::string_view::npos ? line.size() : end);
    }
    return words;
}

class ScriptedPenSource final : public PenSource {
public:
    explicit ScriptedPenSource(std::filesystem::path script) : script_(std::move(script)) {}

    std::vector<PenReading> poll() override {
        std::vector<PenReading> readings;
        std::ifstream in(script_, std::ios::binary);
        if (!in) return readings;
        // The file is opened afresh at each poll, so read_up_to_ is what carries the place from
        // one poll to the next.
        in.seekg(static_cast<std::streamoff>(read_up_to_));
        std::string chunk(kMostScriptBytesAPoll, '\0');
        in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        chunk.resize(static_cast<std::size_t>(in.gcount()));
        // Only whole lines: the rest is read again once its end is written.
        const auto last_end = chunk.rfind('\n');
        if (last_end == std::string::npos) {
            // A line longer than a whole poll's bytes is no reading: passed over.
            if (chunk.size() == kMostScriptBytesAPoll) read_up_to_ += chunk.size();
            return readings;
        }
        // With "a\nbc" read, last_end is 1 and the place moves on by 2: "bc" is read again at the
        // next poll.
        read_up_to_ += last_end + 1;
        std::string_view lines(chunk.data(), last_end + 1);
        while (!lines.empty()) {
            // The text handed on ends with a newline, so find always meets one and end + 1 stays
            // within it.
            const auto end = lines.find('\n');
            if (auto reading = read_pen_script_line(lines.substr(0, end))) readings.push_back(*reading);
            lines.remove_prefix(end + 1);
        }
        return readings;
    }

private:
    std::filesystem::path script_;
    std::size_t read_up_to_ = 0;
};

}  // namespace

// Six fields come first: x, y, pressure, tilt x, tilt y, rotation; flags follow in any order, as
// in "10 20 0.5 0 0 90 range contact". An unknown flag refuses the whole line.
std::optional<PenReading> read_pen_script_line(std::string_view line) {
    if (line.size() > kLongestScriptLine) return std::nullopt;
    const auto words = words_of(line);
    if (words.size() < 6) return std::nullopt;
    PenReading reading;
    const auto x = read_number(words[0]);
    const auto y = read_number(words[1]);
    const auto tilt_x = read_number(words[3]);
    const auto tilt_y = read_number(words[4]);
    const auto rotation = read_number(words[5]);
    if (!x || !y || !tilt_x || !tilt_y || !rotation) return std::nullopt;
    reading.x = *x;
    reading.y = *y;
    // A "-" leaves the pressure unset, and the tracker then puts 1 for a pen in contact and 0
    // otherwise.
    if (words[2] != "-") {
        const auto pressure = read_number(words[2]);
        // Written as a negated range so that a NaN, which fails both comparisons, is refused too.
        if (!pressure || !(*pressure >= 0 && *pressure <= 1)) return std::nullopt;
        reading.pressure = static_cast<float>(*pressure);
    }
    reading.tilt_x = static_cast<float>(*tilt_x);
    reading.tilt_y = static_cast<float>(*tilt_y);
    reading.rotation = static_cast<float>(*rotation);
    for (std::size_t i = 6; i < words.size(); ++i) {
        if (words[i] == "range") reading.in_range = true;
        else if (words[i] == "contact") reading.contact = true;
        else if (words[i] == "eraser") reading.eraser = true;
        else if (words[i] == "barrel") reading.barrel = true;
        else return std::nullopt;
    }
    return reading;
}

std::unique_ptr<PenSource> scripted_pen_source(std::filesystem::path script) {
    return std::make_unique<ScriptedPenSource>(std::move(script));
}

std::vector<PenInput> PenAttachment::attach(std::uintptr_t window, std::optional<PixelRect> picture) {
    if (source_) {
        for (const PenReading& reading : source_->poll()) tracker_.track(reading);
    }
    tracker_.set_picture(picture);
    if (window_ != window) {
        // Another window's pen and strokes are not this one's.
        window_ = window;
        source_.reset();
        tracker_ = PenTracker{};
        tracker_.set_picture(picture);
        // window_ is already set here, so a window whose pen cannot be opened is tried and logged
        // once, not at each call.
        if (auto opened = open_(window)) {
            source_ = std::move(*opened);
        } else {
            log::info("corvane_client::app", "pen: none on this window: {}", opened.error().chain_text());
        }
    }
    return tracker_.take();
}

std::vector<PenInput> attach_pen(std::uintptr_t window, std::optional<PixelRect> picture) {
    // The window's thread alone reaches its pen, as the window's own messages would.
    thread_local PenAttachment attachment(open_pen_source);
    return attachment.attach(window, picture);
}

}  // namespace corvane::platform
