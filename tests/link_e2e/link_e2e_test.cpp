// The whole link across processes: a host and a client, each a corvane-link-peer of its own,
// meeting through a corvane-signal started here.
#include <csignal>
#include <ctime>
#include <filesystem>

#include <gtest/gtest.h>

#include "common/service_url.hpp"
#include "corvane/base/runtime.hpp"
#include "corvane/link/derived.hpp"
#include "corvane/link/host_authorization.hpp"
#include "corvane/link/identity.hpp"
#include "corvane/link/service_frame.hpp"
#include "service_proxy.hpp"
#include "signalling/service_socket.hpp"
#include "support/child_process.hpp"
#include "support/signal_service.hpp"

namespace corvane::test {
namespace {

namespace fs = std::filesystem;

const fs::path kPeer = fs::path(CORVANE_BINARY_DIR) / "corvane-link-peer";
const std::string kChat = R"({"t":"chat","b":{"text":"hello host"}})";

std::map<std::string, std::string> environment(const TempFolder& folder) {
    return {{"HOME", folder.path().string()}, {"TMPDIR", folder.path().string()}};
}

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// Reads lines until one starts with `prefix`; gives it without the prefix, or none at the end
// of the output. Every line read is kept in `seen`.
std::optional<std::string> wait_for(BackgroundChild& child, std::string_view prefix, std::string* seen = nullptr) {
    for (;;) {
        auto line = child.read_line();
        if (line.empty()) return std::nullopt;
        if (seen) *seen += line + "\n";
        if (line.starts_with(prefix)) return line.substr(prefix.size());
    }
}

class LinkE2e : public ::testing::Test {
protected:
    static void SetUpTestSuite() { std::signal(SIGPIPE, SIG_IGN); }

    fs::path state(std::string_view name) const { return folder_.path() / name; }

    // A host process with its state folder "host"; gives its pairing link once the host is in
    // its room on the service.
    std::optional<std::string> start_host(std::vector<std::string> extra = {}) {
        std::vector<std::string> words{"host", "--service", service_.url(), "--state", state("host").string()};
        words.insert(words.end(), extra.begin(), extra.end());
        host_ = std::make_unique<BackgroundChild>(kPeer, words, environment(folder_));
        auto link = wait_for(*host_, "pairing link: ", &host_output_);
        if (!wait_for(*host_, "service: connected", &host_output_)) return std::nullopt;
        return link;
    }

    // The client's words after "client --state {client}".
    ChildResult client(std::vector<std::string> extra) {
        std::vector<std::string> words{"client", "--state", state("client").string()};
        words.insert(words.end(), extra.begin(), extra.end());
        return run_child(kPeer, words, environment(folder_));
    }

    std::unique_ptr<BackgroundChild> hold_client(std::vector<std::string> extra) {
        std::vector<std::string> words{"client", "--state", state("client").string(), "--hold"};
        words.insert(words.end(), extra.begin(), extra.end());
        return std::make_unique<BackgroundChild>(kPeer, words, environment(folder_));
    }

    // Pairs the client with the host (auto-approved unless the host was told otherwise).
    void pair(const std::string& link) {
        // The client closes its session at once when it has nothing to say, which can overtake
        // its opening byte; the echo of a message proves the host has read it.
        const auto result = client({"--link", link, "--send", kChat});
        ASSERT_EQ(result.exit_code, 0) << result.output();
        ASSERT_TRUE(contains(result.out, "connected to Demo host over the relay")) << result.out;
        ASSERT_TRUE(contains(result.out, "host says: " + kChat)) << result.out;
        // The client counts itself connected once it has sent its opening byte; the host keeps
        // the device only when it has read it. A reconnect before then is still a stranger.
        ASSERT_TRUE(wait_for(*host_, "paired with Demo client", &host_output_)) << host_output_;
    }

