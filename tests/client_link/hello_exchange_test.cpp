// The signed hello exchange of a client joining a room, against a scripted service and host.
#include <sodium.h>

#include "client_fixture.hpp"
#include "identity/signed_hello.hpp"
#include "link/testing/scripted_service.hpp"

namespace corvane::test {
namespace {

using link::ConnectError;
using link::JoinResult;
using link::ServiceMessage;

link::DeviceId client_id() { return client_identity().device_id(); }
link::DeviceId host_id() { return host_identity().device_id(); }

// Another signer gives a welcome that is right in all but its key.
link::Signal welcome(std::string_view name, const link::Nonce& nonce, const link::Identity& signer = host_identity()) {
    return link::sign_welcome(signer, client_id(), name, nonce);
}

// The reason is part of what is signed, so changing it in the finished message breaks the
// signature.
link::Signal reject(std::string_view reason, const link::Nonce& nonce) {
    return link::sign_reject(host_identity(), client_id(), reason, nonce);
}

// Reads messages until the client's hello; none when something else ends the wait.
asio::awaitable<std::optional<link::Hello>> read_hello(ScriptedPeer& peer) {
    for (;;) {
        const auto message = co_await peer.read();
        // A closed socket ends the wait with no hello; callers that take value() then throw
        // instead of waiting on.
        if (message.kind == ServiceMessage::Kind::Closed) co_return std::nullopt;
        if (auto hello = hello_of(message.data)) co_return hello;
    }
}

class HelloExchangeTest : public ::testing::Test {
protected:
    // Starts the call and returns at once. The call runs on after that, and as members context_
    // and times_ outlive it if the test finishes it first. Deadlines have to be set in times_
    // before this.
    Running<JoinResult> join(bool resume = false, bool pairing = false,
                             protocol::FileTimeSource clock = protocol::system_file_time) {
        // This replaces the context of the last call, so a test that joins twice has to finish the
        // first call before the second.
        context_ = hello_context(service_.url(), pairing);
        return run_in_background(runtime_, link::join_room(context_, resume, times_, clock));
    }

    // Accepts the client's connection, says it joined and gives its hello.
    std::pair<std::shared_ptr<ScriptedPeer>, link::Hello> accept_hello() {
        // The captures live in the lambda object and not in the coroutine, so script has to stay
        // in scope until block_on returns.
        auto script = [&]() -> asio::awaitable<std::pair<std::shared_ptr<ScriptedPeer>, link::Hello>> {
            auto peer = co_await service_.next();
            co_await peer->send_text(joined_frame());
            auto hello = co_await read_hello(*peer);
            // value() throws when the socket closed before a hello came, which fails the test at
            // this point.
            co_return std::pair{peer, hello.value()};
        };
        return runtime_.block_on(script());
    }

    // Accepts the client's connection and says it joined; the hello is left unread.
    std::shared_ptr<ScriptedPeer> accept_joined() {
        auto script = [&]() -> asio::awaitable<std::shared_ptr<ScriptedPeer>> {
            auto peer = co_await service_.next();
            co_await peer->send_text(joined_frame());
            co_return peer;
        };
        return runtime_.block_on(script());
    }

    void send(ScriptedPeer& peer, std::string text) { runtime_.block_on(peer.send_text(std::move(text))); }

