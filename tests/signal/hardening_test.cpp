// Bad input, floods and slow readers: each gets a clear refusal or close, and the other rooms
// go on working.
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include "signal_fixture.hpp"
#include "support/signal_service.hpp"

namespace corvane::test {
namespace {

using link::ServiceMessage;

// A room with a host and one admitted joiner.
struct Room {
    link::Identity identity = link::generate_identity();
    std::optional<link::ServiceSocket> host;
    std::optional<link::ServiceSocket> joiner;
    // Zero until the host's Join frame has named the joiner; the later admit, kick and relay
    // frames address it by this.
    link::PeerId peer{};
};

// Fills the room in a fixed order: the host first, since a join without one is refused as
// host_offline, then the joiner, whose id is read from the Join frame the host receives. Gives
// false if either connection or the Join fails; with admit false the joiner stays unadmitted.
awaitable<bool> open_room(const SignalService& service, Room& room, bool admit = true) {
    auto host = co_await connect_host(service.url(), room.identity);
    if (!host) co_return false;
    room.host.emplace(std::move(*host));
    // The first frame each side gets on connecting is read away here, so that later reads meet
    // only what a test provokes.
    co_await next_frame(*room.host);
    auto joiner = co_await connect_joiner(service.url(), room.identity.device_id());
    if (!joiner) co_return false;
    room.joiner.emplace(std::move(*joiner));
    co_await next_frame(*room.joiner);
    auto join = co_await next_frame_of<link::Join>(*room.host);
    if (!join) co_return false;
    room.peer = *link::parse_peer_id(join->peer);
    if (!admit) co_return true;
    // The admit is followed by a message, so that the joiner knows it has been taken.
    co_await room.host->send_text(link::admit_frame(room.peer));
    const nlohmann::json admitted{{"k", "welcome"}};
    co_await room.host->send_text(link::host_msg_text(room.peer, admitted));
    co_await next_frame(*room.joiner);
    co_return true;
}

// Relays one batch each way and checks both arrive with the right prefixes.
awaitable<void> expect_relay(Room& room) {
    // The length is given because the batch begins with a NUL, which would otherwise make it
    // empty.
    const std::string batch("\x00\x02\xab\xcd", 4);
    CO_ASSERT_AWAIT(room.joiner->send_binary(bytes_of(batch)));
    auto up = co_await next_message(*room.host);
    EXPECT_EQ(up.kind, ServiceMessage::Kind::Binary);
    // One host socket serves several joiners, so the sender's id stands before the batch on the
    // way up; on the way down the host writes the id and the joiner gets the batch without it.
    EXPECT_EQ(up.data, text_of(room.peer) + batch);
    CO_ASSERT_AWAIT(room.host->send_binary(bytes_of(text_of(room.peer) + batch)));
    auto down = co_await next_message(*room.joiner);
    EXPECT_EQ(down.kind, ServiceMessage::Kind::Binary);
    EXPECT_EQ(down.data, batch);
}

struct Gathered {
    std::vector<std::optional<link::ServiceConnectResult>> results;
    std::size_t left = 0;
    // Serves as a signal rather than a clock: it is set to the end of time and cancelled by the
    // last attempt to finish.
    std::optional<asio::steady_timer> done;
};

awaitable<void> gather_one(Gathered& gathered, std::size_t index, awaitable<link::ServiceConnectResult> attempt) {
    // The result is stored before the count goes down, so that every slot is full once the waiter
    // wakes. The count has no lock and relies on the attempts not running in parallel threads.
    gathered.results[index].emplace(co_await std::move(attempt));
    if (--gathered.left == 0) gathered.done->cancel();
}

// Runs the attempts at once and gives their results in order.
awaitable<std::vector<link::ServiceConnectResult>> all_at_once(std::vector<awaitable<link::ServiceConnectResult>> attempts) {
    auto executor = co_await asio::this_coro::executor;
    Gathered gathered;
    gathered.results.resize(attempts.size());
    gathered.left = attempts.size();
    gathered.done.emplace(executor, asio::steady_timer::time_point::max());
    for (std::size_t i = 0; i < attempts.size(); ++i)
        asio::co_spawn(executor, gather_one(gathered, i, std::move(attempts[i])), asio::detached);
    // The wait is skipped when nothing is left, as with an empty list, because a cancel that came
    // before it would be lost and the timer never ends by itself. as_tuple turns the cancellation
    // into a value instead of an exception.
    if (gathered.left > 0) co_await gathered.done->async_wait(asio::as_tuple(asio::use_awaitable));
    std::vector<link::ServiceConnectResult> out;
    for (auto& result : gathered.results) out.push_back(std::move(*result));
    co_return out;
}

TEST(Hardening, AFloodOfJoinsIsRefusedAndAHealthyRoomStillRelays) {
    // Every joiner comes from 127.0.0.1 here: the room's own limit is the one under test.
    SignalService service({"--max-joiners", "4", "--waiting-per-address", "40"});
    run([&]() -> awaitable<void> {
        Room healthy;
        CO_ASSERT_AWAIT(open_room(service, healthy));
        const auto crowded = link::generate_identity();
        auto crowded_host = co_await connect_host(service.url(), crowded);
        CO_ASSERT_TRUE(crowded_host.has_value());

        // An awaitable does not run until it is awaited or spawned, so the 80 attempts are only
        // collected here and start together in all_at_once.
        std::vector<awaitable<link::ServiceConnectResult>> flood;
        for (int i = 0; i < 40; ++i) flood.push_back(connect_joiner(service.url(), crowded.device_id()));
        for (int i = 0; i < 40; ++i) {
            // A new identity each time has no host online, which must give host_offline rather
            // than room_full.
            auto url = room_url(service.url(), link::generate_identity().device_id(), true);
            flood.push_back(link::connect_service_socket(url, std::nullopt));
        }
        // The joined sockets stay open inside the results, so their places are not given back
        // while others try.
        auto results = co_await all_at_once(std::move(flood));
        int joined = 0, full = 0, offline = 0;
        for (const auto& result : results) {
            if (result) ++joined;
            else if (result.error() == link::ServiceConnectError::refused(429, "room_full")) ++full;
            else if (result.error() == link::ServiceConnectError::refused(404, "host_offline")) ++offline;
            else ADD_FAILURE() << link::fmt_service_connect_error(result.error());
        }
        // With --max-joiners at 4, the 40 joins to the crowded room split into 4 and 36; the 40
        // for rooms without a host are counted apart.
        EXPECT_EQ(joined, 4);
        EXPECT_EQ(full, 36);
        EXPECT_EQ(offline, 40);

        co_await expect_relay(healthy);
        CO_ASSERT_AWAIT(healthy.joiner->send_text("ping"));
        co_await expect_text(*healthy.joiner, "pong");
    });
}

TEST(Hardening, BreachesCloseOnlyTheSocketThatBrokeTheProtocol) {
    SignalService service;
    run([&]() -> awaitable<void> {
        Room healthy;
        CO_ASSERT_AWAIT(open_room(service, healthy));

        Room garbage;
        CO_ASSERT_AWAIT(open_room(service, garbage, false));
        CO_ASSERT_AWAIT(garbage.joiner->send_text("{{{ not json"));
        auto closed = co_await next_message(*garbage.joiner);
        EXPECT_EQ(closed.kind, ServiceMessage::Kind::Closed);
        EXPECT_EQ(closed.close_code, 1008);
        // The host's own socket must survive its joiner's breach and is told of it, so the next
        // joiner can use the same room.
        co_await next_frame_of<link::Leave>(*garbage.host);

        // A joiner may not kick; a host may not send an unknown frame.
        auto kicker = co_await connect_joiner(service.url(), garbage.identity.device_id());
        CO_ASSERT_TRUE(kicker.has_value());
        co_await next_frame(*kicker);
        co_await next_frame(*garbage.host);
        CO_ASSERT_AWAIT(kicker->send_text(link::kick_frame(garbage.peer)));
        co_await expect_closed(*kicker, 1008);
        co_await next_frame(*garbage.host);
        CO_ASSERT_AWAIT(garbage.host->send_text(R"({"t":"shout","peer":"00000000"})"));
        co_await expect_closed(*garbage.host, 1008);

        Room oversize;
        CO_ASSERT_AWAIT(open_room(service, oversize));
        // Size is a breach of its own kind: 70000 bytes are answered with 1009, message too big,
        // and not with 1008, policy violation.
        const std::string huge(70000, 'x');
        CO_ASSERT_AWAIT(oversize.joiner->send_binary(bytes_of(huge)));
        co_await expect_closed(*oversize.joiner, 1009);

        co_await expect_relay(healthy);
    });
}

// A NUL byte does not end a frame: a frame with one and more text after it is no frame at all,
// and is not passed on.
TEST(Hardening, AFrameWithANulAndGarbageAfterItBreaksTheProtocol) {
    SignalService service;
    run([&]() -> awaitable<void> {
        Room room;
        CO_ASSERT_AWAIT(open_room(service, room, false));
        // The NUL is added as a one-character string, because a literal with it in front would
        // count as empty.
        const auto frame = link::client_msg_frame(nlohmann::json{{"k", "cands"}}) + std::string(1, '\0') + "garbage";
        CO_ASSERT_AWAIT(room.joiner->send_text(frame));
        co_await expect_closed(*room.joiner, 1008);
        co_await next_frame_of<link::Leave>(*room.host);
    });
}

TEST(Hardening, UnknownPathsRolesAndIdsAreRefused) {
    SignalService service;
    const std::string base = "ws://127.0.0.1:" + std::to_string(service.port());
    // A well-formed id is 32 lower-case characters here; 32 capitals or 31 characters give
    // bad_room_id. No host is online for it, so unknown_role shows that the role is judged before
    // a missing host is reported.
    const std::string id(32, 'a');
    const std::pair<std::string, link::ServiceConnectError> cases[] = {
        {"/v1/rooms/" + id + "/admin", link::ServiceConnectError::refused(404, "unknown_role")},
        {"/v1/rooms/" + std::string(32, 'A') + "/join", link::ServiceConnectError::refused(400, "bad_room_id")},
        {"/v1/rooms/" + id.substr(1) + "/join", link::ServiceConnectError::refused(400, "bad_room_id")},
        {"/v1/wake/xyz/listen", link::ServiceConnectError::refused(400, "bad_wake_id")},
        {"/v1/wake/" + id + "/shout", link::ServiceConnectError::refused(404, "not_found")},
        {"/v2/rooms/" + id + "/join", link::ServiceConnectError::refused(404, "not_found")},
        {"/", link::ServiceConnectError::refused(404, "not_found")},
    };
    run([&]() -> awaitable<void> {
        for (const auto& [path, expected] : cases) {
            auto result = co_await link::connect_service_socket(boost::urls::url(base + path), std::nullopt);
            CO_ASSERT_TRUE(!result.has_value());
            EXPECT_EQ(result.error(), expected) << path;
        }
        // A plain HTTP request, no upgrade.
        asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
        co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), service.port()}, asio::use_awaitable);
        const std::string request = "GET /v1/rooms/" + id + "/join HTTP/1.1\r\nHost: x\r\n\r\n";
        co_await asio::async_write(socket, asio::buffer(request), asio::use_awaitable);
        std::string answer;
        // Reads until the service closes the connection; that end is reported as an error, which
        // as_tuple keeps from being thrown.
        co_await asio::async_read(socket, asio::dynamic_buffer(answer), asio::as_tuple(asio::use_awaitable));
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 Bad Request\r\n")) << answer;
        EXPECT_TRUE(answer.ends_with("{\"error\":\"websocket_required\"}")) << answer;
    });
}