    SignalService service_;
    TempFolder folder_;
    std::unique_ptr<BackgroundChild> host_;
    std::string host_output_;
};

TEST_F(LinkE2e, PairsWithAutoApprovalThenReconnectsAsPairedAndTalksBothWays) {
    const auto link = start_host();
    ASSERT_TRUE(link);
    const auto paired = client({"--link", *link, "--send", kChat});
    EXPECT_EQ(paired.exit_code, 0) << paired.output();
    EXPECT_TRUE(contains(paired.out, "connected to Demo host over the relay")) << paired.out;
    EXPECT_TRUE(contains(paired.out, "host says: " + kChat)) << paired.out;
    EXPECT_TRUE(wait_for(*host_, "paired with Demo client", &host_output_)) << host_output_;
    EXPECT_TRUE(wait_for(*host_, "client says: " + kChat, &host_output_)) << host_output_;

    // Paired: the saved host, no link.
    const auto again = client({"--send", R"({"t":"chat","b":{"text":"again"}})"});
    EXPECT_EQ(again.exit_code, 0) << again.output();
    EXPECT_TRUE(contains(again.out, R"(host says: {"t":"chat","b":{"text":"again"}})")) << again.out;
}

TEST_F(LinkE2e, AnExplicitApprovalShowsBothSidesTheSameCode) {
    const auto link = start_host({"--approve", "confirm"});
    ASSERT_TRUE(link);
    // A message's echo keeps the client until the host has read its opening byte, as in pair().
    const auto result = client({"--link", *link, "--send", kChat});
    EXPECT_EQ(result.exit_code, 0) << result.output();
    const auto request = wait_for(*host_, "pairing request from Demo client: code ", &host_output_);
    ASSERT_TRUE(request) << host_output_;
    EXPECT_TRUE(contains(result.out, "compare the code " + *request)) << result.out;
    // The client says what it waits for while a person at the host decides.
    EXPECT_TRUE(contains(result.out, "\nwaiting for the host to approve this device: someone at the host answers its "
                                     "question (\"Allow it to control this PC?\")\n"))
        << result.out;
    EXPECT_TRUE(wait_for(*host_, "paired with Demo client", &host_output_)) << host_output_;
}

TEST_F(LinkE2e, ADeniedPairingIsRejected) {
    const auto link = start_host({"--approve", "deny"});
    ASSERT_TRUE(link);
    const auto result = client({"--link", *link});
    EXPECT_EQ(result.exit_code, 2) << result.output();
    EXPECT_TRUE(contains(result.out, "could not connect: rejected by the host: pairing_denied")) << result.out;
}

TEST_F(LinkE2e, RelayOnlyCarriesControlMessagesAndDatagrams) {
    const auto link = start_host({"--relay"});
    ASSERT_TRUE(link);
    pair(*link);
    const auto result = client({"--relay", "--send", kChat, "--datagram", "tick"});
    EXPECT_EQ(result.exit_code, 0) << result.output();
    EXPECT_TRUE(contains(result.out, "host says: " + kChat)) << result.out;
    EXPECT_TRUE(contains(result.out, "host echoed the datagram: tick")) << result.out;
    EXPECT_FALSE(contains(result.out, "path: Direct") || contains(result.out, "path: Loopback")) << result.out;
}

TEST_F(LinkE2e, TheSessionMovesToADirectLoopbackPath) {
    const auto link = start_host({"--loopback"});
    ASSERT_TRUE(link);
    pair(*link);
    const auto result = client({"--loopback", "--wait-direct", "--send", kChat});
    EXPECT_EQ(result.exit_code, 0) << result.output();
    EXPECT_TRUE(contains(result.out, "path: Loopback") || contains(result.out, "path: DirectLocal")) << result.out;
    EXPECT_FALSE(contains(result.out, "no direct path")) << result.out;
    EXPECT_TRUE(contains(result.out, "host says: " + kChat)) << result.out;
}

TEST_F(LinkE2e, ALostServiceSocketIsRejoinedAndTheSessionGoesOn) {
    const auto link = start_host({"--relay"});
    ASSERT_TRUE(link);
    pair(*link);
    ServiceProxy proxy(service_.port());
    auto held = hold_client({"--relay", "--service", proxy.url()});
    std::string seen;
    ASSERT_TRUE(wait_for(*held, "connected to ", &seen)) << seen;
    // A rejoin finds the session only once the host has read the opening byte and started it: the
    // pairing session's line comes first, then this one's.
    ASSERT_TRUE(wait_for(*host_, "session with ", &host_output_)) << host_output_;
    ASSERT_TRUE(wait_for(*host_, "session with ", &host_output_)) << host_output_;
    proxy.cut();
    EXPECT_TRUE(wait_for(*held, "log: lost the service socket (closed without a code): the relay is down, rejoining", &seen)) << seen;
    EXPECT_TRUE(wait_for(*held, "log: rejoined the service: relay is back", &seen)) << seen;
    ASSERT_TRUE(held->write_line(kChat));
    EXPECT_TRUE(wait_for(*held, "host says: " + kChat, &seen)) << seen;
}

TEST_F(LinkE2e, AHostThatRestartedEndsTheSessionAsTimedOut) {
    const auto link = start_host({"--relay"});
    ASSERT_TRUE(link);
    pair(*link);
    // Verbose: a failure shows the client's own account of its rejoins and its connection's end.
    auto held = hold_client({"--relay", "--verbose"});
    std::string seen;
    ASSERT_TRUE(wait_for(*held, "connected to ", &seen)) << seen;
    host_.reset();
    host_ = std::make_unique<BackgroundChild>(
        kPeer, std::vector<std::string>{"host", "--service", service_.url(), "--state", state("host").string(), "--relay"},
        environment(folder_));
    EXPECT_TRUE(wait_for(*held, "session ended: timed_out", &seen)) << seen;
}

TEST_F(LinkE2e, FivePercentLossOnTheRelayStillConnectsAndDeliversWholeMessages) {
    const auto link = start_host({"--relay"});
    ASSERT_TRUE(link);
    pair(*link);
    ServiceProxy proxy(service_.port(), 5);
    std::vector<std::string> words{"--relay", "--service", proxy.url()};
    for (int i = 0; i < 20; ++i) {
        words.push_back("--send");
        words.push_back(fmt::format(R"({{"t":"chat","b":{{"n":{},"text":"{}"}}}})", i, std::string(2000, 'x')));
    }
    const auto result = client(words);
    EXPECT_EQ(result.exit_code, 0) << result.output();
    for (int i = 0; i < 20; ++i) {
        EXPECT_TRUE(contains(result.out, fmt::format(R"(host says: {{"t":"chat","b":{{"n":{},"text":"{}"}}}})", i,
                                                     std::string(2000, 'x'))))
            << i;
    }
    EXPECT_GT(proxy.dropped(), 0u);
}

// A second host with the same identity takes the room: the first has nothing left to serve and
// ends, with code 1.
TEST_F(LinkE2e, AHostWhoseRoomAnotherHostTakesEnds) {
    ASSERT_TRUE(start_host());
    BackgroundChild second(kPeer, {"host", "--service", service_.url(), "--state", state("host").string()},
                           environment(folder_));
    std::string second_output;
    ASSERT_TRUE(wait_for(second, "service: connected", &second_output)) << second_output;
    EXPECT_TRUE(wait_for(*host_, "service error: replaced", &host_output_)) << host_output_;
    EXPECT_EQ(host_->wait_for_exit(std::chrono::seconds(10)), 1) << host_output_;
}

// Words that name no end, or miss what an end needs, are refused before anything starts.
TEST_F(LinkE2e, WordsItCannotUseAreRefusedWithCodeTwo) {
    const auto help = run_child(kPeer, {"--help"}, environment(folder_));
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_TRUE(help.out.starts_with("usage: corvane-link-peer host --service URL --state DIR")) << help.out;
    EXPECT_EQ(help.out.find("main.cpp"), std::string::npos) << "the usage points to no source file";

    const std::string missing = state("never").string();
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{}, help.out},
        {{"serve"}, help.out},
        {{"host"}, "corvane-link-peer: host needs --state DIR\n"},
        {{"host", "--state", missing}, "corvane-link-peer: host needs --service URL\n"},
        {{"client", "--state", missing, "--send"}, "corvane-link-peer: --send needs a value\n"},
        {{"client", "--state", missing, "--bogus"},
         "corvane-link-peer: unknown option --bogus (corvane-link-peer --help lists them)\n"},
        {{"bench", "--round-trips", "many"}, "corvane-link-peer: --round-trips takes a whole number, not many\n"},
    };
    for (const auto& [words, err] : cases) {
        const auto result = run_child(kPeer, words, environment(folder_));
        EXPECT_EQ(result.exit_code, 2) << err;
        EXPECT_EQ(result.out, "") << err;
        EXPECT_EQ(result.err, err);
    }
    EXPECT_FALSE(fs::exists(missing));
}