    // The order matters: service_ is built on the executor of runtime_, and members are destroyed
    // in reverse, so the service goes before its runtime.
    Runtime runtime_;
    ScriptedService service_{runtime_.executor()};
    link::ClientTimes times_ = fast_times();
    link::HelloContext context_;
};

TEST_F(HelloExchangeTest, AWelcomeGivesTheHostsCleanedName) {
    auto running = join();
    auto [peer, hello] = accept_hello();
    // The room is named by an id derived from the host's key, and a client asks for its /join
    // path.
    EXPECT_EQ(peer->target(), "/v1/rooms/" + link::room_id(host_id()) + "/join");
    // U+202E, which turns the direction of writing, is removed before the name is cut to 32.
    // Cutting first would leave only 31 letters.
    send(*peer, msg_frame(welcome("\u202E" + std::string(40, 'a'), nonce_of(hello))));
    const auto& result = running.finish(runtime_);
    ASSERT_TRUE(result.has_value()) << link::debug_text(result.error());
    EXPECT_EQ(result->host_name, std::string(32, 'a'));
}

TEST_F(HelloExchangeTest, TheHelloIsSignedByThisDeviceWithTheCurrentTime) {
    auto running = join();
    const auto before = protocol::unix_time_micros() / 1000;
    auto [peer, hello] = accept_hello();
    const auto after = protocol::unix_time_micros() / 1000;
    EXPECT_EQ(hello.v, 1u);
    EXPECT_EQ(hello.id, link::test::kKeyA);
    EXPECT_EQ(hello.name, "Test client");
    EXPECT_FALSE(hello.pair.has_value());
    EXPECT_FALSE(hello.resume);
    // The call was started before the first time was taken, so ts may be slightly older; one
    // second is allowed for that.
    EXPECT_GE(hello.ts + 1000, before);
    EXPECT_LE(hello.ts, after);
    // The signed bytes are built again from the received fields, with no proof and no resume. A
    // hello that was signed over anything else would not verify.
    const auto transcript = link::hello_transcript(host_id(), client_id(), hello.name, nonce_of(hello), hello.ts,
                                                   std::nullopt, false);
    EXPECT_TRUE(link::verify_signature(client_id(), transcript, link::test::array_from_hex<64>(hello.sig)));
    // Dropping the connection ends the call at once; otherwise finish would wait for the hello
    // deadline.
    peer->drop();
    running.finish(runtime_);
}

// HMAC-SHA256 keyed by the test's pairing secret over "corvane pair v1" NUL, the host's key and
// the client's, computed here with the library's primitive.
std::string expected_proof() {
    // The same 16 bytes that hello_context uses as the pairing secret; the two have to change
    // together.
    const auto secret = from_hex("009e604a6e419cd6a010ed980eea3d8a");
    crypto_auth_hmacsha256_state state;
    // The init call takes a key of any length, while the library's one-shot function expects 32
    // bytes.
    crypto_auth_hmacsha256_init(&state, secret.data(), secret.size());
    // The text has 15 characters; the explicit length of 16 takes in the NUL that ends the label.
    const std::string label("corvane pair v1\0", 16);
    crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(label.data()), label.size());
    // The host's key goes in before the client's; the other order gives a different proof.
    crypto_auth_hmacsha256_update(&state, host_id().bytes().data(), 32);
    crypto_auth_hmacsha256_update(&state, client_id().bytes().data(), 32);
    link::ByteArray<32> mac;
    crypto_auth_hmacsha256_final(&state, mac.data());
    return link::test::hex_of(mac);
}

TEST_F(HelloExchangeTest, APairingHelloCarriesTheProofAndAResumeNever) {
    {
        auto running = join(false, true);
        auto [peer, hello] = accept_hello();
        EXPECT_EQ(hello.pair, expected_proof());
        EXPECT_FALSE(hello.resume);
        peer->drop();
        running.finish(runtime_);
    }
    // The pairing secret is set here too, but a resume leaves the proof out.
    auto running = join(true, true);
    auto [peer, hello] = accept_hello();
    EXPECT_FALSE(hello.pair.has_value());
    EXPECT_TRUE(hello.resume);
    peer->drop();
    running.finish(runtime_);
}

// A clock reading that lies before the Unix epoch on the file time scale.
std::uint64_t before_1970() { return 1000; }

TEST_F(HelloExchangeTest, AClockBefore1970SendsTsZero) {
    auto running = join(false, false, before_1970);
    auto [peer, hello] = accept_hello();
    // Plain unsigned subtraction of the epoch would wrap round to a huge time; the result is held
    // at 0 instead.
    EXPECT_EQ(hello.ts, 0u);
    peer->drop();
    running.finish(runtime_);
}

TEST_F(HelloExchangeTest, OnlyAVerifiedAnswerToThisHelloCounts) {
    auto running = join();
    // Each message before the last must be skipped without ending the call. A reject taken by
    // mistake would make it fail, and a wrong welcome would show in the host's name.
    auto script = [&]() -> asio::awaitable<void> {
        auto peer = co_await service_.next();
        // Before joined, even an answer is not for this hello.
        link::Nonce zeros{};
        co_await peer->send_text(msg_frame(reject("early", zeros)));
        co_await peer->send_text("not json");
        co_await peer->send_binary(std::string("\x00\x01\x02", 3));
        co_await peer->send_text(joined_frame());
        const auto hello = co_await read_hello(*peer);
        const auto nonce = nonce_of(hello.value());
        // Signed by the host, but for another nonce, as an answer to an earlier hello would be.
        co_await peer->send_text(msg_frame(welcome("Older hello", zeros)));
        // The nonce is right, but the key that signed is not the host's.
        co_await peer->send_text(msg_frame(welcome("Someone else", nonce, client_identity())));
        auto forged = std::get<link::Reject>(reject("forged", nonce));
        // The reason is changed after signing, so the signature no longer fits.
        forged.reason = "not_paired";
        co_await peer->send_text(msg_frame(forged));
        // Signature and nonce are both right here; the reason of 65 characters is what rules it
        // out.
        auto long_reason = reject(std::string(65, 'r'), nonce);
        co_await peer->send_text(msg_frame(long_reason));
        // News of another peer in the room is no answer either.
        co_await peer->send_text(R"({"t":"join","peer":"00000003","seen":"0"})");
        co_await peer->send_text(msg_frame(welcome("The host", nonce)));
    };
    runtime_.block_on(script());
    const auto& result = running.finish(runtime_);
    ASSERT_TRUE(result.has_value()) << link::debug_text(result.error());
    EXPECT_EQ(result->host_name, "The host");
}

// An answer that gives a key twice is skipped, even when the last of each key would make a
// verified welcome: another reader could see another answer in it.
TEST_F(HelloExchangeTest, AnAnswerThatRepeatsAKeyIsSkipped) {
    auto running = join();
    auto [peer, hello] = accept_hello();
    const auto signed_welcome = msg_frame(welcome("The host", nonce_of(hello)));
    const std::string data = R"("data":{)";
    // Just behind the opening brace of data, so an inserted key stands before the real one and a
    // reader that keeps the last would still see the signed name.
    const auto at = signed_welcome.find(data) + data.size();
    // The second text repeats a key inside an unknown nested object, so the rule reaches beyond
    // the fields of the answer itself.
    for (const std::string repeat : {R"("name":"Someone else",)", R"("x":{"y":1,"y":2},)"}) {
        // insert changes the string in place, so each round works on its own copy.
        send(*peer, std::string(signed_welcome).insert(at, repeat));
    }
    // Skipped answers do not use up the nonce. The other name shows that this message was taken
    // and neither of the two before it.
    send(*peer, msg_frame(welcome("The second host", nonce_of(hello))));
    const auto& result = running.finish(runtime_);
    ASSERT_TRUE(result.has_value()) << link::debug_text(result.error());
    EXPECT_EQ(result->host_name, "The second host");
}

TEST_F(HelloExchangeTest, AVerifiedRejectFailsWithTheHostsWord) {
    auto running = join();
    auto [peer, hello] = accept_hello();
    send(*peer, msg_frame(reject("pairing_denied", nonce_of(hello))));
    EXPECT_EQ(running.finish(runtime_).error(), ConnectError::rejected("pairing_denied"));
}

struct CloseCase {
    std::optional<std::uint16_t> code;  // none: a close frame without a code
    bool drop;                          // the TCP connection ends without a close frame
    ConnectError expected;
};

TEST_F(HelloExchangeTest, EveryWayTheServiceEndsTheSocketHasItsError) {
    // A close without a code and a lost connection give the same error, and a code with no meaning
    // of its own is named in the text. 4002 ends the call here because join_room makes a single
    // attempt; joining again is left to connect_to_host.
    const CloseCase cases[] = {
        {std::nullopt, false, ConnectError::service_unreachable("the service socket closed")},
        {std::nullopt, true, ConnectError::service_unreachable("the service socket closed")},
        {4000, false, ConnectError::host_offline()},
        {4002, false, ConnectError::closed("evicted by the service (4002)")},
        {4003, false, ConnectError::rejected("kicked")},
        {1000, false, ConnectError::closed("the service closed the socket (1000)")},
    };
    // Each ending is played while the client still waits to be joined and again while it waits for
    // the answer; the error must be the same.
    for (const bool after_hello : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(::testing::Message() << "code " << c.code.value_or(0) << " drop " << c.drop << " after hello "
                                              << after_hello);
            auto running = join();
            auto script = [&]() -> asio::awaitable<void> {
                auto peer = co_await service_.next();
                if (after_hello) {
                    co_await peer->send_text(joined_frame());
                    // Reading the hello first makes sure that the close comes after the client has
                    // sent it.
                    co_await read_hello(*peer);
                }
                if (c.drop) {
                    peer->drop();
                } else {
                    co_await peer->close(c.code);
                }
            };
            runtime_.block_on(script());
            EXPECT_EQ(running.finish(runtime_).error(), c.expected);
        }
    }
}

