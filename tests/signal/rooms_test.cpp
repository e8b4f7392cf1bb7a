#include "rooms.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvane::signal {
namespace {

// A socket that records what the rooms send it.
struct FakeMember : Member {
    std::vector<std::string> texts;
    std::vector<std::string> binaries;
    std::optional<std::uint16_t> closed_with;

    void send_text(std::string text) override { texts.push_back(std::move(text)); }
    void send_binary(std::string bytes) override { binaries.push_back(std::move(bytes)); }
    void close(std::uint16_t code, std::string_view) override { closed_with = code; }
};

const std::string kRoom = "00112233445566778899aabbccddeeff";

std::string hex(const PeerId& peer) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (auto b : peer) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

std::string bytes(const PeerId& peer) { return std::string(reinterpret_cast<const char*>(peer.data()), 4); }

struct Seated {
    Seat seat;
    std::shared_ptr<FakeMember> member = std::make_shared<FakeMember>();
};

class RoomsTest : public ::testing::Test {
protected:
    Rooms rooms{RoomLimits{.max_rooms = 2, .max_joiners = 2}};

    Seated host(const std::string& room = kRoom) {
        Seated s{*rooms.reserve_host(room)};
        EXPECT_TRUE(rooms.take_seat(s.seat, s.member));
        return s;
    }
    Seated joiner(const std::string& room = kRoom) {
        Seated s{*rooms.reserve_joiner(room)};
        EXPECT_TRUE(rooms.take_seat(s.seat, s.member));
        return s;
    }
};

TEST_F(RoomsTest, JoinersNeedAHostAndAFreePlace) {
    auto refused = rooms.reserve_joiner(kRoom);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().status, 404u);
    EXPECT_EQ(refused.error().code, "host_offline");

    auto h = host();
    auto a = joiner();
    auto b = joiner();
    auto full = rooms.reserve_joiner(kRoom);
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().status, 429u);
    EXPECT_EQ(full.error().code, "room_full");

    EXPECT_EQ(h.member->texts,
              (std::vector<std::string>{"{\"peer\":\"" + hex(h.seat.peer) + "\",\"t\":\"joined\"}",
                                        "{\"peer\":\"" + hex(a.seat.peer) + "\",\"t\":\"join\"}",
                                        "{\"peer\":\"" + hex(b.seat.peer) + "\",\"t\":\"join\"}"}));
    EXPECT_EQ(a.member->texts, (std::vector<std::string>{"{\"peer\":\"" + hex(a.seat.peer) + "\",\"t\":\"joined\"}"}));
    EXPECT_NE(a.seat.peer, b.seat.peer);
}

TEST_F(RoomsTest, RoomLimitRefusesNewRoomsOnly) {
    host("00000000000000000000000000000001");
    host("00000000000000000000000000000002");
    auto refused = rooms.reserve_host("00000000000000000000000000000003");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().status, 503u);
    EXPECT_TRUE(rooms.reserve_host("00000000000000000000000000000001"));
}

TEST_F(RoomsTest, MessagesCarryTheSendersPeerId) {
    auto h = host();
    auto j = joiner();
    ASSERT_TRUE(rooms.on_text(j.seat, R"({"t":"msg","data":{"k":"hello","v":1}})"));
    EXPECT_EQ(h.member->texts.back(), "{\"data\":{\"k\":\"hello\",\"v\":1},\"peer\":\"" + hex(j.seat.peer) + "\",\"t\":\"msg\"}");
    ASSERT_TRUE(rooms.on_text(h.seat, "{\"data\":{\"k\":\"welcome\"},\"peer\":\"" + hex(j.seat.peer) + "\",\"t\":\"msg\"}"));
    EXPECT_EQ(j.member->texts.back(), "{\"data\":{\"k\":\"welcome\"},\"peer\":\"" + hex(h.seat.peer) + "\",\"t\":\"msg\"}");
}

