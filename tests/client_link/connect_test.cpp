// connect_to_host up to the dial: the checks of the request, the service's refusals, evictions,
// and what a failed call leaves behind.
#include <ctime>

#include "client_fixture.hpp"
#include "corvane/link/host_authorization.hpp"
#include "identity/signed_hello.hpp"
#include "link/testing/scripted_service.hpp"
#include "support/signal_service.hpp"

namespace corvane::test {
namespace {

using link::ConnectError;
using link::ConnectResult;
using link::ServiceMessage;

// Blocks until the call ends, so it suits tests in which nobody has to play the service meanwhile.
// The scripted tests use run_in_background and keep this thread for the service's side.
ConnectResult connect(Runtime& runtime, link::ConnectRequest request, link::ClientOptions options = fast_options()) {
    return runtime.block_on(link::connect_to_host(runtime, std::move(request), std::move(options)));
}

// change spoils one or more parts of an otherwise valid request; expected is the whole text of the
// resulting error.
struct InvalidCase {
    const char* name;
    std::function<void(link::ConnectRequest&)> change;
    std::string expected;
};

TEST(Connect, EachPartOfTheRequestIsCheckedInOrderBeforeAnyNetwork) {
    // Nothing listens at port 1: a request that passed every check would fail differently.
    const std::string unreachable = "http://127.0.0.1:1";
    // "identity first" spoils two parts at once and expects the error of the identity, which fixes
    // the order of those checks. A pairing secret that is present but empty is refused and not
    // taken as a call without pairing. The short one has 15 bytes, one too few.
    const InvalidCase cases[] = {
        {"short identity", [](auto& r) { r.identity_secret = SecretBytes(from_hex("0102")); },
         "an identity secret is 32 bytes"},
        {"identity first", [](auto& r) { r.identity_secret = SecretBytes{}; r.host_id = "x"; },
         "an identity secret is 32 bytes"},
        {"63 digits", [](auto& r) { r.host_id.pop_back(); }, "a device id is 64 hex digits"},
        {"65 digits", [](auto& r) { r.host_id += "0"; }, "a device id is 64 hex digits"},
        {"not hex", [](auto& r) { r.host_id[10] = 'g'; }, "a device id is 64 hex digits"},
        {"own id", [](auto& r) { r.host_id = std::string(link::test::kKeyA); }, "the host id is this device's own"},
        {"own id, upper case", [](auto& r) {
             // Both spellings stand for the same 32 bytes, so the id has to be compared as a key
             // and not as text.
             r.host_id = std::string(link::test::kKeyA);
             for (auto& c : r.host_id) c = static_cast<char>(std::toupper(c));
         },
         "the host id is this device's own"},
        {"plain http elsewhere", [](auto& r) { r.service_url = "http://example.com"; },
         "the service URL must be https:// (http:// only to this computer): http://example.com"},
        {"empty pairing secret", [](auto& r) { r.pairing_secret.emplace(); }, "a pairing secret is 16 bytes"},
        {"short pairing secret", [](auto& r) { r.pairing_secret.emplace(from_hex("00112233445566778899aabbccddee")); },
         "a pairing secret is 16 bytes"},
    };
    Runtime runtime;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row starts from a fresh request, so the changes of earlier rows do not add up.
        auto request = request_to(unreachable);
        c.change(request);
        const auto result = connect(runtime, std::move(request));
        ASSERT_FALSE(result.has_value());
        // The kind is compared along with the text. A request that got as far as the network would
        // fail as ServiceUnreachable instead.
        EXPECT_EQ(result.error(), ConnectError::invalid(c.expected));
    }
}

TEST(Connect, AHostIdWithWhiteSpaceAroundItIsAccepted) {
    Runtime runtime;
    auto request = request_to("http://127.0.0.1:1");
    // U+00A0, the no-break space, takes two bytes in UTF-8, so trimming ASCII blanks alone would
    // leave the id too long.
    request.host_id = " \t" + request.host_id + "\r\n\u00a0";
    const auto result = connect(runtime, std::move(request));
    ASSERT_FALSE(result.has_value());
    // Failing at the connection shows that the id passed its checks, which come before any
    // network.
    EXPECT_EQ(result.error().kind(), ConnectError::Kind::ServiceUnreachable) << link::debug_text(result.error());
}

TEST(Connect, ARealServiceWithoutTheHostSaysTheHostIsOffline) {
    // No host ever connects to this service, so the room has nobody to join.
    SignalService service;
    Runtime runtime;
    const auto result = connect(runtime, request_to(service.url()));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), ConnectError::host_offline());
    EXPECT_EQ(fmt_connect_error(result.error()), "the host is offline");
}

