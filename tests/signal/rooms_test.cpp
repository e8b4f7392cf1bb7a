/*
 * Drives the room bookkeeping by direct calls, with recording members in place of sockets and the
 * time passed in by hand, so nothing waits or uses the network. Getting in takes two steps:
 * reserve_host or reserve_joiner gives a seat or a refusal with an HTTP status and a code, and
 * take_seat then attaches the member that receives frames. After that, on_text and on_binary play
 * the part of what the seat's socket received, and leave that of its end. A reservation that is
 * not seated goes back through give_up. The checks compare what the members recorded.
 */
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
    // Empty until the rooms close the member; a second close would overwrite the code. The reason
    // text is not kept.
    std::optional<std::uint16_t> closed_with;

    void send_text(std::string text) override { texts.push_back(std::move(text)); }
    void send_binary(std::string bytes) override { binaries.push_back(std::move(bytes)); }
    void close(std::uint16_t code, std::string_view) override { closed_with = code; }
};

const std::string kRoom = "00112233445566778899aabbccddeeff";
const boost::asio::ip::address kAddress = boost::asio::ip::make_address("192.0.2.1");
// A fixed instant instead of the clock: reservations made at it are simultaneous, so no join
// allowance grows back between them.
const std::chrono::steady_clock::time_point kNow{std::chrono::hours(1)};

// The form a peer id has inside JSON frames: two lowercase digits a byte, high half first, so 0xa5
// becomes "a5". Binary frames carry the four raw bytes that bytes() gives.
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

// Building it from a seat alone creates a new member. The test shares ownership, so the records
// can still be read after the rooms have let the member go.
struct Seated {
    Seat seat;
    std::shared_ptr<FakeMember> member = std::make_shared<FakeMember>();
};

class RoomsTest : public ::testing::Test {
protected:
    // Small enough for two calls to reach either limit; the limits not named keep their defaults.
    Rooms rooms{RoomLimits{.max_rooms = 2, .max_joiners = 2}};

    // Does both steps, reserve and seat, so the member already holds its joined frame on return.
    // EXPECT is used because ASSERT cannot leave a function that returns a value.
    Seated host(const std::string& room = kRoom) {
        Seated s{*rooms.reserve_host(room)};
        EXPECT_TRUE(rooms.take_seat(s.seat, s.member));
        return s;
    }
    Seated joiner(const std::string& room = kRoom, const boost::asio::ip::address& from = kAddress) {
        Seated s{*rooms.reserve_joiner(room, from, kNow)};
        EXPECT_TRUE(rooms.take_seat(s.seat, s.member));
        return s;
    }
};

TEST_F(RoomsTest, JoinersNeedAHostAndAFreePlace) {
    auto refused = rooms.reserve_joiner(kRoom, kAddress, kNow);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().status, 404u);
    EXPECT_EQ(refused.error().code, "host_offline");

    auto h = host();
    auto a = joiner();
    auto b = joiner();
    // This address also has two joiners waiting for admission, which is itself as many as the
    // default allows. The answer is room_full, so the full room is checked before the waiting
    // places.
    auto full = rooms.reserve_joiner(kRoom, kAddress, kNow);
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().status, 429u);
    EXPECT_EQ(full.error().code, "room_full");

    EXPECT_EQ(h.member->texts,
              (std::vector<std::string>{"{\"peer\":\"" + hex(h.seat.peer) + "\",\"t\":\"joined\"}",
                                        "{\"peer\":\"" + hex(a.seat.peer) + "\",\"t\":\"join\"}",
                                        "{\"peer\":\"" + hex(b.seat.peer) + "\",\"t\":\"join\"}"}));
    // The first joiner hears nothing of the second: join frames go to the host alone.
    EXPECT_EQ(a.member->texts, (std::vector<std::string>{"{\"peer\":\"" + hex(a.seat.peer) + "\",\"t\":\"joined\"}"}));
    EXPECT_NE(a.seat.peer, b.seat.peer);
}

TEST_F(RoomsTest, RoomLimitRefusesNewRoomsOnly) {
    // The returned seat is dropped, yet the room stays: only calls such as leave end it, not the
    // life of the Seat.
    host("00000000000000000000000000000001");
    host("00000000000000000000000000000002");
    auto refused = rooms.reserve_host("00000000000000000000000000000003");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().status, 503u);
    // At the limit, a room that exists can still be reserved, since a new host there takes it over
    // and adds no room.
    EXPECT_TRUE(rooms.reserve_host("00000000000000000000000000000001"));
}

TEST_F(RoomsTest, MessagesCarryTheSendersPeerId) {
    auto h = host();
    auto j = joiner();
    // A joiner names no receiver, as its messages can only go to the host. The host names the
    // joiner in peer, and the service swaps that for the host's own id on the way.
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
    // Just one frame each: those sent before the admit were dropped, not kept for later. The
    // host's copy is 4 id bytes plus 4 bytes, and the joiner's has lost its prefix.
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
    // Joined, join and leave make three. A second leave frame would make it four.
    EXPECT_EQ(h.member->texts.size(), 3u);
}

TEST_F(RoomsTest, AHostLeavingClosesItsJoinersWith4000) {
    auto h = host();
    auto j = joiner();
    rooms.leave(h.seat);
    EXPECT_EQ(j.member->closed_with, kCloseHostOffline);
    // The room goes with its host at once, without waiting for the joiner's own leave.
    EXPECT_EQ(rooms.room_count(), 0u);
}

