/*
 * Drives the path chooser through its decisions: which peer addresses it probes, when it moves a
 * session to a direct path, and when it goes back to the relay. The chooser does no input or
 * output here; each call gets the current time and returns a list of actions, which the tests sort
 * by kind and compare. A small Peer holds the host's keys and plays the other end, so probes,
 * answers and candidate rounds are really signed and verified. A direct path takes two steps, a
 * probe to an address and the answer from that same address, and the fixture wraps both in one
 * helper.
 */
#include <gtest/gtest.h>

#include <numeric>

#include "support/log_capture.hpp"
#include "paths/candidate_address.hpp"
#include "paths/path_choice.hpp"
#include "link/testing/test_bytes.hpp"

namespace corvane::link {
namespace {

using namespace std::chrono_literals;
using ::corvane::test::LogCapture;

namespace ip = boost::asio::ip;

// A fixed instant, as the tests hand in the time themselves and nothing sleeps. It lies 100 hours
// after the clock's epoch, so taking an interval off it does not reach below zero.
const Clock::time_point t0 = Clock::time_point{} + 100h;

// Both ends start from the same 96 bytes, counting up from 7, and differ only in the role. That is
// why the keys of one side verify what the other side signed.
PathKeys keys_of(bool is_host) {
    ByteArray<96> material;
    std::iota(material.begin(), material.end(), std::uint8_t{7});
    return derive_path_keys(material, is_host);
}

// Everything one step of the chooser asked for, sorted by kind.
struct Sorted {
    std::vector<SendProbeDatagram> datagrams;
    std::vector<Cands> rounds;
    // An empty entry here is an action too: it tells that the direct address was taken away.
    std::vector<std::optional<SocketAddress>> directs;
    std::vector<SocketAddress> sources;
    std::vector<bool> also_relay;
    std::vector<PathKind> kinds;
};

// Keeps the order within a kind but loses the order between kinds, so a test cannot use the result
// to check which kind of action came first. An action type without a branch here would be skipped
// without notice.
Sorted sort(const PathActions& actions) {
    Sorted s;
    for (const auto& action : actions) {
        std::visit(
            [&](const auto& a) {
                using A = std::decay_t<decltype(a)>;
                if constexpr (std::is_same_v<A, SendProbeDatagram>) s.datagrams.push_back(a);
                if constexpr (std::is_same_v<A, SendCands>) s.rounds.push_back(a.cands);
                if constexpr (std::is_same_v<A, SetDirectAddress>) s.directs.push_back(a.address);
                if constexpr (std::is_same_v<A, NoteDirectSource>) s.sources.push_back(a.address);
                if constexpr (std::is_same_v<A, SetAlsoRelay>) s.also_relay.push_back(a.on);
                if constexpr (std::is_same_v<A, SetPathKind>) s.kinds.push_back(a.kind);
            },
            action);
    }
    return s;
}

// The peer of a client chooser: the host's keys, with which it signs what it sends and reads
// what the client sends.
class Peer {
public:
    Peer() : keys_(keys_of(true)) {}

    Bytes probe(std::uint64_t n) const { return bytes_of({ProbeType::Probe, n}); }
    Bytes answer(std::uint64_t n) const { return bytes_of({ProbeType::Answer, n}); }
    // What the chooser sent, read as the peer reads it.
    ProbeMessage read(const SendProbeDatagram& d) const {
        return *verify_probe(keys_.receiving_key.view(), keys_.receiving_id, d.bytes);
    }
    // The answer to the chooser's probe.
    Bytes answer_to(const SendProbeDatagram& d) const { return answer(read(d).sequence); }
    // Role 1 marks a round as the host's, which is what a client chooser expects. A test passes 0
    // to get a round whose MAC does not fit its sender.
    Signal round(std::uint64_t n, std::vector<std::string> texts, std::uint8_t role = 1) const {
        return make_cands(keys_.cands_key.view(), role, n, std::move(texts));
    }

private:
    Bytes bytes_of(ProbeMessage m) const {
        const auto bytes = encode_probe(keys_.sending_key.view(), keys_.sending_id, m);
        return {bytes.begin(), bytes.end()};
    }
    PathKeys keys_;
};

// The chooser's own local candidates; tests that want no rounds of ours in the result pass an
// empty list instead.
const std::vector<SocketAddress> kOwn = {v4("192.168.1.10", 4000)};

struct Fixture {
    // The chooser is the client and peer is the host. PathTimes{} takes the default intervals, so
    // the seconds in the tests below depend on those defaults.
    explicit Fixture(bool allow_loopback = false) : chooser(keys_of(false), allow_loopback, PathTimes{}, t0) {}