TEST(Connect, NoServiceAtTheAddressIsUnreachable) {
    Runtime runtime;
    const auto result = connect(runtime, request_to("http://127.0.0.1:1"));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), ConnectError::Kind::ServiceUnreachable);
    // Only the start is held, with the address in it; the words after it depend on why the system
    // could not connect.
    EXPECT_TRUE(fmt_connect_error(result.error()).starts_with("the service is unreachable: 127.0.0.1:1: "))
        << fmt_connect_error(result.error());
}

// Plays the host's side of joins: evicts the first `evictions`, then welcomes. Gives the socket
// of the welcomed join.
asio::awaitable<std::shared_ptr<ScriptedPeer>> evict_then_welcome(ScriptedService& service, int evictions) {
    for (int i = 0; i < evictions; ++i) {
        auto peer = co_await service.next();
        // 4002 is the close code of an eviction, which the client answers by joining again.
        co_await peer->close(4002);
    }
    auto peer = co_await service.next();
    // Without a connection there is nothing to play; the null result makes the caller's
    // ASSERT_TRUE stop the test.
    if (!peer) co_return nullptr;
    // This has to come before the welcome, as a client skips answers that arrive before it has
    // joined.
    co_await peer->send_text(joined_frame());
    for (;;) {
        const auto message = co_await peer->read();
        if (message.kind == ServiceMessage::Kind::Closed) co_return nullptr;
        const auto hello = hello_of(message.data);
        if (!hello) continue;
        // The welcome answers the nonce of this very hello, so it cannot be prepared before the
        // hello is read.
        link::Signal answer = link::sign_welcome(host_identity(), client_identity().device_id(), "Host", nonce_of(*hello));
        co_await peer->send_text(msg_frame(answer));
        co_return peer;
    }
}

TEST(Connect, FourEvictionsAreRetriedAndTheWelcomeLeadsToTheDial) {
    ::corvane::test::LogCapture logs;
    Runtime runtime;
    ScriptedService service(runtime.executor());
    auto options = fast_options();
    // Nobody answers the dial, so the call runs until this deadline; the usual 5 s would only make
    // the test slower.
    options.times.handshake = 500ms;
    auto running = run_in_background(runtime, link::connect_to_host(runtime, request_to(service.url()), options));
    auto peer = runtime.block_on(evict_then_welcome(service, 4));
    ASSERT_TRUE(peer);
    // The dial's first packets travel through the room socket as relay batches; nobody answers.
    auto relayed = runtime.block_on(peer->read());
    EXPECT_EQ(relayed.kind, ServiceMessage::Kind::Binary);
    ASSERT_GE(relayed.data.size(), 2u);
    // The batch starts with a length in two bytes, the high one first: 0x04 0xB0 is 4 × 256 + 176
    // = 1200. The casts to an unsigned byte keep a negative char from filling the upper bits.
    const auto length = static_cast<std::size_t>(static_cast<std::uint8_t>(relayed.data[0]) << 8 |
                                                  static_cast<std::uint8_t>(relayed.data[1]));
    EXPECT_GE(length, 1200u);
    EXPECT_EQ(running.finish(runtime).error(), ConnectError::timed_out());
    // Four evicted joins and the one that was welcomed.
    EXPECT_EQ(service.upgrades(), 5u);
    const auto lines = logs.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "INFO evicted while joining: trying again"), 4);
    EXPECT_TRUE(logs.has("INFO welcomed by host 3d4017c3"));
    // The failed call stops its service loop, which closes the room socket without a code.
    auto closing = [&]() -> asio::awaitable<ServiceMessage> {
        // Relay batches sent earlier are still queued ahead of the close, so they are read and
        // dropped.
        for (;;) {
            auto message = co_await peer->read();
            if (message.kind == ServiceMessage::Kind::Closed) co_return message;
        }
    };
    const auto closed = runtime.block_on(closing());
    EXPECT_EQ(closed.close_code, std::nullopt);
}

