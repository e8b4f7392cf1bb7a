// The service's reading of what its host writes to its standard error: the lines for the log,
// bounded whatever the host writes, and the last error the host reported on its way out, on one
// line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host_output.hpp"

namespace corvane::service {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

// Each call is given its time, so the tests can step through seconds without waiting. The cases
// state their times relative to this start.
constexpr HostOutput::TimePoint kStart = HostOutput::TimePoint{} + 1000s;

std::string repeated(std::string_view line, std::size_t times) {
    std::string text;
    for (std::size_t i = 0; i < times; ++i) text += line;
    return text;
}

// The numbered lines "line 0\n" … up to `count`.
std::string numbered(std::size_t from, std::size_t count) {
    std::string text;
    for (std::size_t i = from; i < from + count; ++i) text += "line " + std::to_string(i) + "\n";
    return text;
}

// What the log should show for numbered() with the same arguments: the same lines without their
// line ends.
Lines numbered_lines(std::size_t from, std::size_t count) {
    Lines lines;
    for (std::size_t i = from; i < from + count; ++i) lines.push_back("line " + std::to_string(i));
    return lines;
}

// Causes are joined to the message with ": " and further lines of one cause with a space.
// Indentation tells the two apart: after "    0: b", the deeper "       more of b" belongs to b,
// while "    1: c" starts a new cause, which gives "a: b more of b: c". A line that isn't indented
// ends the report.
TEST(HostOutput, TheLastErrorReportIsOneLineOfItsChain) {
    struct Case {
        const char* what;
        std::string written;
        std::optional<std::string> error;
    };
    // The last two results are written for a limit of 2048 bytes before the ellipsis: 1 + 170 * 12
    // + 7 in the first and 4 + 1022 * 2 in the second. They must be worked out again if
    // kErrorLimit changes.
    const Case cases[] = {
        {"none", "2026-12-17T11:00:00Z  INFO corvane: status: service connected\n", std::nullopt},
        {"a message alone", "Error: --fps takes a number\n", "--fps takes a number"},
        {"one cause", "Error: --fps takes a number\n\nCaused by:\n    `abc` is not a decimal number\n",
         "--fps takes a number: `abc` is not a decimal number"},
        {"numbered causes", "Error: a\n\nCaused by:\n    0: b\n    1: c\n   12: d\n", "a: b: c: d"},
        {"a cause of two lines", "Error: a\n\nCaused by:\n    0: b\n       more of b\n    1: c\n", "a: b more of b: c"},
        {"a one cause of two lines", "Error: a\n\nCaused by:\n    b\n    more of b\n", "a: b more of b"},
        {"the last of two", "Error: first\nError: second\n\nCaused by:\n    why\n", "second: why"},
        {"lines after it leave it", "Error: a\n\nCaused by:\n    b\nsomething else\n    not a cause\n", "a: b"},
        {"a line end of CR LF", "Error: a\r\n\r\nCaused by:\r\n    b\r\n", "a: b"},
        {"control characters written out", "Error: a\x1b[31m\tb\n", "a\\x1b[31m\\tb"},
        {"bytes that are no UTF-8", "Error: a\xff\n", "a\xef\xbf\xbd"},
        {"a long message cut with an ellipsis", "Error: " + std::string(3000, 'e') + "\n",
         std::string(HostOutput::kErrorLimit, 'e') + "\u2026"},
        {"causes without end cut with an ellipsis",
         "Error: a\n\nCaused by:\n" + repeated("    0: bbbbbbbbbb\n", 100000),
         "a" + repeated(": bbbbbbbbbb", 170) + ": bbbbb\u2026"},
        {"a cause's lines without end cut with an ellipsis",
         "Error: a\n\nCaused by:\n    0: b\n" + repeated("       c\n", 100000),
         "a: b" + repeated(" c", 1022) + "\u2026"},
    };
    for (const auto& c : cases) {
        HostOutput output;
        (void)output.take(c.written, kStart);
        // Read without a call to finish: the report is gathered as lines arrive, so it is there as
        // soon as its last line has ended.
        EXPECT_EQ(output.last_error(), c.error) << c.what;
    }
}

// What the log gets of the host's bytes as the pipe gives them: lines whole whatever the pieces,
// long lines cut and marked, and at most a steady number of lines (and bytes) a second, with the
// count of those left out told before the next that pass.
TEST(HostOutput, TheLogGetsWholeLinesCutWhenLongAndABoundedNumberASecond) {
    // One read from the pipe: the bytes, the time since kStart, and what the log must get from
    // this read alone.
    struct Take {
        std::string bytes;
        std::chrono::milliseconds at;
        HostSaid said;
    };
    struct Case {
        const char* what;
        std::vector<Take> takes;
        // The finish at the host's end, at the last take's time.
        HostSaid finished;
    };
    const std::string cut = std::string(HostOutput::kCutMark);
    const std::string longest(HostOutput::kLineLimit, 'x');
    // A control character is one byte when read but four when written out as \x01. The limit
    // counts bytes as read, so the shown line may be four times as long as kLineLimit and is still
    // not cut for it.
    const std::string control_line(HostOutput::kLineLimit, '\x01');
    const std::string control_shown = repeated("\\x01", HostOutput::kLineLimit);
    // The longest lines the bytes a second take.
    const auto long_lines_a_second = HostOutput::kBytesPerSecond / HostOutput::kLineLimit;
    const auto many = HostOutput::kLinesPerSecond;
    // In the flood of lines, the first read passes `many` and leaves out 2 * many, the read at 500
    // ms adds `many` more, and the empty read at 999 ms is still in the same second. At 1000 ms a
    // new second starts and the count of 3 * many comes before its lines. The flood of long lines
    // shows that an empty read is enough to bring the count once the second is over. Its ten lines
    // must be more than a second takes, as the difference is unsigned.
    const Case cases[] = {
        {"partial lines kept across reads",
         {{"Err", 0ms, {}},
          {"or: a\n\nCaus", 10ms, {.lines = {"Error: a"}}},
          {"ed by:\n    b\nlast", 20ms, {.lines = {"Caused by:", "    b"}}}},
         {.lines = {"last"}}},
        {"a line end of CR LF, control characters written out",
         {{"a\r\nb\x1b[0m\tc\r\n\r\n", 0ms, {.lines = {"a", "b\\x1b[0m\\tc"}}}},
         {}},
        {"a line as long as the limit is whole", {{longest + "\nnext\n", 0ms, {.lines = {longest, "next"}}}}, {}},
        {"a long line cut and marked, the rest of it dropped",
         {{longest + "yyyy", 0ms, {.lines = {longest + cut}}},
          {std::string(100000, 'y'), 10ms, {}},
          {"yy\nnext\n", 20ms, {.lines = {"next"}}}},
         {}},
        {"a line that never ends is passed on once it is long",
         {{std::string(HostOutput::kLineLimit - 1, 'x'), 0ms, {}}, {"xx", 10ms, {.lines = {longest + cut}}}},
         {}},
        {"a cut through a character drops its first bytes",
         {{std::string(HostOutput::kLineLimit - 1, 'x') + "\xc3\xa9\xc3\xa9\n", 0ms,
           {.lines = {std::string(HostOutput::kLineLimit - 1, 'x') + cut}}}},
         {}},
        {"a cut line written out whole", {{control_line + "\x01\n", 0ms, {.lines = {control_shown + cut}}}}, {}},
        {"empty lines carry nothing", {{"\n\n\r\na\n\n", 0ms, {.lines = {"a"}}}}, {}},
        {"a flood of lines: a second's worth passes, then the count",
         {{numbered(0, 3 * many), 0ms, {.lines = numbered_lines(0, many)}},
          {numbered(3 * many, many), 500ms, {}},
          {"", 999ms, {}},
          {numbered(4 * many, 2), 1000ms, {.left_out = 3 * many, .lines = numbered_lines(4 * many, 2)}}},
         {}},
        {"a flood of long lines: the bytes a second bound it",
         {{repeated(longest + "\n", 10), 0ms, {.lines = Lines(long_lines_a_second, longest)}},
          {"", 1500ms, {.left_out = 10 - long_lines_a_second}}},
         {}},
        {"a second that passed whole leaves no count",
         {{numbered(0, many), 0ms, {.lines = numbered_lines(0, many)}},
          {numbered(many, 1), 1000ms, {.lines = numbered_lines(many, 1)}}},
         {}},
        {"once a line is left out, the rest of its second is too",
         {{repeated(longest + "\n", long_lines_a_second) + "x\nshort\n", 0ms,
           {.lines = Lines(long_lines_a_second, longest)}}},
         {.left_out = 2}},
        {"the host's end tells the count and its last line",
         {{numbered(0, many + 5), 0ms, {.lines = numbered_lines(0, many)}}, {"last", 2000ms, {.left_out = 5}}},
         {.lines = {"last"}}},
        {"the host's end in a full second leaves its last line out too",
         {{numbered(0, many + 5) + "last", 0ms, {.lines = numbered_lines(0, many)}}},
         {.left_out = 6}},
    };
    for (const auto& c : cases) {
        // A new object for each case, since partial lines, the current second and the count carry
        // over from one read to the next.
        HostOutput output;
        std::chrono::milliseconds at{};
        for (std::size_t i = 0; i < c.takes.size(); ++i) {
            const auto& take = c.takes[i];
            // Remembered for finish, which therefore falls in the same second as the last read.
            // That is why a last line without an end is left out, and counted, when that second is
            // already full.
            at = take.at;
            const auto said = output.take(take.bytes, kStart + take.at);
            // The count and the lines are compared apart, so a failure tells which of them is
            // wrong and in which read.
            EXPECT_EQ(said.left_out, take.said.left_out) << c.what << ", take " << i;
            EXPECT_EQ(said.lines, take.said.lines) << c.what << ", take " << i;
        }
        // Finishing gives out a line that never got its end, together with any count not yet told.
        const auto finished = output.finish(kStart + at);
        EXPECT_EQ(finished.left_out, c.finished.left_out) << c.what << ", finish";
        EXPECT_EQ(finished.lines, c.finished.lines) << c.what << ", finish";
        // The first finish must have emptied the state, so a second one repeats neither the last
        // line nor the count.
        EXPECT_EQ(output.finish(kStart + at), HostSaid{}) << c.what << ", finished once";
    }
}

}  // namespace
}  // namespace corvane::service
