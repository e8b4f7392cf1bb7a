// The client's service loop on a scripted room socket: the relay both ways, signals, keep-alive,
// the loss of the socket and the rejoin with a resume hello, and its end.
#include "client/client_service.hpp"
#include "client_fixture.hpp"
#include "identity/signed_hello.hpp"
#include "link/testing/scripted_service.hpp"

namespace corvane::test {
namespace {

using link::ServiceMessage;

// A service loop over a relay-only mux, its socket opened from the loop's strand.
class ServiceLoopTest : public ::testing::Test {
protected:
    // Short pings let tests see keep-alives soon, while ten seconds of silence is long enough that
    // a quiet peer is not given up by accident. A test that wants other times changes times_
    // before start(), which puts them into the loop's context.
    ServiceLoopTest() {
        times_.ping = 50ms;
        times_.silence = 10s;
        // The relay sender is passed without a move, because the burst test later queues datagrams
        // through relay_.first itself.
        auto started = link::start_mux(std::nullopt, relay_.first);
        mux_ = std::move(*started);
        // The mux knows the host by this placeholder address; datagrams relayed to the client are
        // expected to carry it as their quic_addr.
        host_ = std::make_shared<link::MuxConnection>(link::placeholder_address(1));
        mux_->add_connection(host_);
    }

    // The stop has to go out before the join, or block_on would wait for a loop that has no reason
    // to end. loop_ is empty if the test never called start().
    ~ServiceLoopTest() override {
        stop_.send(true);
        if (loop_) runtime_.block_on(loop_.join());
    }

    // Opens the room socket, says the client joined, and starts the loop on it.
    std::shared_ptr<ScriptedPeer> start(bool pairing = false) {
        // The hello context comes first, since the coroutine below takes the room URL from it.
        hello_ = hello_context(service_.url(), pairing);
        auto open = [&]() -> asio::awaitable<std::optional<link::ServiceSocket>> {
            auto socket = co_await link::connect_service_socket(hello_.room_url, std::nullopt);
            if (!socket) co_return std::nullopt;
            co_return std::move(*socket);
        };
        // The captures by reference in open() are fine because block_on keeps this frame alive
        // until the coroutine is done. Only then is the service asked for its end of the same
        // connection.
        auto socket = runtime_.block_on(asio::co_spawn(strand_, open(), asio::use_awaitable));
        auto peer = runtime_.block_on(service_.next());
        // The loop's channel ends are moved out of the fixture, so start() works once per test.
        // The test keeps the opposite ends: relay_.first and signals_.first to feed the loop,
        // cands_.second to see what it passes on. A failed connect throws at socket.value().
        link::ClientServiceContext context{
            .socket = std::move(socket.value()),
            .hello = hello_,
            .mux = mux_,
            .host = host_,
            .relay_outbox = std::move(relay_.second),
            .cands_inbox = std::move(cands_.first),
            .signal_outbox = std::move(signals_.second),
            .connection_cell = connection_cell_,
            .end_reason_cell = end_reason_,
            .stop = stop_.subscribe(),
            .times = times_,
            .wall_clock = protocol::system_file_time,
            .strand = strand_,
        };
        loop_ = spawn_on(strand_, link::client_service_loop(std::move(context)), "client service loop");
        return peer;
    }

    ServiceMessage read(ScriptedPeer& peer) { return runtime_.block_on(peer.read()); }

    // The next message that is not a keep-alive ping.
    ServiceMessage read_skipping_pings(ScriptedPeer& peer) {
        // With a ping every 50 ms, one can come before any message a test waits for. A Closed
        // message is not Text, so it is returned too and the caller sees the end of the socket.
        for (;;) {
            auto message = read(peer);
            if (message.kind != ServiceMessage::Kind::Text || message.data != "ping") return message;
        }
    }

    std::optional<link::PathMessage> next_path_message() {
        // The wait is bounded, so a message that never comes gives nullopt for the test to assert
        // on instead of a hang.
        auto message = runtime_.block_on(cands_.second.recv_for(10s));
        if (!message) return std::nullopt;
        return std::move(*message);
    }