TEST(Connect, AnAbandonedCallLeavesNoServiceLoopBehind) {
    Runtime runtime;
    ScriptedService service(runtime.executor());
    auto running = run_in_background(runtime, link::connect_to_host(runtime, request_to(service.url()), fast_options()));
    auto peer = runtime.block_on(evict_then_welcome(service, 0));
    ASSERT_TRUE(peer);
    // The dial is under way through the relay; then the caller gives up.
    EXPECT_EQ(runtime.block_on(peer->read()).kind, ServiceMessage::Kind::Binary);
    running.task.abort();
    // Only the end of the task is awaited. finish would also read the result, which an aborted
    // call may never have stored, and would then throw.
    runtime.block_on(running.task.join());
    auto closing = [&]() -> asio::awaitable<ServiceMessage> {
        for (;;) {
            auto message = co_await peer->read();
            if (message.kind == ServiceMessage::Kind::Closed) co_return message;
        }
    };
    // If the loop outlived the call, the socket would stay open and this wait would not end.
    const auto closed = runtime.block_on(closing());
    EXPECT_EQ(closed.close_code, std::nullopt);
}

TEST(Connect, AFifthEvictionEndsTheCall) {
    Runtime runtime;
    ScriptedService service(runtime.executor());
    auto running = run_in_background(runtime, link::connect_to_host(runtime, request_to(service.url()), fast_options()));
    auto evict_five = [&]() -> asio::awaitable<void> {
        // The first four evictions each lead to a new join; the fifth uses up the attempts.
        for (int i = 0; i < 5; ++i) {
            auto peer = co_await service.next();
            co_await peer->close(4002);
        }
    };
    runtime.block_on(evict_five());
    EXPECT_EQ(running.finish(runtime).error(), ConnectError::closed("evicted by the service (4002)"));
    // A sixth join would show up here as one more upgrade.
    EXPECT_EQ(service.upgrades(), 5u);
}

TEST(Connect, ARoomAtItsJoinerLimitIsTheServicesRefusalNotTheHosts) {
    // With a limit of 0 the room is full for the first client, while the host can still take its
    // own place.
    SignalService service({"--max-joiners", "0"});
    Runtime runtime;
    // The host's own room socket, opened here as the host would.
    auto open_host = [&]() -> asio::awaitable<std::optional<link::ServiceConnectResult>> {
        // false asks for the host's socket of the room; hello_context passes true to get the
        // address for joining.
        const auto url = link::room_socket_url(*link::check_service_url(service.url()),
                                               link::room_id(host_identity().device_id()), false);
        // Whole seconds, unlike the ts of a hello, which counts milliseconds.
        const auto now = static_cast<std::uint64_t>(std::time(nullptr));
        co_return co_await link::connect_service_socket(url, link::host_authorization(host_identity(), now));
    };
    // The socket has to stay open until the client's call has ended. Without a connected host the
    // service would answer that the host is offline, and the limit would not be reached.
    auto host = std::move(*runtime.block_on(open_host()));
    ASSERT_TRUE(host.has_value()) << link::fmt_service_connect_error(host.error());
    const auto result = connect(runtime, request_to(service.url()));
    ASSERT_FALSE(result.has_value());
    // The service refused the place; the host never heard of this device.
    EXPECT_EQ(result.error(), ConnectError::service_unreachable("the service is limiting requests (room_full)"));
}

}  // namespace
}  // namespace corvane::test