TEST_F(RoomsTest, RelayNeedsAdmitAndPrefixesThePeerId) {
    auto h = host();
    auto j = joiner();
    rooms.on_binary(j.seat, "early");
    rooms.on_binary(h.seat, bytes(j.seat.peer) + "early");
    EXPECT_TRUE(h.member->binaries.empty());
    EXPECT_TRUE(j.member->binaries.empty());

    ASSERT_TRUE(rooms.on_text(h.seat, "{\"peer\":\"" + hex(j.seat.peer) + "\",\"t\":\"admit\"}"));
    rooms.on_binary(j.seat, std::string("\x00\x02hi", 4));
    rooms.on_binary(h.seat, bytes(j.seat.peer) + std::string("\x00\x01!", 3));
    rooms.on_binary(h.seat, "abc");  // shorter than a peer id
    EXPECT_EQ(h.member->binaries, (std::vector<std::string>{bytes(j.seat.peer) + std::string("\x00\x02hi", 4)}));
    EXPECT_EQ(j.member->binaries, (std::vector<std::string>{std::string("\x00\x01!", 3)}));
}

TEST_F(RoomsTest, KickClosesWith4003AndTellsTheHost) {
    auto h = host();
    auto j = joiner();
    ASSERT_TRUE(rooms.on_text(h.seat, "{\"peer\":\"" + hex(j.seat.peer) + "\",\"t\":\"kick\"}"));
    EXPECT_EQ(j.member->closed_with, kCloseKicked);
    EXPECT_EQ(h.member->texts.back(), "{\"peer\":\"" + hex(j.seat.peer) + "\",\"t\":\"leave\"}");
    rooms.leave(j.seat);  // the kicked socket ends later: nothing more happens
    EXPECT_EQ(h.member->texts.size(), 3u);
}

TEST_F(RoomsTest, AHostLeavingClosesItsJoinersWith4000) {
    auto h = host();
    auto j = joiner();
    rooms.leave(h.seat);
    EXPECT_EQ(j.member->closed_with, kCloseHostOffline);
    EXPECT_EQ(rooms.room_count(), 0u);
}

TEST_F(RoomsTest, ASecondHostTakesTheRoom) {
    auto first = host();
    auto j = joiner();
    auto pending = *rooms.reserve_joiner(kRoom);
    auto second = host();
    EXPECT_EQ(first.member->closed_with, kCloseReplaced);
    EXPECT_EQ(j.member->closed_with, kCloseEvicted);
    rooms.leave(first.seat);  // the replaced host's socket ends: the room stays the second's
    auto later = std::make_shared<FakeMember>();
    ASSERT_TRUE(rooms.take_seat(pending, later));
    EXPECT_EQ(second.member->texts.back(), "{\"peer\":\"" + hex(pending.peer) + "\",\"t\":\"join\"}");
}

TEST_F(RoomsTest, ASeatReservedBeforeItsHostLeftLapses) {
    auto h = host();
    auto pending = *rooms.reserve_joiner(kRoom);
    rooms.leave(h.seat);
    EXPECT_FALSE(rooms.take_seat(pending, std::make_shared<FakeMember>()));
    rooms.give_up(pending);
    EXPECT_EQ(rooms.room_count(), 0u);
}

TEST_F(RoomsTest, ProtocolBreachesAreRefused) {
    auto h = host();
    auto j = joiner();
    const std::pair<Seat, std::string> cases[] = {
        {j.seat, "not json"},
        {j.seat, R"({"t":"kick","peer":"00000000"})"},
        {j.seat, R"({"t":"msg"})"},
        {j.seat, R"(["msg",null,{}])"},
        {h.seat, R"({"t":"admit","peer":"xyz"})"},
        {h.seat, R"({"t":"msg","data":{}})"},
        {h.seat, R"({"t":"join","peer":"00000000"})"},
        {h.seat, R"({"peer":"00000000"})"},
    };
    for (const auto& [seat, text] : cases) EXPECT_FALSE(rooms.on_text(seat, text)) << text;
    // Frames for a joiner that has gone are no breach.
    EXPECT_TRUE(rooms.on_text(h.seat, R"({"t":"kick","peer":"ffffffff"})"));
}

}  // namespace
}  // namespace corvane::signal