TEST_F(HelloExchangeTest, NoAnswerWithinTheDeadlineIsATimeOut) {
    // Set before join, which hands the times to the call.
    times_.hello = 200ms;
    auto running = join();
    // Nothing waits on the hello here: on a loaded machine the client may give up before the
    // service would have read it, and the outcome is the same.
    const auto peer = accept_joined();
    // peer is still held here, so the socket stays open and only the deadline can end the call.
    EXPECT_EQ(running.finish(runtime_).error(), ConnectError::timed_out());
}

TEST_F(HelloExchangeTest, PairingWaitsForThePairingDeadline) {
    times_.hello = 200ms;
    times_.pairing_hello = 20s;
    auto running = join(false, true);
    auto [peer, hello] = accept_hello();
    // 600 ms is three times the ordinary deadline and far below the 20 s for pairing, so the
    // welcome can only succeed if the pairing deadline is in force.
    runtime_.block_on(sleep_for(600ms));
    send(*peer, msg_frame(welcome("Host", nonce_of(hello))));
    const auto& result = running.finish(runtime_);
    EXPECT_TRUE(result.has_value());
}

TEST_F(HelloExchangeTest, RefusedUpgradesAreTheServicesWords) {
    struct Refusal {
        unsigned status;
        std::string body;
        ConnectError expected;
    };
    // A 404 means an offline host even with an empty body. A 429 is reported as a limit with the
    // service's word, and the 503 with both its number and its word.
    const Refusal cases[] = {
        {404, R"({"error":"host_offline"})", ConnectError::host_offline()},
        {404, "", ConnectError::host_offline()},
        {429, R"({"error":"room_full"})",
         ConnectError::service_unreachable("the service is limiting requests (room_full)")},
        {503, R"({"error":"too_many_rooms"})", ConnectError::service_unreachable("the service answered 503 too_many_rooms")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        // The refusal has to be in place before join, since the client connects as soon as it
        // runs. No script follows, because a refused upgrade gives no socket to play on.
        service_.refuse_next(c.status, c.body);
        auto running = join();
        EXPECT_EQ(running.finish(runtime_).error(), c.expected);
    }
}

}  // namespace
}  // namespace corvane::test
