// The wake board's bounds in-process: per wake id, per client address and in all, and the time
// since a listener was last heard from.
#include "wake_board.hpp"

#include <gtest/gtest.h>

namespace corvane::signal {
namespace {

// Keeps the texts it is sent and drops the rest, so a test can see what the board sends without a
// socket.
struct SilentMember : Member {
    std::vector<std::string> texts;
    void send_text(std::string text) override { texts.push_back(std::move(text)); }
    void send_binary(std::string) override {}
    void close(std::uint16_t, std::string_view) override {}
};

// The tests pass times in explicitly, counted from this fixed instant, so five minutes can go by
// without sleeping.
const auto kStart = std::chrono::steady_clock::time_point{std::chrono::hours(1)};

// Distinct for n from 0 to 599, and still hex digits. For n = 7 the last character is 'b' (7 % 6 =
// 1) and the two before it are "01" (7 / 6 = 1, 7 / 60 = 0), so the id ends in "01b".
std::string id_of(int n) {
    std::string id(32, '0');
    id.back() = static_cast<char>('a' + n % 6);
    id[30] = static_cast<char>('0' + n / 6 % 10);
    id[29] = static_cast<char>('0' + n / 60 % 10);
    return id;
}

TEST(WakeBoard, BoundsListenersPerIdPerAddressAndInAll) {
    WakeBoard board(WakeLimits{.max_ids = 100, .max_per_id = 2, .max_per_address = 3, .max_listeners = 5});
    const auto a = boost::asio::ip::make_address("192.0.2.1");
    const auto b = boost::asio::ip::make_address("192.0.2.2");
    const auto c = boost::asio::ip::make_address("192.0.2.3");
    std::vector<std::shared_ptr<SilentMember>> members;
    // Only accepted listeners are added to `members`, so its indexes count acceptances and not
    // attempts.
    const auto listen = [&](int id, const boost::asio::ip::address& from) {
        const auto refusal = board.can_listen(id_of(id), from);
        if (refusal != WakeBoard::Refusal::None) return refusal;
        members.push_back(std::make_shared<SilentMember>());
        board.listen(id_of(id), from, members.back(), kStart);
        return refusal;
    };
    // Id 0 is full with a and b. Ids 1 and 2 bring a to its 3, and b on id 3 makes 5 in all, so c
    // is refused though it holds nothing.
    EXPECT_EQ(listen(0, a), WakeBoard::Refusal::None);
    EXPECT_EQ(listen(0, b), WakeBoard::Refusal::None);
    EXPECT_EQ(listen(0, c), WakeBoard::Refusal::IdFull);
    EXPECT_EQ(listen(1, a), WakeBoard::Refusal::None);
    EXPECT_EQ(listen(2, a), WakeBoard::Refusal::None);
    EXPECT_EQ(listen(3, a), WakeBoard::Refusal::AddressFull);
    EXPECT_EQ(listen(3, b), WakeBoard::Refusal::None);
    EXPECT_EQ(listen(4, c), WakeBoard::Refusal::Full);
    // A listener that goes gives back its places.
    board.stop_listening(id_of(1), members[2].get());
    // members[2] was a on id 1. Its going takes a from 3 to 2 and the total from 5 to 4, and this
    // attempt needs both.
    EXPECT_EQ(listen(4, a), WakeBoard::Refusal::None);
}

TEST(WakeBoard, AWakeIsTheLastTimeAListenerWasHeardFrom) {
    WakeBoard board(WakeLimits{});
    const auto member = std::make_shared<SilentMember>();
    board.listen(id_of(0), boost::asio::ip::make_address("192.0.2.1"), member, kStart);
    EXPECT_EQ(board.last_heard(id_of(0), member.get()), kStart);
    EXPECT_TRUE(board.wake(id_of(0), kStart + std::chrono::minutes(5)));
    EXPECT_EQ(board.last_heard(id_of(0), member.get()), kStart + std::chrono::minutes(5));
    EXPECT_EQ(member->texts, (std::vector<std::string>{std::string(kWakeText)}));
    board.stop_listening(id_of(0), member.get());
    EXPECT_EQ(board.last_heard(id_of(0), member.get()), std::nullopt);
    EXPECT_FALSE(board.wake(id_of(0), kStart));
}

}  // namespace
}  // namespace corvane::signal
