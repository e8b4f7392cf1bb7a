/*
 * Checks the exact text of a log line, first from format_line alone, then through a LineSubscriber
 * that filters, formats, writes and passes the bytes to an observer. The time is always given, as
 * an argument or through the subscriber's test clock, so whole lines can be compared byte for
 * byte. The writer and the observer only collect what reaches them, which lets the second half
 * compare the two outputs with one expected text.
 */
#include <chrono>

#include <gtest/gtest.h>

#include "corvane/base/line_subscriber.hpp"
#include "corvane/base/log_format.hpp"

namespace corvane::log {
namespace {

using namespace std::chrono;

// 2024-02-29T23:59:58.000007Z: a leap day, a fraction with leading zeros.
const system_clock::time_point kLeapDay = sys_days{year{2024} / February / 29} + 23h + 59min + 58s + 7us;

// Drops everything from an escape byte through the next `m`, so "\x1b[32mINFO" gives "INFO". An
// escape byte that came in a message is already written out as the four characters \x1b by
// format_line, so it stays in the text here.
std::string without_escapes(std::string_view text) {
    std::string plain;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\x1b') {
            plain += text[i];
            continue;
        }
        i = text.find('m', i);
    }
    return plain;
}

TEST(LogLine, Format) {
    struct Case {
        system_clock::time_point time;
        Level level;
        const char* target;
        const char* message;
        const char* line;
    };
    // The level is padded on the left to five characters, hence two spaces before INFO and WARN
    // and one before ERROR. The fraction is cut to microseconds, not rounded: 999999us + 999ns
    // stays .999999. An empty message still leaves the space after the colon.
    const Case cases[] = {
        {kLeapDay, Level::Info, "corvane", "run: started", "2024-02-29T23:59:58.000007Z  INFO corvane: run: started\n"},
        {kLeapDay, Level::Warn, "corvane::power", "w", "2024-02-29T23:59:58.000007Z  WARN corvane::power: w\n"},
        {kLeapDay, Level::Error, "vererav::host", "e", "2024-02-29T23:59:58.000007Z ERROR vererav::host: e\n"},
        {kLeapDay, Level::Debug, "t", "", "2024-02-29T23:59:58.000007Z DEBUG t: \n"},
        {sys_days{year{1970} / 1 / 1}, Level::Trace, "t", "m", "1970-01-01T00:00:00.000000Z TRACE t: m\n"},
        {sys_days{year{2038} / 1 / 19} + 3h + 14min + 8s + 999999us + 999ns, Level::Info, "t", "m",
         "2038-01-19T03:14:08.999999Z  INFO t: m\n"},
        // A peer's name with a line break stays on its line: it cannot forge one of the host's.
        {kLeapDay, Level::Info, "corvane::session", "session: hello from pc\n2024-02-29T23:59:59.000000Z  INFO corvane: paired",
         "2024-02-29T23:59:58.000007Z  INFO corvane::session: session: hello from pc\\n2024-02-29T23:59:59.000000Z  INFO "
         "corvane: paired\n"},
        {kLeapDay, Level::Warn, "t", "\x1b[2Jbell\a", "2024-02-29T23:59:58.000007Z  WARN t: \\x1b[2Jbell\\x07\n"},
        // A right-to-left override in a peer's name would turn the rest of the line round.
        {kLeapDay, Level::Info, "corvane_client::app", "welcome from Far\u202eAway (linux)",
         "2024-02-29T23:59:58.000007Z  INFO corvane_client::app: welcome from Far\\u202eAway (linux)\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_line(c.time, c.level, c.target, c.message, false), c.line);
        // Colour may add escapes and nothing else: the coloured line must differ from the plain
        // one, yet equal it once the escapes are gone.
        const auto coloured = format_line(c.time, c.level, c.target, c.message, true);
        EXPECT_NE(coloured, c.line);
        EXPECT_EQ(without_escapes(coloured), c.line);
    }
}

// Keeps references because the subscriber takes ownership of the writer: the test goes on reading
// the text and switching the failure through its own variables.
class RecordingWriter final : public Writer {
public:
    explicit RecordingWriter(std::string& lines, bool& failing) : lines_(lines), failing_(failing) {}
    Status write_all(std::string_view bytes) override {
        // Returns before appending, so a failed line leaves no trace in the collected text.
        if (failing_) return fail("disk full");
        lines_ += bytes;
        return {};
    }

private:
    std::string& lines_;
    bool& failing_;
};

class RecordingObserver final : public LineObserver {
public:
    void observe(std::string_view bytes) override { seen += bytes; }
    std::string seen;
};

TEST(LogLineSubscriber, FiltersFormatsWritesAndShowsTheObserver) {
    std::string written;
    bool failing = false;
    RecordingObserver observer;
    LineSubscriber subscriber(parse_filter_strict("corvane=info").value(),
                              std::make_unique<RecordingWriter>(written, failing), false, &observer);
    subscriber.set_clock_for_test([] { return kLeapDay; });
    std::string failures;
    subscriber.set_failure_report_for_test([&](std::string_view text) { failures += text; });

    auto* previous = replace_for_test(&subscriber);
    // The filter `corvane=info` also admits targets below it, such as corvane::session. The debug
    // line falls to its level and the vererav::host line to its target, although it is an error.
    info("corvane::session", "session: {} joined", "Den");
    debug("corvane", "not shown");
    error("vererav::host", "not shown either");
    // Only the line "lost" meets the failing writer. It must be missing from the observer as well
    // as from the written text, and the next line must go through as usual.
    failing = true;
    warn("corvane", "lost");
    failing = false;
    error("corvane", "after the failure");
    // The earlier subscriber goes back before the local one is destroyed, so no later log call
    // reaches a dead object.
    replace_for_test(previous);

    const std::string expected =
        "2024-02-29T23:59:58.000007Z  INFO corvane::session: session: Den joined\n"
        "2024-02-29T23:59:58.000007Z ERROR corvane: after the failure\n";
    EXPECT_EQ(written, expected);
    EXPECT_EQ(observer.seen, expected);
    EXPECT_EQ(failures, "corvane: a log line was lost: disk full\n");
}

}  // namespace
}  // namespace corvane::log