TEST_F(LinkE2e, AClientThatHasNotPairedSaysHowToPair) {
    const auto result = client({});
    EXPECT_EQ(result.exit_code, 2) << result.output();
    EXPECT_TRUE(contains(result.out, "could not connect: this device has not paired with a host yet: give --link LINK "
                                     "(a host's pairing link), or --host ID --service URL\n"))
        << result.out;
}

// Each failure of the table, from a real cause.
TEST_F(LinkE2e, AHostThatIsNotThereIsOffline) {
    const auto result = client({"--service", service_.url(), "--host", std::string(64, 'a')});
    EXPECT_EQ(result.exit_code, 2) << result.output();
    EXPECT_TRUE(contains(result.out, "could not connect: the host is offline")) << result.out;
}

TEST_F(LinkE2e, NoServiceIsUnreachable) {
    const auto result = client({"--service", "http://127.0.0.1:1", "--host", std::string(64, 'a')});
    EXPECT_EQ(result.exit_code, 2) << result.output();
    EXPECT_TRUE(contains(result.out, "could not connect: the service is unreachable: 127.0.0.1:1: ")) << result.out;
}

TEST_F(LinkE2e, ABadHostIdIsInvalid) {
    const auto result = client({"--service", service_.url(), "--host", "not a device"});
    EXPECT_EQ(result.exit_code, 2) << result.output();
    EXPECT_TRUE(contains(result.out, "could not connect: invalid: a device id is 64 hex digits")) << result.out;
}