    // Makes `address` the direct path: its probe from the peer is answered and the answer to
    // the chooser's own probe comes back.
    Sorted go_direct(Clock::time_point now, const SocketAddress& address) {
        // The address has to be new to the chooser. A probe from a source it already knows is
        // answered but not probed back, and then there would be nothing to answer in the second
        // step.
        const auto probed = sort(chooser.on_probe_datagram(now, address, peer.probe(++peer_sequence)));
        const auto mine = std::ranges::find_if(probed.datagrams, [&](const auto& d) {
            // The answer to the peer's probe goes to the same address, so the message type has to
            // be checked as well.
            return d.to == address && peer.read(d).type == ProbeType::Probe;
        });
        if (mine == probed.datagrams.end()) {
            ADD_FAILURE() << "no probe to " << address.to_string();
            return {};
        }
        // Uses the same time as the first step, so the round trip is 0 ms. The result holds just
        // the actions of this second step.
        return sort(chooser.on_probe_datagram(now, address, peer.answer_to(*mine)));
    }

    PathChooser chooser;
    Peer peer;
    std::uint64_t peer_sequence = 0;
};

TEST(PathChoice, NoRoundWithoutLocalCandidatesUntilSomeArePublished) {
    Fixture f;
    EXPECT_TRUE(f.chooser.start(t0, {}).empty());
    // Even 20 s later, past the 15 s interval, a tick without candidates sends no round. The empty
    // attempts use up no number either, as the first real round is still number 1.
    EXPECT_TRUE(f.chooser.on_tick(t0 + 20s, {}).empty());
    const auto s = sort(f.chooser.send_cands(t0 + 20s, kOwn));
    ASSERT_EQ(s.rounds.size(), 1u);
    EXPECT_EQ(s.rounds[0].round, 1u);
    EXPECT_EQ(s.rounds[0].list, std::vector<std::string>{"192.168.1.10:4000"});
    // Signed as the client's: the host checks it with role byte 0.
    EXPECT_TRUE(verify_cands(keys_of(true).cands_key.view(), 0, s.rounds[0]));
    // The role is part of what the MAC covers, so a client's round cannot pass for one of the
    // host's.
    EXPECT_FALSE(verify_cands(keys_of(true).cands_key.view(), 1, s.rounds[0]));
}

TEST(PathChoice, OnTheRelayARoundGoesOutEveryInterval) {
    Fixture f;
    EXPECT_EQ(sort(f.chooser.start(t0, kOwn)).rounds.size(), 1u);
    // One second short of the interval there is no round; at exactly 15 s it is due.
    EXPECT_TRUE(sort(f.chooser.on_tick(t0 + 14s, kOwn)).rounds.empty());
    const auto due = sort(f.chooser.on_tick(t0 + 15s, kOwn));
    ASSERT_EQ(due.rounds.size(), 1u);
    EXPECT_EQ(due.rounds[0].round, 2u);
}

TEST(PathChoice, APeersRoundIsProbedAndAnsweredWithOurs) {
    Fixture f;
    f.chooser.start(t0, kOwn);
    // Of the five texts two survive: one does not parse, the IPv6 one lies in the documentation
    // range, and the loopback one is not allowed in this fixture.
    const auto s = sort(f.chooser.on_cands(t0 + 3s, f.peer.round(1, {"10.0.0.5:5000", "bad", "[2001:db8::1]:5", "127.0.0.1:9",
                                                                       "10.0.0.6:5000"}),
                                           kOwn));
    // Only usable addresses are kept; loopback is not allowed here.
    EXPECT_EQ(f.chooser.peer_candidates(), (std::vector{v4("10.0.0.5", 5000), v4("10.0.0.6", 5000)}));
    ASSERT_EQ(s.rounds.size(), 1u);  // our last round is 3 s old
    ASSERT_EQ(s.datagrams.size(), 2u);
    EXPECT_EQ(s.datagrams[0].to, v4("10.0.0.5", 5000));
    // Probe numbers start at 1 and run on across targets, so the number in an answer tells which
    // probe it belongs to.
    EXPECT_EQ(f.peer.read(s.datagrams[0]), (ProbeMessage{ProbeType::Probe, 1}));
    EXPECT_EQ(f.peer.read(s.datagrams[1]), (ProbeMessage{ProbeType::Probe, 2}));

    // Probing goes on every tick for 6 s after the round.
    EXPECT_EQ(sort(f.chooser.on_tick(t0 + 8900ms, kOwn)).datagrams.size(), 2u);
    EXPECT_TRUE(sort(f.chooser.on_tick(t0 + 9100ms, kOwn)).datagrams.empty());

    // Our own round went out less than 2 s before the peer's next: no answering round.
    f.chooser.send_cands(t0 + 10s, kOwn);
    EXPECT_TRUE(sort(f.chooser.on_cands(t0 + 11s, f.peer.round(2, {"10.0.0.5:5000"}), kOwn)).rounds.empty());
}

TEST(PathChoice, RoundsThatDoNotVerifyAreLoggedAndOldOnesIgnoredSilently) {
    Fixture f;
    LogCapture log;
    // One address more than the twelve that another test below sends successfully in one round.
    const std::vector<std::string> thirteen(13, "10.0.0.5:5000");
    auto short_mac = std::get<Cands>(f.peer.round(1, {"10.0.0.5:5000"}));
    short_mac.mac.pop_back();
    // Four ways to fail: too many addresses, a MAC one byte short, the wrong role, and a signal
    // that is no candidate round at all. They all give the same log line and no action.
    const Signal bad[] = {f.peer.round(1, thirteen), short_mac, f.peer.round(1, {"10.0.0.5:5000"}, 0),
                          Reject{"busy", "", ""}};
    for (const auto& signal : bad) EXPECT_TRUE(f.chooser.on_cands(t0, signal, kOwn).empty());
    const LogCapture::Event line{log::Level::Debug, "vererav::path", "ignored a cands without a valid MAC"};
    EXPECT_EQ(log.events(), std::vector<LogCapture::Event>(4, line));
    EXPECT_TRUE(f.chooser.peer_candidates().empty());

    f.chooser.on_cands(t0, f.peer.round(5, {"10.0.0.5:5000"}), kOwn);
    // Round numbers have to grow. A repeat of 5 and the older 4 both carry a valid MAC, yet they
    // change no candidate and write no log line, so the count of events below stays at four.
    EXPECT_TRUE(f.chooser.on_cands(t0 + 1s, f.peer.round(5, {"10.0.0.9:5000"}), kOwn).empty());
    EXPECT_TRUE(f.chooser.on_cands(t0 + 1s, f.peer.round(4, {"10.0.0.9:5000"}), kOwn).empty());
    EXPECT_EQ(f.chooser.peer_candidates(), std::vector{v4("10.0.0.5", 5000)});
    EXPECT_EQ(log.events().size(), 4u);
}

TEST(PathChoice, ANewRoundPutsItsAddressesFirstAndKeepsOldOnesBehindUpTo16) {
    Fixture f;
    std::vector<std::string> twelve;
    for (int i = 1; i <= 12; ++i) twelve.push_back(fmt::format("10.0.1.{}:5000", i));
    f.chooser.on_cands(t0, f.peer.round(1, twelve), kOwn);
    std::vector<std::string> next = {"10.0.2.1:5000", "10.0.1.3:5000"};
    for (int i = 2; i <= 12; ++i) next.push_back(fmt::format("10.0.2.{}:5000", i));
    next.resize(12);
    f.chooser.on_cands(t0 + 1s, f.peer.round(2, next), kOwn);
    const auto& peers = f.chooser.peer_candidates();
    ASSERT_EQ(peers.size(), 16u);
    for (std::size_t i = 0; i < 12; ++i) EXPECT_EQ(peers[i], *parse_candidate_text(next[i])) << i;
    // Then the old ones, in their order, leaving out the one listed again.
    EXPECT_EQ(peers[12], v4("10.0.1.1", 5000));
    EXPECT_EQ(peers[13], v4("10.0.1.2", 5000));
    EXPECT_EQ(peers[14], v4("10.0.1.4", 5000));
    EXPECT_EQ(peers[15], v4("10.0.1.5", 5000));
}

TEST(PathChoice, AProbeIsAnsweredOnceAddsItsSourceAndIsProbedBack) {
    Fixture f;
    const SocketAddress source = v4("203.0.114.7", 6000);
    const auto s = sort(f.chooser.on_probe_datagram(t0, source, f.peer.probe(1000)));
    // One datagram answers the peer's probe and repeats its number 1000; the other is the
    // chooser's own probe, because the source is new.
    ASSERT_EQ(s.datagrams.size(), 2u);
    EXPECT_EQ(s.datagrams[0].to, source);
    EXPECT_EQ(f.peer.read(s.datagrams[0]), (ProbeMessage{ProbeType::Answer, 1000}));
    EXPECT_EQ(f.peer.read(s.datagrams[1]), (ProbeMessage{ProbeType::Probe, 1}));
    EXPECT_EQ(f.chooser.peer_candidates(), std::vector{source});

    EXPECT_TRUE(f.chooser.on_probe_datagram(t0, source, f.peer.probe(1000)).empty());
    // The chooser remembers which of the last 128 numbers it has seen. With 1000 as the highest,
    // 873 is 127 behind and still counts once, while 872 is 128 behind and is refused. Only one
    // datagram leaves, as the known source is not probed again.
    EXPECT_EQ(sort(f.chooser.on_probe_datagram(t0, source, f.peer.probe(873))).datagrams.size(), 1u);
    EXPECT_TRUE(f.chooser.on_probe_datagram(t0, source, f.peer.probe(873)).empty());
    EXPECT_TRUE(f.chooser.on_probe_datagram(t0, source, f.peer.probe(872)).empty());
    EXPECT_EQ(sort(f.chooser.on_probe_datagram(t0, source, f.peer.probe(2000))).datagrams.size(), 1u);

    // Sequence 0 is neither answered nor added; nor is a source that may not be probed.
    EXPECT_TRUE(f.chooser.on_probe_datagram(t0, v4("10.9.9.9", 1), f.peer.probe(0)).empty());
    // A link-local source is refused although the probe is signed correctly and its number is new.
    EXPECT_TRUE(f.chooser.on_probe_datagram(t0, v4("169.254.1.1", 1), f.peer.probe(3000)).empty());
    EXPECT_EQ(f.chooser.peer_candidates(), std::vector{source});
    // The window stays open for 2 s after the new address.
    EXPECT_EQ(sort(f.chooser.on_tick(t0 + 1900ms, {})).datagrams.size(), 1u);
    EXPECT_TRUE(sort(f.chooser.on_tick(t0 + 2100ms, {})).datagrams.empty());
}

TEST(PathChoice, ALoopbackSourceCountsOnlyWhenLoopbackIsAllowed) {
    Fixture refusing;
    EXPECT_TRUE(refusing.chooser.on_probe_datagram(t0, v4("127.0.0.1", 9), refusing.peer.probe(1)).empty());
    Fixture allowing(true);
    // The same kind of source as in the refusing fixture, and here it even becomes the direct
    // path, with a path kind of its own.
    const auto s = allowing.go_direct(t0, v4("127.0.0.1", 9));
    EXPECT_EQ(s.kinds, std::vector{PathKind::Loopback});
}

TEST(PathChoice, TheFirstAnsweredProbeMovesTheSessionToThatAddress) {
    Fixture f;
    LogCapture log;
    const SocketAddress lan = v4("10.0.0.5", 5000);
    f.chooser.on_cands(t0, f.peer.round(1, {"10.0.0.5:5000"}), {});
    // The round had already caused a probe at t0. This test answers the one from the tick, so that
    // is the probe whose round trip is measured.
    const auto probe = sort(f.chooser.on_tick(t0, {})).datagrams.at(0);
    // The trip takes 37.9 ms and the log line says 37, so the time is cut down to whole
    // milliseconds and not rounded.
    const auto s = sort(f.chooser.on_probe_datagram(t0 + 37ms + 900us, lan, f.peer.answer_to(probe)));
    // Noting the address as a source matters as much as setting it, because the mux accepts QUIC
    // only from noted sources.
    EXPECT_EQ(s.sources, std::vector{lan});
    EXPECT_EQ(s.directs, std::vector<std::optional<SocketAddress>>{lan});
    EXPECT_EQ(s.kinds, std::vector{PathKind::DirectLocal});
    EXPECT_EQ(f.chooser.direct(), lan);
    const LogCapture::Event line{log::Level::Info, "vererav::path",
                                "direct path to 10.0.0.5:5000 (DirectLocal), probe round trip 37 ms"};
    EXPECT_EQ(log.events(), std::vector{line});
}

TEST(PathChoice, AnswersThatAreLateOrFromElsewhereAreIgnored) {
    Fixture f;
    const SocketAddress lan = v4("10.0.0.5", 5000);
    f.chooser.on_cands(t0, f.peer.round(1, {"10.0.0.5:5000"}), {});
    const auto first = sort(f.chooser.on_tick(t0, {})).datagrams.at(0);
    // Seven seconds later the probe has been given up.
    f.chooser.on_tick(t0 + 7s, {});
    EXPECT_TRUE(f.chooser.on_probe_datagram(t0 + 7s, lan, f.peer.answer_to(first)).empty());

    f.chooser.on_cands(t0 + 8s, f.peer.round(2, {"10.0.0.5:5000"}), {});
    const auto second = sort(f.chooser.on_tick(t0 + 8s, {})).datagrams.at(0);
    EXPECT_TRUE(f.chooser.on_probe_datagram(t0 + 8s, v4("10.0.0.6", 5000), f.peer.answer_to(second)).empty());
    // Now the address is right, yet the answer is still ignored: the answer from the wrong address
    // has already used up the probe. A probe gets one chance, whoever answers it.
    EXPECT_TRUE(f.chooser.on_probe_datagram(t0 + 8s, lan, f.peer.answer_to(second)).empty());
    EXPECT_EQ(f.chooser.direct(), std::nullopt);
}

TEST(PathChoice, AHealthyDirectPathGivesWayOnlyToABetterOne) {
    Fixture f;
    LogCapture log;
    f.go_direct(t0, v4("8.8.4.4", 5000));
    EXPECT_EQ(f.chooser.direct(), v4("8.8.4.4", 5000));

    // A local address beats one on the Internet, so the session moves even though the present path
    // is healthy.
    const auto better = f.go_direct(t0 + 100ms, v4("192.168.7.7", 5000));
    EXPECT_EQ(better.kinds, std::vector{PathKind::DirectLocal});
    EXPECT_EQ(log.events().back().message, "direct path to 192.168.7.7:5000 (DirectLocal), probe round trip 0 ms");

    const auto worse = f.go_direct(t0 + 200ms, v4("8.8.8.8", 5000));
    EXPECT_TRUE(worse.kinds.empty());
    EXPECT_TRUE(worse.directs.empty());
    // The losing address is still noted as a source, so QUIC datagrams the peer sends from there
    // can be accepted while our own sending stays on the local path.
    EXPECT_EQ(worse.sources, std::vector{v4("8.8.8.8", 5000)});
    EXPECT_EQ(f.chooser.direct(), v4("192.168.7.7", 5000));
}

TEST(PathChoice, ASilentDirectPathTakesTheRelayTooThenFallsBackWithANewRound) {
    Fixture f;
    LogCapture log;
    const SocketAddress lan = v4("10.0.0.5", 5000);
    f.chooser.start(t0, kOwn);
    f.go_direct(t0, lan);
    // Remembered so that the fallback can be checked to send exactly one new round.
    const std::uint64_t round = f.chooser.round();

    // Healthy: a heartbeat probe every 0.5 s, not on every tick.
    EXPECT_EQ(sort(f.chooser.on_tick(t0 + 250ms, kOwn)).datagrams.size(), 0u);
    const auto beat = sort(f.chooser.on_tick(t0 + 500ms, kOwn));
    ASSERT_EQ(beat.datagrams.size(), 1u);
    EXPECT_EQ(beat.datagrams[0].to, lan);

    // Last answer 1.2 s ago: relay too, once, and a probe on every tick.
    const auto missed = sort(f.chooser.on_tick(t0 + 1200ms, kOwn));
    EXPECT_EQ(missed.also_relay, std::vector{true});
    EXPECT_EQ(missed.datagrams.size(), 1u);
    // The flag is reported when it changes and not on each tick, so this second late tick brings a
    // probe but no new action.
    const auto again = sort(f.chooser.on_tick(t0 + 1450ms, kOwn));
    EXPECT_TRUE(again.also_relay.empty());
    ASSERT_EQ(again.datagrams.size(), 1u);
    EXPECT_TRUE(f.chooser.relay_too());

    // An answer from it clears relay too without a new line.
    const auto back = sort(f.chooser.on_probe_datagram(t0 + 1500ms, lan, f.peer.answer_to(again.datagrams[0])));
    EXPECT_EQ(back.also_relay, std::vector{false});
    EXPECT_TRUE(back.kinds.empty());
    EXPECT_FALSE(f.chooser.relay_too());

    // Then silence for more than 3 s.
    f.chooser.on_tick(t0 + 2750ms, kOwn);
    // The last answer came at 1.5 s, so the silence is 3.1 s, just over the limit. The round goes
    // out at once, without waiting for the 15 s interval, so that the peers can look for a new
    // path.
    const auto silent = sort(f.chooser.on_tick(t0 + 4600ms, kOwn));
    EXPECT_EQ(silent.directs, std::vector<std::optional<SocketAddress>>{std::nullopt});
    EXPECT_EQ(silent.kinds, std::vector{PathKind::Relay});
    ASSERT_EQ(silent.rounds.size(), 1u);
    EXPECT_EQ(silent.rounds[0].round, round + 1);
    EXPECT_EQ(f.chooser.direct(), std::nullopt);

    std::vector<std::string> messages;
    for (const auto& line : log.events()) {
        // Leaves out the info line that go_direct caused when the path was chosen, so the list
        // holds only the lines about the path failing.
        if (line.level != log::Level::Info || line.message.find("probe round trip") == std::string::npos) {
            messages.push_back(fmt::format("{} {}", line.level == log::Level::Debug ? "debug" : "info", line.message));
        }
    }
    // The second debug line is the tick at 2.75 s, 1.25 s after the last answer.
    EXPECT_EQ(messages, (std::vector<std::string>{"debug direct path to 10.0.0.5:5000 missed its heartbeats: relay too",
                                                  "debug direct path to 10.0.0.5:5000 missed its heartbeats: relay too",
                                                  "info direct path to 10.0.0.5:5000 went silent: back to the relay"}));
}

TEST(PathChoice, WhileTheRelayCarriesTooAnyAnsweringCandidateReplacesTheDirectPath) {
    Fixture f;
    f.go_direct(t0, v4("10.0.0.5", 5000));
    // No answer has come for 1.2 s, which switches relay too on. That opens the door for an
    // address that would lose against a healthy path.
    f.chooser.on_tick(t0 + 1200ms, {});
    ASSERT_TRUE(f.chooser.relay_too());
    // An Internet address would not replace a healthy local path, but here it does: a path that
    // answers is worth more than a better kind that is silent. The switch also ends relay too.
    const auto s = f.go_direct(t0 + 1300ms, v4("8.8.8.8", 5000));
    EXPECT_EQ(s.kinds, std::vector{PathKind::DirectInternet});
    EXPECT_EQ(f.chooser.direct(), v4("8.8.8.8", 5000));
    EXPECT_FALSE(f.chooser.relay_too());
}

TEST(PathChoice, A17thPeerAddressEvictsTheOldestThatIsNotTheDirectPath) {
    Fixture f;
    f.go_direct(t0, v4("10.0.0.1", 5000));
    // Fifteen ports on one address give fifteen different candidates, and together with the direct
    // path that makes sixteen. The probe numbers differ as well, since a repeated number would be
    // ignored as a duplicate.
    for (int i = 2; i <= 16; ++i) {
        f.chooser.on_probe_datagram(t0, v4("10.0.0.0", static_cast<std::uint16_t>(5000 + i)), f.peer.probe(100 + i));
    }
    ASSERT_EQ(f.chooser.peer_candidates().size(), 16u);
    ASSERT_EQ(f.chooser.peer_candidates()[0], v4("10.0.0.1", 5000));
    // A copy, not a reference, because the next probe changes the list. This is the oldest entry
    // that is not the direct path, so it is the one that has to go.
    const auto second = f.chooser.peer_candidates()[1];
    f.chooser.on_probe_datagram(t0, v4("10.0.0.99", 5000), f.peer.probe(500));
    const auto& peers = f.chooser.peer_candidates();
    ASSERT_EQ(peers.size(), 16u);
    EXPECT_EQ(peers[0], v4("10.0.0.1", 5000));
    EXPECT_EQ(std::ranges::count(peers, second), 0);
    EXPECT_EQ(peers.back(), v4("10.0.0.99", 5000));
}

TEST(PathChoice, TheDirectPathIsNotProbedTwicePerTick) {
    Fixture f;
    // The round opens the 6 s probing window, so at 0.5 s both candidates are still being probed
    // while the heartbeat for the direct path is due as well.
    const auto probes = sort(f.chooser.on_cands(t0, f.peer.round(1, {"10.0.0.5:5000", "10.0.0.6:5000"}), {}));
    f.chooser.on_probe_datagram(t0, v4("10.0.0.5", 5000), f.peer.answer_to(probes.datagrams.at(0)));
    ASSERT_EQ(f.chooser.direct(), v4("10.0.0.5", 5000));
    const auto s = sort(f.chooser.on_tick(t0 + 500ms, {}));
    std::vector<SocketAddress> targets;
    for (const auto& d : s.datagrams) targets.push_back(d.to);
    // The direct address is left out of the candidate probes and gets its heartbeat last, so it
    // appears once. Without that rule it would be listed twice.
    EXPECT_EQ(targets, (std::vector{v4("10.0.0.6", 5000), v4("10.0.0.5", 5000)}));
}

}  // namespace
}  // namespace corvane::link
