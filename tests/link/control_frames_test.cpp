/*
 * Checks the reader that cuts a byte stream into messages, each preceded by its length in four
 * big-endian bytes. read_all plays the part of the connection: it feeds one reader piece by piece
 * and gathers its steps until the stream ends or a length is refused.
 */
#include <gtest/gtest.h>

#include "transport/control_frames.hpp"

namespace corvane::link {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Feeds the stream in pieces of `piece` bytes and collects what the reader makes of it.
std::vector<ControlReadStep> read_all(const Bytes& stream, std::size_t piece) {
    ControlFrameReader reader;
    std::vector<ControlReadStep> steps;
    for (std::size_t at = 0; at < stream.size(); at += piece) {
        std::span<const std::uint8_t> input(stream.data() + at, std::min(piece, stream.size() - at));
        // One piece can hold several messages, so the reader is called until it has used up the
        // input. The loop relies on read moving the start of the span forward; with
        // ControlNeedMore it comes back here and ends once nothing is left.
        while (!input.empty()) {
            ControlReadStep step = reader.read(input);
            if (std::holds_alternative<ControlNeedMore>(step)) continue;
            const bool refused = std::holds_alternative<ControlTooLarge>(step);
            steps.push_back(std::move(step));
            if (refused) return steps;
        }
    }
    return steps;
}

std::vector<Bytes> messages_of(const std::vector<ControlReadStep>& steps) {
    std::vector<Bytes> messages;
    for (const auto& step : steps) {
        if (const auto* message = std::get_if<ControlMessage>(&step)) messages.push_back(message->bytes);
    }
    return messages;
}

TEST(ControlFrames, LengthPrefixIsBigEndian) {
    EXPECT_EQ(control_length_prefix(0x01020304), (std::array<std::uint8_t, 4>{1, 2, 3, 4}));
    EXPECT_EQ(control_length_prefix(1'048'576), (std::array<std::uint8_t, 4>{0x00, 0x10, 0x00, 0x00}));
}

TEST(ControlFrames, MessagesComeOutWholeWhateverThePieces) {
    const Bytes stream = {0, 0, 0, 2, 'h', 'i', 0, 0, 0, 0, 0, 0, 0, 3, 'a', 'b', 'c'};
    const std::vector<Bytes> expected = {{'h', 'i'}, {}, {'a', 'b', 'c'}};
    // Piece sizes from 1 to 17 split headers and contents at many places. The empty message in the
    // middle must still be reported.
    for (std::size_t piece = 1; piece <= stream.size(); ++piece) {
        SCOPED_TRACE(piece);
        EXPECT_EQ(messages_of(read_all(stream, piece)), expected);
    }
}

TEST(ControlFrames, AMessageOfExactlyOneMebibyteIsRead) {
    // The prefix 00 10 00 00 is 1048576, the largest length that is accepted.
    Bytes stream = {0x00, 0x10, 0x00, 0x00};
    stream.resize(4 + 1'048'576, 0x5a);
    const auto messages = messages_of(read_all(stream, 65'536));
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], Bytes(1'048'576, 0x5a));
}

TEST(ControlFrames, ALargerAnnouncementIsRefusedAndEndsTheReading) {
    // The second prefix, 00 10 00 01, announces 1048577 bytes, one too many. The message before it
    // is still delivered; the "y" after it is not read.
    const Bytes stream = {0, 0, 0, 1, 'x', 0x00, 0x10, 0x00, 0x01, 0, 0, 0, 1, 'y'};
    const auto steps = read_all(stream, 3);
    ASSERT_EQ(steps.size(), 2u);
    EXPECT_EQ(std::get<ControlMessage>(steps[0]).bytes, Bytes{'x'});
    EXPECT_EQ(std::get<ControlTooLarge>(steps[1]).length, 1'048'577u);
}

}  // namespace
}  // namespace corvane::link