    // Answers the next join with a welcome (or a reject) to its hello; gives the hello.
    std::pair<std::shared_ptr<ScriptedPeer>, link::Hello> answer_rejoin(std::optional<std::string> reject = std::nullopt) {
        // Blocks until the loop connects anew, so it is called after something has made the loop
        // lose its socket. The joined frame goes out before the hello is awaited.
        auto script = [&]() -> asio::awaitable<std::pair<std::shared_ptr<ScriptedPeer>, link::Hello>> {
            auto peer = co_await service_.next();
            co_await peer->send_text(joined_frame());
            for (;;) {
                const auto message = co_await peer->read();
                const auto hello = hello_of(message.data);
                // Whatever is not a hello, such as a keep-alive ping, is passed over.
                if (!hello) continue;
                const auto client = client_identity().device_id();
                // The answer is signed over the nonce of the hello just read, so it cannot be
                // prepared before that hello arrives. Both branches are wrapped in Signal to give
                // the conditional one type.
                link::Signal answer = reject ? link::Signal(link::sign_reject(host_identity(), client, *reject, nonce_of(*hello)))
                                             : link::Signal(link::sign_welcome(host_identity(), client, "Host", nonce_of(*hello)));
                co_await peer->send_text(msg_frame(answer));
                co_return std::pair{peer, *hello};
            }
        };
        return runtime_.block_on(script());
    }

    // Answers the socket's pings until it ends, so that a socket the test keeps is not lost to
    // silence however slowly the test goes on.
    void keep_answering_pings(std::shared_ptr<ScriptedPeer> peer) {
        // The peer is a parameter and not a capture: the coroutine's frame keeps its parameters,
        // while the lambda object is gone once this function returns.
        auto answer = [](std::shared_ptr<ScriptedPeer> socket) -> asio::awaitable<void> {
            for (;;) {
                const auto message = co_await socket->read();
                if (message.kind == ServiceMessage::Kind::Closed) co_return;
                if (message.kind == ServiceMessage::Kind::Text && message.data == "ping") co_await socket->send_text("pong");
            }
        };
        spawn_on(strand_, answer(std::move(peer)), "answering pings");
    }

    // Sends no stop itself: the test must already have given the loop a reason to end.
    void finish_loop() {
        const auto ended = runtime_.block_on(with_timeout(10s, loop_.join()));
        EXPECT_TRUE(ended.has_value());
    }