TEST_F(RoomsTest, ASecondHostTakesTheRoom) {
    auto first = host();
    auto j = joiner();
    // Reserved under the first host but not yet seated when the second arrives. The seat belongs
    // to the room, which lives on, so it can still be taken and the second host is told of it.
    auto pending = *rooms.reserve_joiner(kRoom, kAddress, kNow);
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
    auto pending = *rooms.reserve_joiner(kRoom, kAddress, kNow);
    rooms.leave(h.seat);
    EXPECT_FALSE(rooms.take_seat(pending, std::make_shared<FakeMember>()));
    // Giving up a seat whose room is gone must do no harm, nor bring the room back.
    rooms.give_up(pending);
    EXPECT_EQ(rooms.room_count(), 0u);
}

TEST_F(RoomsTest, ProtocolBreachesAreRefused) {
    auto h = host();
    auto j = joiner();
    // For the joiner: text that is no JSON, a frame only a host may send, a msg without data, and
    // an array instead of an object. For the host: a malformed id, a msg without a receiver, a
    // frame only the service sends, and one without a type.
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

// Squatting: a host's id is public and joining takes no key, so one address may hold only a
// few places of a room that its host has not admitted.
TEST(RoomsLimits, OneAddressHoldsFewWaitingPlacesInARoom) {
    // Sixteen places keep room_full out of the way, so it is the default limit on waiting places
    // that refuses the third.
    Rooms rooms{RoomLimits{.max_joiners = 16}};
    const auto squatter = boost::asio::ip::make_address("192.0.2.66");
    const auto member = std::make_shared<FakeMember>();
    const Seat host = *rooms.reserve_host(kRoom);
    ASSERT_TRUE(rooms.take_seat(host, member));
    std::vector<Seat> held;
    for (int i = 0; i < 2; ++i) {
        held.push_back(*rooms.reserve_joiner(kRoom, squatter, kNow));
        ASSERT_TRUE(rooms.take_seat(held.back(), std::make_shared<FakeMember>()));
    }
    auto third = rooms.reserve_joiner(kRoom, squatter, kNow);
    ASSERT_FALSE(third);
    EXPECT_EQ(third.error().status, 429u);
    EXPECT_EQ(third.error().code, "too_many_waiting");
    // Another address, and another room of the same address, are not touched.
    EXPECT_TRUE(rooms.reserve_joiner(kRoom, kAddress, kNow));
    const std::string other_room = "ffeeddccbbaa99887766554433221100";
    ASSERT_TRUE(rooms.take_seat(*rooms.reserve_host(other_room), std::make_shared<FakeMember>()));
    EXPECT_TRUE(rooms.reserve_joiner(other_room, squatter, kNow));

    // A place the host admitted is the host's choice: it no longer counts.
    ASSERT_TRUE(rooms.on_text(host, "{\"peer\":\"" + hex(held[0].peer) + "\",\"t\":\"admit\"}"));
    // The admit leaves one of the two held places waiting, so one more fits and the next is
    // refused. A bare reservation counts as waiting even before it is seated.
    auto after_admit = rooms.reserve_joiner(kRoom, squatter, kNow);
    ASSERT_TRUE(after_admit);
    EXPECT_FALSE(rooms.reserve_joiner(kRoom, squatter, kNow));
    // A kicked one gives its place back.
    ASSERT_TRUE(rooms.on_text(host, "{\"peer\":\"" + hex(held[1].peer) + "\",\"t\":\"kick\"}"));
    rooms.give_up(*after_admit);
    EXPECT_TRUE(rooms.reserve_joiner(kRoom, squatter, kNow));
}

TEST(RoomsLimits, PlacesBeyondTheJoinRateWaitForTheirAllowance) {
    // Three at once, then one every ten seconds.
    Rooms rooms{RoomLimits{.max_joiners = 2, .max_waiting_per_address = 100,
                           .join_rate = JoinRateLimits{.burst = 3, .per_minute = 6}}};
    // Six a minute is one every 60 / 6 = 10 seconds. The waiting limit of 100 is set high so that
    // it never answers before the rate does.
    ASSERT_TRUE(rooms.take_seat(*rooms.reserve_host(kRoom), std::make_shared<FakeMember>()));
    const auto take = [&](std::chrono::steady_clock::time_point at) {
        auto seat = rooms.reserve_joiner(kRoom, kAddress, at);
        // Giving the place back does not give back the allowance that reserving it used.
        if (seat) rooms.give_up(*seat);  // the place is free again: only the rate counts here
        return seat;
    };
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(take(kNow)) << i;
    auto refused = take(kNow);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().status, 429u);
    EXPECT_EQ(refused.error().code, "too_many_joins");
    // Nine seconds bring only nine tenths of a place. The refusal must not reset that progress, or
    // the try one second later would fail.
    EXPECT_FALSE(take(kNow + std::chrono::seconds(9)));
    EXPECT_TRUE(take(kNow + std::chrono::seconds(10)));
    EXPECT_FALSE(take(kNow + std::chrono::seconds(10)));
    // Refusals for a full room cost no allowance.
    std::vector<Seat> filling;
    // Another address fills both places, on its own allowance.
    for (int i = 0; i < 2; ++i) filling.push_back(*rooms.reserve_joiner(kRoom, boost::asio::ip::make_address("192.0.2.9"), kNow));
    // By now one more place has been earned. Five refusals leave it unspent, so a full room must
    // be noticed before the rate is charged; otherwise the take after the room empties would be
    // refused.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(take(kNow + std::chrono::seconds(20)).error().code, "room_full");
    for (const Seat& seat : filling) rooms.give_up(seat);
    EXPECT_TRUE(take(kNow + std::chrono::seconds(20)));
    // Other addresses have their own allowance.
    EXPECT_TRUE(rooms.reserve_joiner(kRoom, boost::asio::ip::make_address("192.0.2.10"), kNow));
}

}  // namespace
}  // namespace corvane::signal
