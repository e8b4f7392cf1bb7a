/*
 * Checks how log text becomes a short ring of recent plain lines. Bytes given to
 * LineCapture::observe wait for their newline, and the finished line, without its escape
 * sequences, goes to the RecentLog the capture was built on, which the tests read back through
 * lines(). Later tests put a LineSubscriber in front, which feeds both a writer and the capture.
 * The last test uses the ring shared by the process; the others build their own, so no lines carry
 * over.
 */
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvane/base/line_subscriber.hpp"
#include "corvane/base/log_filter.hpp"
#include "corvane/host/recent_log.hpp"
#include "corvane/platform/log_output.hpp"
#include "program/log_writers.hpp"

namespace corvane::host {
namespace {

using Lines = std::vector<std::string>;

struct Stripped {
    const char* what;
    std::string text;
    std::string expected;
};

// After ESC [ the sequence is dropped through its closing m, while ESC before something else takes
// just one character, whatever its length in bytes. So in the last case the first ESC takes the
// second, and [0m stays as ordinary text.
const Stripped kStripped[] = {
    {"a colour around a word", "\x1b[31merror\x1b[0m", "error"},
    {"a sequence with parameters", "a\x1b[1;38;5;208mb", "ab"},
    {"ESC and one other character", "\x1b(B", "B"},
    {"ESC before a character of two bytes", "x\x1b\xc3\xa9y", "xy"},
    {"a final ESC", "done\x1b", "done"},
    {"an unfinished sequence at the end", "line\x1b[12", "line"},
    {"ESC [ alone", "\x1b[", ""},
    {"text without escapes", "plain text \xc3\xa9", "plain text \xc3\xa9"},
    {"two escapes in a row", "\x1b\x1b[0mz", "[0mz"},
};

TEST(RecentLogStripAnsi, DropsEscapeSequences) {
    for (const auto& c : kStripped) EXPECT_EQ(strip_ansi(c.text), c.expected) << c.what;
}

TEST(RecentLogLineCapture, KeepsLinesWithoutTheirColours) {
    RecentLog ring;
    LineCapture capture(ring);
    // Two spaces stay before INFO: one stands between the coloured parts, the other inside the
    // second one.
    capture.observe("\x1b[2m2024-01-01T00:00:00Z\x1b[0m \x1b[32m INFO\x1b[0m vererav::host: started\n");
    EXPECT_EQ(ring.lines(), (Lines{"2024-01-01T00:00:00Z  INFO vererav::host: started"}));
}

TEST(RecentLogLineCapture, KeepsEveryLineOfOneCallInOrderAndTheLastFourteen) {
    RecentLog ring;
    LineCapture capture(ring);
    capture.observe("one\ntwo\n");
    EXPECT_EQ(ring.lines(), (Lines{"one", "two"}));
    // Two lines are held already, so these thirteen make fifteen, one more than the ring keeps,
    // and "one" is pushed out.
    for (int i = 3; i <= 15; ++i) capture.observe("line " + std::to_string(i) + "\n");
    const auto lines = ring.lines();
    ASSERT_EQ(lines.size(), 14u);
    EXPECT_EQ(lines.front(), "two");
    EXPECT_EQ(lines.back(), "line 15");
}

TEST(RecentLogLineCapture, KeepsTheFirst300CharactersNotBytes) {
    RecentLog ring;
    LineCapture capture(ring);
    std::string line;
    // The line is 2000 bytes long. A cut at 300 bytes would leave 150 characters; the expected
    // text has 300 characters in 600 bytes.
    for (int i = 0; i < 1000; ++i) line += "\xc3\xa9";  // é, two bytes each
    capture.observe(line + "\n");
    std::string expected;
    for (int i = 0; i < 300; ++i) expected += "\xc3\xa9";
    EXPECT_EQ(ring.lines(), (Lines{expected}));
}

TEST(RecentLogLineCapture, KeepsWhiteSpaceAtTheEndsOfALine) {
    RecentLog ring;
    LineCapture capture(ring);
    capture.observe("  padded \t\r\n");
    EXPECT_EQ(ring.lines(), (Lines{"  padded \t\r"}));
}

TEST(RecentLogLineCapture, SkipsBlankAndColourOnlyLinesWithoutPushingOthersOut) {
    RecentLog ring;
    LineCapture capture(ring);
    for (int i = 1; i <= 14; ++i) capture.observe("line " + std::to_string(i) + "\n");
    capture.observe("\n \t\r\n\x1b[0m\x1b[31m\n\xe3\x80\x80\xc2\xa0\n");
    const auto lines = ring.lines();
    ASSERT_EQ(lines.size(), 14u);
    EXPECT_EQ(lines.front(), "line 1");
    EXPECT_EQ(lines.back(), "line 14");
}

TEST(RecentLogLineCapture, JoinsAPartialLineWithTheNextCall) {
    RecentLog ring;
    LineCapture capture(ring);
    capture.observe("first ha");
    EXPECT_TRUE(ring.lines().empty());
    capture.observe("lf\nsecond");
    EXPECT_EQ(ring.lines(), (Lines{"first half"}));
    capture.observe("\n");
    EXPECT_EQ(ring.lines(), (Lines{"first half", "second"}));
}

TEST(RecentLogLineCapture, DropsAnUnfinishedLinePast4096Bytes) {
    RecentLog ring;
    LineCapture capture(ring);
    // At the limit the text still waits, so the joined line is 4097 characters cut to 300; had it
    // been dropped, just "b" would be left.
    capture.observe(std::string(4096, 'a'));
    capture.observe("b\n");
    ASSERT_EQ(ring.lines().size(), 1u);
    EXPECT_EQ(ring.lines().front().size(), 300u) << "exactly 4096 bytes still wait";

    // One byte more and the waiting text is lost. What follows becomes a line of its own, at index
    // 1 behind the line of a's.
    capture.observe(std::string(4097, 'x'));
    capture.observe("tail of the dropped line\nnext\n");
    EXPECT_EQ(ring.lines().back(), "next");
    EXPECT_EQ(ring.lines()[1], "tail of the dropped line");
}

TEST(RecentLogLineCapture, ReplacesEachBadSequenceWithOneReplacementCharacter) {
    RecentLog ring;
    LineCapture capture(ring);
    // The literals are split because a hex escape would otherwise take the following b, c or d as
    // further digits. The lone \xff gives one replacement, and the valid four-byte character at
    // the end stays whole.
    capture.observe("a\xff" "b\xe2\x82" "c\xed\xa0\x80" "d\xf0\x9f\x98\x80\n");
    // \xe2\x82 is the start of a three-byte character cut short: one replacement; a surrogate's
    // three bytes are three bad sequences.
    EXPECT_EQ(ring.lines(), (Lines{"a\xef\xbf\xbd" "b\xef\xbf\xbd" "c\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"
                                   "d\xf0\x9f\x98\x80"}));
}

class RecordingWriter final : public log::Writer {
public:
    Status write_all(std::string_view bytes) override {
        written += bytes;
        return {};
    }
    std::string written;
};

// Logs one event through a subscriber with the given writer and the capture, as the program does.
void log_through(log::LineSubscriber& subscriber, std::string_view message) {
    subscriber.set_clock_for_test([] { return std::chrono::system_clock::time_point(); });
    subscriber.set_failure_report_for_test([](std::string_view) {});
    // The subscriber belongs to the calling test, so the previous one is put back before
    // returning; otherwise later log calls would reach a destroyed object.
    auto* previous = log::replace_for_test(&subscriber);
    log::warn("vererav::host", "{}", message);
    log::replace_for_test(previous);
}

TEST(RecentLogLineCapture, SeesColouredConsoleLinesWithoutTheirColours) {
    RecentLog ring;
    LineCapture capture(ring);
    auto writer = std::make_unique<RecordingWriter>();
    // Taken before the move: the writer keeps its heap address under its new owner, so the
    // reference holds while the subscriber lives.
    auto& written = writer->written;
    log::LineSubscriber subscriber(log::parse_filter_strict("info").value(), std::move(writer), true, &capture);
    log_through(subscriber, "service refused");
    EXPECT_NE(written.find("\x1b["), std::string::npos) << "the console line keeps its colours";
    ASSERT_EQ(ring.lines().size(), 1u);
    EXPECT_EQ(ring.lines().front(), "1970-01-01T00:00:00.000000Z  WARN vererav::host: service refused");
    // A message's own escape bytes (a peer's words may carry them) are written out, on the
    // console and in the ring alike: only the line's colours are escape sequences.
    log_through(subscriber, "service \x1b[2Jrefused");
    ASSERT_EQ(ring.lines().size(), 2u);
    EXPECT_EQ(ring.lines().back(), "1970-01-01T00:00:00.000000Z  WARN vererav::host: service \\x1b[2Jrefused");
    EXPECT_EQ(written.find("\x1b[2J"), std::string::npos);
}

TEST(RecentLogLineCapture, DoesNotSeeWhatTheLogFileFailedToTake) {
    // /dev/full opens normally but refuses writes with a no-space error, which makes the file
    // writer fail.
    auto file = platform::AppendFile::open("/dev/full");
    ASSERT_TRUE(file) << file.error().chain_text();
    RecentLog ring;
    LineCapture capture(ring);
    log::LineSubscriber subscriber(log::parse_filter_strict("info").value(),
                                   std::make_unique<FileLogWriter>(std::move(*file)), false, &capture);
    log_through(subscriber, "the disk is full");
    EXPECT_TRUE(ring.lines().empty());
}

TEST(RecentLogLineCapture, TheProcessCaptureFeedsTheProcessRing) {
    // The ring is shared by the whole process, so the test checks its newest line and not its full
    // contents.
    recent_log_capture().observe("a line for the process ring\n");
    EXPECT_EQ(recent_log_lines().back(), "a line for the process ring");
}

}  // namespace
}  // namespace corvane::host