    // Declared first, so it is destroyed last: the strand, the service and the loop's handle all
    // depend on its executor.
    Runtime runtime_;
    asio::strand<asio::any_io_executor> strand_ = asio::make_strand(runtime_.executor());
    ScriptedService service_{runtime_.executor()};
    link::ClientTimes times_ = fast_times();
    link::HelloContext hello_;
    std::pair<Sender<link::RelayDatagram>, Receiver<link::RelayDatagram>> relay_ =
        channel<link::RelayDatagram>(link::kRelayQueueCapacity);
    std::pair<Sender<link::PathMessage>, Receiver<link::PathMessage>> cands_ =
        channel<link::PathMessage>(link::kCandsInboxCapacity);
    std::pair<Sender<std::string>, Receiver<std::string>> signals_ = unbounded_channel<std::string>();
    SetOnce<std::shared_ptr<link::LinkConnection>> connection_cell_;
    SetOnce<std::string_view> end_reason_;
    // Only the sender is kept; the loop gets its receiver from subscribe() in start().
    WatchSender<bool> stop_ = watch(false).first;
    std::shared_ptr<link::Mux> mux_;
    std::shared_ptr<link::MuxConnection> host_;
    TaskHandle loop_;
};

// Relay records of a batch: each a 16-bit big-endian length and the datagram.
std::vector<std::string> records_of(const std::string& batch) {
    std::vector<std::string> out;
    // Goes on only while both length bytes are there. For 00 03 abc 00 02 de, the first record is
    // read at 0 and moves `at` to 5, the second moves it to 9, the batch's size, and the loop
    // ends.
    for (std::size_t at = 0; at + 2 <= batch.size();) {
        // The casts matter where char is signed: a length byte of 0x80 or more would otherwise
        // become negative and spoil the sum.
        const std::size_t length = static_cast<std::uint8_t>(batch[at]) << 8 | static_cast<std::uint8_t>(batch[at + 1]);
        // substr cuts a record short if its length runs past the batch; `at` then lies beyond the
        // end and the loop stops.
        out.push_back(batch.substr(at + 2, length));
        at += 2 + length;
    }
    return out;
}

TEST_F(ServiceLoopTest, ABurstOfDatagramsLeavesInRoundsOf256) {
    // All 300 are queued before the loop starts, so its first round finds more than a full batch
    // waiting. The padded numbers make the order visible at both ends.
    for (int i = 0; i < 300; ++i) {
        const auto text = fmt::format("datagram {:03}", i);
        relay_.first.try_send(link::RelayDatagram{link::Bytes(text.begin(), text.end()), link::RelayRoute::host()});
    }
    auto peer = start();
    std::vector<std::vector<std::string>> batches;
    std::size_t total = 0;
    while (total < 300) {
        const auto message = read_skipping_pings(*peer);
        ASSERT_EQ(message.kind, ServiceMessage::Kind::Binary);
        batches.push_back(records_of(message.data));
        total += batches.back().size();
    }
    // 300 datagrams make one full round of 256 and a second with the remaining 44.
    ASSERT_EQ(batches.size(), 2u);
    EXPECT_EQ(batches[0].size(), 256u);
    EXPECT_EQ(batches[0].front(), "datagram 000");
    EXPECT_EQ(batches[1].back(), "datagram 299");
}

TEST_F(ServiceLoopTest, RelayedBatchesSignalsAndCandsFindTheirWay) {
    auto peer = start();
    // From the service: one batch of two datagrams for the host's placeholder.
    runtime_.block_on(peer->send_binary(std::string("\x00\x03" "abc" "\x00\x02" "de", 9)));
    // The nine bytes hold two records, and each receive() gives one datagram, in the batch's
    // order.
    auto first = runtime_.block_on(with_timeout(10s, mux_->receive()));
    auto second = runtime_.block_on(with_timeout(10s, mux_->receive()));
    // The outer optional is empty when the time runs out, the inner one when the mux itself has
    // nothing to give, so both are checked before use.
    ASSERT_TRUE(first && *first && second && *second);
    EXPECT_EQ((*first)->quic_addr, link::placeholder_address(1));
    EXPECT_EQ((*first)->bytes, link::Bytes({'a', 'b', 'c'}));
    EXPECT_EQ((*second)->bytes, link::Bytes({'d', 'e'}));

    // A welcome is no business of the loop; cands go to the path loop.
    link::Nonce nonce{};
    // The welcome and the pong go ahead of the cands on the same socket. If the loop forwarded
    // either, it would be first in the inbox and the checks below would fail.
    runtime_.block_on(peer->send_text(msg_frame(link::sign_welcome(host_identity(), client_identity().device_id(), "x", nonce))));
    runtime_.block_on(peer->send_text("pong"));
    const link::Signal cands = link::Cands{7, {"192.0.2.1:5000"}, std::string(64, 'a')};
    runtime_.block_on(peer->send_text(msg_frame(cands)));
    const auto inbox = next_path_message();
    ASSERT_TRUE(inbox.has_value());
    ASSERT_TRUE(std::holds_alternative<link::Signal>(*inbox));
    EXPECT_EQ(std::get<link::Signal>(*inbox), cands);

    // From the path loop: its signal's frame goes out as it is.
    signals_.first.try_send("{\"t\":\"msg\"}");
    // Compared as raw text, which shows that the loop neither parses nor wraps the path loop's
    // frame.
    const auto sent = read_skipping_pings(*peer);
    EXPECT_EQ(sent.kind, ServiceMessage::Kind::Text);
    EXPECT_EQ(sent.data, "{\"t\":\"msg\"}");
}

TEST_F(ServiceLoopTest, KeepAlivePingsGoOutAndTheStopClosesTheSocketWithoutACode) {
    auto peer = start();
    const auto ping = read(*peer);
    EXPECT_EQ(ping.kind, ServiceMessage::Kind::Text);
    EXPECT_EQ(ping.data, "ping");
    stop_.send(true);
    // Pings sent before the stop took effect may still be unread, so they are skipped on the way
    // to the close.
    const auto closed = read_skipping_pings(*peer);
    EXPECT_EQ(closed.kind, ServiceMessage::Kind::Closed);
    EXPECT_EQ(closed.close_code, std::nullopt);
    finish_loop();
}

TEST_F(ServiceLoopTest, ASilentSocketIsLostAndTheRoomRejoinedWithAResumeHello) {
    ::corvane::test::LogCapture logs;
    // Must be set before start(). The first peer never answers, so several 50 ms pings go out and
    // the limit still runs out.
    times_.silence = 200ms;
    // Starts with pairing on, so that the missing pair in the rejoin's hello below means
    // something. The peer is held to the end of the test, so the loss comes from silence and not
    // from the service letting go.
    auto first = start(true);
    signals_.first.try_send("queued while down");
    // The first socket hears nothing: the loop gives it up and joins again. The second one
    // answers.
    auto [second, hello] = answer_rejoin();
    // The short silence limit holds for the second socket too; without pongs it would be lost as
    // well while the checks run.
    keep_answering_pings(second);
    EXPECT_TRUE(hello.resume);
    EXPECT_FALSE(hello.pair.has_value());
    // After the rejoin the loop puts a request into the path loop's inbox to send its candidates
    // again.
    const auto marker = next_path_message();
    ASSERT_TRUE(marker.has_value());
    EXPECT_TRUE(std::holds_alternative<link::SendCandsRequest>(*marker));
    EXPECT_TRUE(logs.has("INFO lost the service socket (closed without a code): the relay is down, rejoining"));
    EXPECT_TRUE(logs.has("INFO rejoined the service: relay is back"));
    // The route comes back once the loop takes the new socket up, just after that line.
    const auto deadline = Clock::now() + 10s;
    while (host_->relay_route() != link::RelayRoute::host() && Clock::now() < deadline) runtime_.block_on(sleep_for(2ms));
    EXPECT_EQ(host_->relay_route(), link::RelayRoute::host());
    (void)first;
}

TEST_F(ServiceLoopTest, AClosedSocketIsRejoinedUntilTheHostNoLongerKnowsTheSession) {
    ::corvane::test::LogCapture logs;
    auto peer = start();
    runtime_.block_on(peer->close(4002));
    // This rejection only fails one attempt: the loop connects again, and the next call can answer
    // it.
    answer_rejoin("not_paired");
    answer_rejoin("no_session");
    // No stop was sent, so the join shows that "no_session" ends the loop by itself.
    finish_loop();
    EXPECT_TRUE(logs.has("INFO lost the service socket (close code 4002): the relay is down, rejoining"));
    EXPECT_TRUE(logs.has("DEBUG rejoining failed: rejected by the host: not_paired"));
    EXPECT_FALSE(logs.has("INFO rejoined the service: relay is back"));
    // One upgrade from start() and one for each of the two rejected rejoins.
    EXPECT_EQ(service_.upgrades(), 3u);
    // No rejoin succeeded, so the host's relay route, taken away with the first socket, never came
    // back.
    EXPECT_EQ(host_->relay_route(), std::nullopt);
    EXPECT_FALSE(end_reason_.is_set());
}

TEST(ServiceLoopPathLoop, RelayOnlyTakesItsInboxAndLooksForNoPath) {
    Runtime runtime;
    auto relay = channel<link::RelayDatagram>(link::kRelayQueueCapacity);
    auto mux = link::start_mux(std::nullopt, std::move(relay.first)).value();
    auto host = std::make_shared<link::MuxConnection>(link::placeholder_address(1));
    mux->add_connection(host);
    auto cands = channel<link::PathMessage>(link::kCandsInboxCapacity);
    auto signals = unbounded_channel<std::string>();
    auto [stop_tx, stop_rx] = watch(false);
    auto path_kind = watch(link::PathKind::Relay);
    auto candidates = watch(link::CandidateList{});
    link::ByteArray<96> material{};
    // The context takes the sending end of the signals and the receiving end of the inbox; the
    // test keeps their counterparts to feed the loop and to see whether it sent anything.
    link::ClientPathContext context{
        .mux = mux,
        .host = host,
        .probe_window = std::nullopt,
        .loopback = false,
        .relay = true,
        .candidates = candidates.second,
        .signal_outbox = std::move(signals.first),
        .cands_inbox = std::move(cands.second),
        .path_kind = std::move(path_kind.first),
        .keys = link::derive_path_keys(material, false),
        .stop = stop_rx,
        .times = {},
    };
    auto loop = runtime.spawn(link::client_path_loop(std::move(context)), "client path loop");
    // A round of candidates and a request to send some are what would set a loop with a probe
    // window to work.
    const link::Signal round = link::Cands{1, {"127.0.0.1:9"}, std::string(64, '0')};
    cands.first.try_send(link::PathMessage{round});
    cands.first.try_send(link::PathMessage{link::SendCandsRequest{}});
    stop_tx.send(true);
    const auto ended = runtime.block_on(with_timeout(10s, loop.join()));
    EXPECT_TRUE(ended.has_value());
    // Neither message left a trace: no probe was set on the host, no signal answered the request,
    // and the path kind is still the one it began with.
    EXPECT_EQ(host->probe_id(), std::nullopt);
    EXPECT_FALSE(signals.second.try_recv().has_value());
    EXPECT_EQ(path_kind.second.get(), link::PathKind::Relay);
}

}  // namespace
}  // namespace corvane::test