TEST(Hardening, ConnectionsBeyondTheAddressLimitAreRefused) {
    SignalService service({"--max-per-address", "2"});
    run([&]() -> awaitable<void> {
        const auto host = link::generate_identity();
        auto first = co_await connect_host(service.url(), host);
        // Host and joiner come from the same address and share its limit of 2, and both must stay
        // open for the third to be one too many.
        auto second = co_await connect_joiner(service.url(), host.device_id());
        CO_ASSERT_TRUE(first.has_value() && second.has_value());
        auto third = co_await connect_joiner(service.url(), host.device_id());
        CO_ASSERT_TRUE(!third.has_value());
        EXPECT_EQ(third.error(), link::ServiceConnectError::refused(429, "too_many_connections"));
        EXPECT_EQ(link::fmt_connect_error(link::service_refusal_error(third.error())),
                  "the service is unreachable: the service is limiting requests (too_many_connections)");
    });
}

TEST(Hardening, AJoinerThatStopsReadingIsDroppedNotBuffered) {
    SignalService service({"--queue-bytes", "65536", "--relay-queue-bytes", "16384"});
    run([&]() -> awaitable<void> {
        Room healthy;
        CO_ASSERT_AWAIT(open_room(service, healthy));
        Room stalled;
        CO_ASSERT_AWAIT(open_room(service, stalled));

        // The stalled joiner never reads again; the host keeps talking to it until the service
        // lets go of it.
        bool left = false;
        auto executor = co_await asio::this_coro::executor;
        // Reads beside the sending loop on the same host socket and ends at the Leave or a close;
        // a close leaves the flag false, so the test then fails.
        asio::co_spawn(executor, [&]() -> awaitable<void> {
            for (;;) {
                auto message = co_await stalled.host->read();
                if (message.kind == ServiceMessage::Kind::Closed) co_return;
                auto frame = link::parse_service_frame(message.data);
                if (frame && std::holds_alternative<link::Leave>(*frame)) {
                    left = true;
                    co_return;
                }
            }
        }, asio::detached);
        // Each frame is over 32768 bytes, so two already exceed the 65536 of --queue-bytes. The
        // network's own buffers can take in more first, which is why up to 4000 frames, about 125
        // MiB, are tried.
        const nlohmann::json chatter{{"k", "cands"}, {"pad", std::string(32 * 1024, 'p')}};
        const std::string frame = link::host_msg_text(stalled.peer, chatter);
        for (int sent = 0; !left && sent < 4000; ++sent) {
            CO_ASSERT_AWAIT(stalled.host->send_text(frame));
            // Sends that finish at once might not let the reader run, so every sixteenth gives it
            // a turn to set left.
            if (sent % 16 == 0) co_await asio::post(executor, asio::use_awaitable);
        }
        // The Leave may still be on its way after the last send: this waits at most 1000 times 10
        // ms, about ten seconds.
        for (int turns = 0; !left && turns < 1000; ++turns) {
            asio::steady_timer pause(executor, 10ms);
            co_await pause.async_wait(asio::use_awaitable);
        }
        EXPECT_TRUE(left);
        co_await expect_relay(healthy);
    });
}

}  // namespace
}  // namespace corvane::test