TEST_F(LinkE2e, AHostThatDoesNotAnswerTimesOut) {
    const auto link = start_host();
    ASSERT_TRUE(link);
    pair(*link);
    host_->signal(SIGSTOP);
    const auto result = client({"--hello-wait-ms", "1500"});
    host_->signal(SIGCONT);
    EXPECT_EQ(result.exit_code, 2) << result.output();
    EXPECT_TRUE(contains(result.out, "could not connect: timed out")) << result.out;
}

// The room changes hosts under the joining client five times: the service evicts it each time.
TEST_F(LinkE2e, FiveEvictionsWhileJoiningCloseTheAttempt) {
    const auto host = link::generate_identity();
    Runtime runtime;
    const auto room = link::room_socket_url(*link::check_service_url(service_.url()), link::room_id(host.device_id()), false);
    auto open_host = [&]() -> asio::awaitable<std::optional<link::ServiceSocket>> {
        const auto now = static_cast<std::uint64_t>(std::time(nullptr));
        auto socket = co_await link::connect_service_socket(room, link::host_authorization(host, now));
        if (!socket) co_return std::nullopt;
        co_return std::move(*socket);
    };
    // Waits for a joiner on the host socket.
    auto wait_join = [&](link::ServiceSocket& socket) -> asio::awaitable<bool> {
        for (;;) {
            const auto message = co_await socket.read();
            if (message.kind == link::ServiceMessage::Kind::Closed) co_return false;
            const auto frame = link::parse_service_frame(message.data);
            if (frame && std::holds_alternative<link::Join>(*frame)) co_return true;
        }
    };
    std::vector<link::ServiceSocket> hosts;
    hosts.push_back(runtime.block_on(open_host()).value());
    auto joining = std::make_unique<BackgroundChild>(
        kPeer, std::vector<std::string>{"client", "--state", state("client").string(), "--service", service_.url(),
                                        "--host", host.device_id().text()},
        environment(folder_));
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(runtime.block_on(wait_join(hosts.back()))) << i;
        hosts.push_back(runtime.block_on(open_host()).value());
    }
    std::string seen;
    EXPECT_TRUE(wait_for(*joining, "could not connect: closed: evicted by the service (4002)", &seen)) << seen;
}

}  // namespace
}  // namespace corvane::test
