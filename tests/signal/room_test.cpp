// A host and a joiner meet in a room of a real corvane-signal and talk through it.
#include "signal_fixture.hpp"
#include "support/signal_service.hpp"

namespace corvane::test {
namespace {

using link::ServiceMessage;

// Every read takes the next message waiting on its socket, so each step must consume what the
// steps before it caused. A frame that is missing, extra or out of order fails the read that meets
// it.
TEST(Room, HostAndJoinerExchangeFramesAndRelayOnceAdmitted) {
    SignalService service;
    run([&]() -> awaitable<void> {
        const auto host_identity = link::generate_identity();
        auto host = co_await connect_host(service.url(), host_identity);
        CO_ASSERT_TRUE(host.has_value());
        auto host_joined = co_await next_frame_of<link::Joined>(*host);
        CO_ASSERT_TRUE(host_joined && link::parse_peer_id(host_joined->peer));

        auto joiner = co_await connect_joiner(service.url(), host_identity.device_id());
        CO_ASSERT_TRUE(joiner.has_value());
        auto joined = co_await next_frame_of<link::Joined>(*joiner);
        CO_ASSERT_TRUE(joined.has_value());
        // The host learns of the joiner by the same peer id the joiner was given in its own Joined
        // frame. That id addresses the joiner in everything the host sends below.
        auto join = co_await next_frame_of<link::Join>(*host);
        CO_ASSERT_TRUE(join.has_value());
        EXPECT_EQ(join->peer, joined->peer);
        const auto peer = link::parse_peer_id(join->peer);
        CO_ASSERT_TRUE(peer.has_value());

        // Signals both ways, each side's frames in its own form.
        const nlohmann::json hello{{"k", "hello"}, {"name", "Caf\xc3\xa9 \"PC\""}, {"v", 1}};
        CO_ASSERT_AWAIT(joiner->send_text(link::client_msg_frame(hello)));
        auto to_host = co_await next_frame_of<link::Msg>(*host);
        CO_ASSERT_TRUE(to_host.has_value());
        EXPECT_EQ(to_host->peer, join->peer);
        EXPECT_EQ(to_host->data, hello);

        // The joiner's datagrams go nowhere until the host admits it.
        CO_ASSERT_AWAIT(joiner->send_binary(bytes_of(std::string("\x00\x01X", 3))));
        // Admit and welcome go out on one socket, in this order. Once the joiner has read the
        // welcome, the admit has been handled too, and the batch sent next can count on being
        // relayed.
        CO_ASSERT_AWAIT(host->send_text(link::admit_frame(*peer)));
        const nlohmann::json welcome{{"k", "welcome"}, {"v", 1}};
        CO_ASSERT_AWAIT(host->send_text(link::host_msg_text(*peer, welcome)));
        auto to_joiner = co_await next_frame_of<link::Msg>(*joiner);
        CO_ASSERT_TRUE(to_joiner.has_value());
        EXPECT_EQ(to_joiner->data, welcome);

        // Two datagrams, each behind a two-byte length with the high byte first: 00 03 and three
        // bytes, then 00 02 and two bytes, nine in all. The size is given because the text holds
        // zero bytes, at which a plain C string would end.
        const std::string batch("\x00\x03\x11\x22\x33\x00\x02\x44\x55", 9);
        CO_ASSERT_AWAIT(joiner->send_binary(bytes_of(batch)));
        // Had the datagram sent before the admit been passed on, this read would return it instead
        // of the batch.
        auto relayed = co_await next_message(*host);
        EXPECT_EQ(relayed.kind, ServiceMessage::Kind::Binary);
        // Towards the host the service puts the sender's four raw id bytes in front, making 13
        // bytes of the 9, and leaves the batch itself as it was.
        EXPECT_EQ(relayed.data, text_of(*peer) + batch);

        // The other way the same four bytes name the receiver. The service takes them off, so the
        // joiner gets the bare 9 bytes.
        CO_ASSERT_AWAIT(host->send_binary(bytes_of(text_of(*peer) + batch)));
        auto back = co_await next_message(*joiner);
        EXPECT_EQ(back.kind, ServiceMessage::Kind::Binary);
        EXPECT_EQ(back.data, batch);

        // The keep-alive word is answered, never parsed.
        CO_ASSERT_AWAIT(joiner->send_text("ping"));
        // Read as a raw message, because next_frame would try to parse the bare word as a service
        // frame.
        auto pong = co_await next_message(*joiner);
        EXPECT_EQ(pong.data, "pong");

        // A kick ends the joiner's socket with 4003 and tells the host.
        CO_ASSERT_AWAIT(host->send_text(link::kick_frame(*peer)));
        auto closed = co_await next_message(*joiner);
        EXPECT_EQ(closed.kind, ServiceMessage::Kind::Closed);
        EXPECT_EQ(closed.close_code, 4003);
        EXPECT_EQ(link::service_close_error(closed.close_code), link::ConnectError::rejected("kicked"));
        auto leave = co_await next_frame_of<link::Leave>(*host);
        CO_ASSERT_TRUE(leave.has_value());
        EXPECT_EQ(leave->peer, join->peer);
    });
}

// Both frames leave the host back to back, so the service has to deliver the queued reject before
// it closes the joiner. If the close overtook it, the joiner would read Closed where Msg is
// expected and never learn the reason.
TEST(Room, ARejectReachesTheJoinerBeforeItsKick) {
    SignalService service;
    run([&]() -> awaitable<void> {
        const auto host_identity = link::generate_identity();
        auto host = co_await connect_host(service.url(), host_identity);
        CO_ASSERT_TRUE(host.has_value());
        // Takes the host's own Joined off the socket, so that the next frame is the Join.
        co_await next_frame(*host);
        auto joiner = co_await connect_joiner(service.url(), host_identity.device_id());
        CO_ASSERT_TRUE(joiner.has_value());
        co_await next_frame(*joiner);
        auto join = co_await next_frame_of<link::Join>(*host);
        CO_ASSERT_TRUE(join.has_value());
        const auto peer = *link::parse_peer_id(join->peer);
        const nlohmann::json reject{{"k", "reject"}, {"reason", "not_paired"}};
        CO_ASSERT_AWAIT(host->send_text(link::host_msg_text(peer, reject)));
        CO_ASSERT_AWAIT(host->send_text(link::kick_frame(peer)));
        auto msg = co_await next_frame_of<link::Msg>(*joiner);
        CO_ASSERT_TRUE(msg.has_value());
        EXPECT_EQ(msg->data, reject);
        co_await expect_closed(*joiner, 4003);
    });
}

TEST(Room, TheHostLeavingEndsItsJoinersWith4000) {
    SignalService service;
    run([&]() -> awaitable<void> {
        const auto host_identity = link::generate_identity();
        auto host = co_await connect_host(service.url(), host_identity);
        CO_ASSERT_TRUE(host.has_value());
        co_await next_frame(*host);
        auto joiner = co_await connect_joiner(service.url(), host_identity.device_id());
        CO_ASSERT_TRUE(joiner.has_value());
        // The joiner's Joined has to be read first, or the read after the close would return it
        // instead of the end.
        co_await next_frame(*joiner);
        CO_ASSERT_AWAIT(host->close());
        auto closed = co_await next_message(*joiner);
        EXPECT_EQ(closed.close_code, 4000);
        // The same error a joiner gets when it is refused because no host is there, so callers
        // handle both alike.
        EXPECT_EQ(link::service_close_error(closed.close_code), link::ConnectError::host_offline());
    });
}

// Connecting again with the same key moves the room over: the old host is closed with 4001 and its
// joiners with 4002, so neither is left in a room with a host it did not meet.
TEST(Room, ASecondHostOfTheSameIdentityTakesTheRoom) {
    SignalService service;
    run([&]() -> awaitable<void> {
        const auto host_identity = link::generate_identity();
        auto first = co_await connect_host(service.url(), host_identity);
        CO_ASSERT_TRUE(first.has_value());
        co_await next_frame(*first);
        auto joiner = co_await connect_joiner(service.url(), host_identity.device_id());
        CO_ASSERT_TRUE(joiner.has_value());
        co_await next_frame(*joiner);
        // The second frame for the first host is the joiner's Join. With it gone, the next message
        // on that socket must be the close.
        co_await next_frame(*first);

        auto second = co_await connect_host(service.url(), host_identity);
        CO_ASSERT_TRUE(second.has_value());
        co_await next_frame_of<link::Joined>(*second);
        co_await expect_closed(*first, 4001);
        auto evicted = co_await next_message(*joiner);
        EXPECT_EQ(evicted.close_code, 4002);
        EXPECT_EQ(link::service_close_error(evicted.close_code), link::ConnectError::closed("evicted by the service (4002)"));

        // The room is the second host's now: a new joiner reaches it.
        auto again = co_await connect_joiner(service.url(), host_identity.device_id());
        CO_ASSERT_TRUE(again.has_value());
        // The result can be dropped: next_frame_of itself records a failure when the frame is not
        // a Join.
        co_await next_frame_of<link::Join>(*second);
    });
}

// One way to ask for the host's place. The value is made by a function because the key exists only
// once the test body runs and the time in it must be current; nullopt means connecting without an
// authorization.
struct AuthorizationCase {
    const char* name;
    std::function<std::optional<std::string>(const link::Identity& host)> make;
};

TEST(Room, OnlyAFreshAuthorizationOfTheRoomsOwnKeyOpensIt) {
    SignalService service;
    // The two age cases lie 660 seconds from now, and the accepted ones further down 540. The
    // limit is thus held between nine and eleven minutes on both sides, with room for the seconds
    // the test itself takes.
    const AuthorizationCase cases[] = {
        {"none", [](const link::Identity&) { return std::optional<std::string>(); }},
        {"eleven minutes old", [](const link::Identity& h) { return link::host_authorization(h, unix_now() - 660); }},
        {"eleven minutes ahead", [](const link::Identity& h) { return link::host_authorization(h, unix_now() + 660); }},
        {"another key's", [](const link::Identity&) { return link::host_authorization(link::generate_identity(), unix_now()); }},
        {"signature changed",
         [](const link::Identity& h) {
             auto value = link::host_authorization(h, unix_now());
             // Picks a digit other than the one there, so the value is sure to change whatever the
             // signature ends in.
             value.back() = value.back() == '0' ? '1' : '0';
             return value;
         }},
        {"another key's id in front",
         [](const link::Identity& h) {
             auto value = link::host_authorization(h, unix_now());
             const auto other = link::generate_identity().device_id().text();
             // Overwrites the 64 characters of the id, which start at offset 8, and leaves the
             // rest as made with the room's own key.
             value.replace(8, 64, other);
             return value;
         }},
        {"not the form", [](const link::Identity&) { return std::string("Bearer xyz"); }},
    };
    run([&]() -> awaitable<void> {
        const auto host_identity = link::generate_identity();
        for (const auto& c : cases) {
            // Connects directly, since connect_host would replace a missing authorization with a
            // fresh one and the "none" case would get in.
            auto refused = co_await link::connect_service_socket(room_url(service.url(), host_identity.device_id(), false),
                                                                 c.make(host_identity));
            EXPECT_FALSE(refused.has_value()) << c.name;
            // There is no error to look at when the socket opened. The failure is already
            // recorded, and the remaining cases still run.
            if (refused) continue;
            EXPECT_EQ(refused.error(), link::ServiceConnectError::refused(403, "forbidden")) << c.name;
            EXPECT_EQ(link::fmt_connect_error(link::service_refusal_error(refused.error())),
                      "the service is unreachable: the service answered 403 forbidden");
        }
        // Nine minutes either way is within the window.
        for (std::int64_t skew : {-540, 540}) {
            // A negative skew is converted to unsigned for the sum and wraps around, which still
            // gives the right time: now plus -540 is now minus 540.
            auto opened = co_await connect_host(service.url(), host_identity,
                                                link::host_authorization(host_identity, unix_now() + skew));
            EXPECT_TRUE(opened.has_value()) << skew;
        }
    });
}

TEST(Room, RefusalsOfTheServiceMapToTheirErrors) {
    // With a single place, one joiner fills the room. The host does not count towards the limit.
    SignalService service({"--max-joiners", "1"});
    run([&]() -> awaitable<void> {
        const auto host_identity = link::generate_identity();
        auto offline = co_await connect_joiner(service.url(), host_identity.device_id());
        CO_ASSERT_TRUE(!offline.has_value());
        EXPECT_EQ(offline.error(), link::ServiceConnectError::refused(404, "host_offline"));
        EXPECT_EQ(link::service_refusal_error(offline.error()), link::ConnectError::host_offline());

        auto host = co_await connect_host(service.url(), host_identity);
        CO_ASSERT_TRUE(host.has_value());
        // This socket stays in scope, and so keeps the only place taken while the next joiner
        // tries.
        auto first = co_await connect_joiner(service.url(), host_identity.device_id());
        CO_ASSERT_TRUE(first.has_value());
        auto full = co_await connect_joiner(service.url(), host_identity.device_id());
        CO_ASSERT_TRUE(!full.has_value());
        EXPECT_EQ(full.error(), link::ServiceConnectError::refused(429, "room_full"));
        EXPECT_EQ(link::fmt_connect_error(link::service_refusal_error(full.error())),
                  "the service is unreachable: the service is limiting requests (room_full)");
    });
}

}  // namespace
}  // namespace corvane::test
