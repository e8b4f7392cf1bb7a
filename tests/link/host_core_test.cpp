// The host core is a core without I/O: its header must build without Asio.
#include "host/host_core.hpp"
#ifdef BOOST_ASIO_DETAIL_CONFIG_HPP
#error "host/host_core.hpp pulls in Asio"
#endif

#include <gtest/gtest.h>

#include <functional>

#include "common/end_reason.hpp"
#include "link/testing/host_room.hpp"
#include "support/log_capture.hpp"

namespace corvane::link {
namespace {

using namespace std::chrono_literals;
using test::peer;
using Lines = std::vector<std::string>;

// A fourth key, so that the tablet is a different device from the host, the laptop and the phone.
constexpr std::string_view kSeedD = "4444444444444444444444444444444444444444444444444444444444444444";

// Without auto approval a right pairing proof leads to a request that waits for a person. With it
// the device is admitted at once.
HostCoreSettings settings(bool auto_approve = false) {
    HostCoreSettings s;
    s.host_name = "Studio PC";
    s.service_url = "https://signal.example";
    s.auto_approve_pairing = auto_approve;
    return s;
}

// A host core with a paired laptop and two unpaired devices, driven by scripted frames.
struct HostRoom {
    // The laptop counts as paired because kKeyB is the device id that belongs to kSeedB. The phone
    // and the tablet are missing from the table, so they need a pairing window.
    explicit HostRoom(bool auto_approve = false)
        : core(host, settings(auto_approve), load_paired_devices({{std::string(test::kKeyB), "Laptop"}})) {}

    // The core and the hello book are both built from this identity, and members are initialized
    // in the order of their declaration, so it has to stay above them.
    const Identity host = test::identity_of(test::kSeedA);
    const Identity laptop = test::identity_of(test::kSeedB);  // paired
    const Identity phone = test::identity_of(test::kSeedC);   // not paired
    const Identity tablet = test::identity_of(kSeedD);        // not paired
    // Two independent clocks. The wall clock in milliseconds decides whether a hello is fresh, and
    // the monotonic one decides when a pairing window ends. Tests move one without the other to
    // see a single rule at work.
    HostNow now{1'700'000'000'000, std::chrono::steady_clock::time_point(1000s)};
    HostCore core;
    test::HelloBook book{host.device_id()};

    // One text frame from the service, as the service loop hands it over.
    HostEffects frame(const std::string& text) {
        // Each input gets its own empty effects, so a test sees just what this one frame caused.
        // The text goes through read_room_frame first, which lets malformed texts take the same
        // path as good ones.
        HostEffects out;
        core.on_room_input(read_room_frame(text, host.device_id(), now.unix_ms), now, out);
        return out;
    }
    HostEffects join(const PeerId& p) {
        return frame(fmt::format(R"({{"t":"join","peer":"{}","seen":"1700000000"}})", test::peer_text(p)));
    }
    HostEffects leave(const PeerId& p) { return frame(fmt::format(R"({{"t":"leave","peer":"{}"}})", test::peer_text(p))); }
    HostEffects message(const PeerId& p, const nlohmann::json& data) {
        return frame(fmt::format(R"({{"t":"msg","peer":"{}","data":{}}})", test::peer_text(p), data.dump()));
    }
    HostEffects send(const PeerId& p, const Hello& hello) { return message(p, signal_to_value(hello)); }
    // Signs a new hello with the room's wall clock, unless the options give another time stamp. It
    // does not join the peer, and a hello from a peer that has not joined is ignored, so tests
    // call join first.
    HostEffects hello(const PeerId& p, const Identity& who, test::HelloBook::Options options = {}) {
        return send(p, book.make(who, now.unix_ms, std::move(options)));
    }
    // The core does not wait by itself: it hands out timers with a delay and expects them back.
    // Tests return them by hand, at once, late or twice, without any real waiting.
    HostEffects fire(const HostTimer& timer) {
        HostEffects out;
        core.on_timer(timer, now, out);
        return out;
    }
    HostEffects run(const std::function<void(HostEffects&)>& operation) {
        HostEffects out;
        operation(out);
        return out;
    }
    Lines frames(const HostEffects& effects) const { return book.lines(effects.frames); }

    // Opens a window and gives the proof a client makes from its link.
    PairingProof open_window_for(const Identity& client) {
        // These effects are dropped, including the window's timer and its status event. Tests that
        // need either of them call open_pairing themselves.
        HostEffects out;
        const auto link = core.open_pairing(now, out);
        // The proof covers the link's secret and both device ids, so it is good for this client
        // with this host and for no other pair.
        return pairing_proof(test::secret_of_link(link), host.device_id(), client.device_id());
    }
    // A device that joined and asks to pair through an open window.
    void request_pairing(const PeerId& p, const Identity& client, const PairingProof& proof) {
        join(p);
        // The effects of the hello are dropped here, so the request event is not seen. Tests look
        // at the window's pending request instead, or send the hello themselves.
        hello(p, client, {.proof = proof, .name = "Phone"});
    }
    std::string id8(const Identity& who) const { return who.device_id().text().substr(0, 8); }

    // The accept path's steps for the admission under `placeholder`: it takes a connection and
    // the session starts.
    HostEffects start_session(std::uint64_t placeholder, SessionStart expected = SessionStart::Started) {
        // The claim has to come first, as it marks the admission as taken by one connection
        // attempt. It is expected to succeed even where the start is then refused, since the
        // conditions are checked again when the session starts.
        EXPECT_TRUE(core.claim_admission(placeholder)) << placeholder;
        HostEffects out;
        EXPECT_EQ(core.start_session(placeholder, out), expected) << placeholder;
        return out;
    }
    // The index is a position in the list and counts from 0, while placeholders count from 1 and
    // stay with their entry. After entry 1 is removed, entry(0) can be placeholder 2. An index
    // past the end throws.
    const AdmissionEntry& entry(std::size_t index) const { return core.admissions().at(index); }
};

// The room is a base class, so each test starts with a new core. Tests that loop over cases build
// a HostRoom of their own for each case, to keep one case's joiners and windows out of the next.
class HostCoreTest : public ::testing::Test, public HostRoom {
protected:
    explicit HostCoreTest(bool auto_approve = false) : HostRoom(auto_approve) {}
};

// Follows one device through two deadlines: 5 s after joining to send a good hello, then 30 s
// after the welcome to bring a connection. The first admission gets placeholder 1, which appears
// in the address the mux maps to the relay peer, [100::1]:1.
TEST_F(HostCoreTest, PairedDeviceIsAdmittedThenWelcomed) {
    const auto joined = join(peer(1));
    ASSERT_EQ(joined.timers.size(), 1u);
    EXPECT_EQ(joined.timers[0].delay, 5s);
    EXPECT_TRUE(joined.frames.empty());

    // The name ends in U+202E, a character that reverses the direction of the text after it. It
    // has to be gone from the entry, or a device could make its name read as something else on the
    // screen.
    const auto out = hello(peer(1), laptop, {.name = "Laptop\u202e"});
    EXPECT_EQ(frames(out), (Lines{"admit 00000001", "welcome 00000001"}));
    EXPECT_TRUE(out.events.empty());
    EXPECT_EQ(test::mux_lines(out.mux), (Lines{"add [100::1]:1 00000001"}));
    ASSERT_EQ(out.timers.size(), 1u);
    EXPECT_EQ(out.timers[0].delay, 30s);

    ASSERT_EQ(core.admissions().size(), 1u);
    const auto& admitted = entry(0);
    EXPECT_EQ(admitted.placeholder, 1u);
    EXPECT_EQ(admitted.key, laptop.device_id());
    EXPECT_EQ(admitted.name, "Laptop") << "the name is cleaned";
    EXPECT_FALSE(admitted.pairing);
    EXPECT_EQ(admitted.relay_peer, peer(1));
    EXPECT_FALSE(admitted.established);
    EXPECT_FALSE(admitted.session);
    // The answer has three states: no value for a peer that is not in the room, false for one that
    // joined without an accepted hello, and true once its hello was accepted.
    EXPECT_EQ(core.joiner(peer(1)), true);

    // The welcome is the second frame, because the service is told to admit the peer before
    // anything else is sent to it.
    const auto& welcome = std::get<Welcome>(std::get<MsgFrame>(out.frames[1]).signal);
    EXPECT_EQ(welcome.name, "Studio PC");
}

// The texts as the service receives them. The signatures are taken from the frames (and verified
// by the lines above them); every other byte is fixed here.
TEST_F(HostCoreTest, FrameTextsOfAWelcomeAndAReject) {
    join(peer(1));
    const auto welcomed = hello(peer(1), laptop);
    ASSERT_EQ(frames(welcomed), (Lines{"admit 00000001", "welcome 00000001"}));
    const auto& welcome = std::get<Welcome>(std::get<MsgFrame>(welcomed.frames[1]).signal);
    EXPECT_EQ(host_frame_text(welcomed.frames[0]), R"({"peer":"00000001","t":"admit"})");
    EXPECT_EQ(host_frame_text(welcomed.frames[1]),
              R"({"data":{"id":"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a","k":"welcome",)"
              R"("name":"Studio PC","nonce":"000100000000000000000000000000aa","sig":")" +
                  welcome.sig + R"(","v":1},"peer":"00000001","t":"msg"})");

    // Peer 0xab shows that ids are padded to eight lower-case digits, 000000ab. The keys of each
    // object come out in alphabetical order, which the fixed texts depend on.
    join(peer(0xab));
    const auto rejected = hello(peer(0xab), phone);
    ASSERT_EQ(frames(rejected), (Lines{"reject 000000ab not_paired", "kick 000000ab"}));
    const auto& reject = std::get<Reject>(std::get<MsgFrame>(rejected.frames[0]).signal);
    EXPECT_EQ(host_frame_text(rejected.frames[0]), R"({"data":{"k":"reject","nonce":"000200000000000000000000000000aa",)"
                                                   R"("reason":"not_paired","sig":")" +
                                                       reject.sig + R"("},"peer":"000000ab","t":"msg"})");
    EXPECT_EQ(host_frame_text(rejected.frames[1]), R"({"peer":"000000ab","t":"kick"})");
}

TEST_F(HostCoreTest, FramesThatAskNothing) {
    ::corvane::test::LogCapture log;
    // The first two are no JSON and an unknown frame type. The others are known types with a
    // missing peer id, or with one that has 7 or 9 digits or a character that is no hex digit.
    const std::string texts[] = {
        "not json",
        R"({"t":"joined","peer":"00000001","seen":"x"})",
        R"({"t":"join","peer":"0000001"})",
        R"({"t":"join","peer":"zzzzzzzz"})",
        R"({"t":"leave","peer":"000000001"})",
        R"({"t":"msg","data":{"k":"hello"}})",
        R"({"t":"msg","peer":"0000000g","data":{}})",
    };
    for (const auto& text : texts) {
        const auto out = frame(text);
        EXPECT_TRUE(out.frames.empty() && out.timers.empty() && out.events.empty()) << text;
    }
    // The unknown type carried a well-formed id for peer 1, which must not have put that peer in
    // the room.
    EXPECT_FALSE(core.joiner(peer(1)).has_value());
    // Compares the whole log, so the seven texts together may leave no more than this one line.
    EXPECT_EQ(log.lines(), (Lines{"DEBUG ignored an unknown service frame"}));
}

// A message that gives a key twice, at any depth, is no Signal even when the last of each key
// would make a good one: the joiner is kicked as for any message that is not one.
TEST_F(HostCoreTest, HelloThatRepeatsAKeyIsNoSignal) {
    // The repeats stand in front of the good members. A parser that keeps the last value of a key
    // would read the first case as a valid, correctly signed hello and drop Other unseen. The
    // second case hides its repeated key two levels down, inside a member the hello does not know.
    const std::string repeats[] = {R"("name":"Other",)", R"("x":{"y":[{"z":1,"z":2}]},)"};
    std::uint8_t n = 1;
    for (const auto& repeat : repeats) {
        join(peer(n));
        const auto hello = signal_to_value(book.make(laptop, now.unix_ms, {})).dump();
        // substr(1) drops the hello's opening brace, because the format string writes one before
        // the repeated member. The hello brings its own closing brace, and the last one in the
        // format closes the frame.
        const auto out = frame(fmt::format(R"({{"t":"msg","peer":"{}","data":{{{}{}}})", test::peer_text(peer(n)),
                                           repeat, hello.substr(1)));
        EXPECT_EQ(frames(out), (Lines{fmt::format("kick {}", test::peer_text(peer(n)))})) << repeat;
        EXPECT_TRUE(core.admissions().empty()) << repeat;
        ++n;
    }
    // The same device gets in with a clean hello afterwards, so the kicks above did not count
    // against its key.
    join(peer(n));
    EXPECT_EQ(frames(hello(peer(n), laptop)), (Lines{"admit 00000003", "welcome 00000003"}));
}

TEST_F(HostCoreTest, SecondAdmissionGetsTheNextPlaceholder) {
    join(peer(1));
    join(peer(2));
    hello(peer(1), laptop);
    // Both hellos come from the same laptop. A second one through another peer does not replace
    // the first admission, it gets an entry and an address of its own.
    const auto out = hello(peer(2), laptop);
    EXPECT_EQ(test::mux_lines(out.mux), (Lines{"add [100::2]:1 00000002"}));
}

TEST_F(HostCoreTest, UnknownDeviceGetsSignedRejectThenKick) {
    join(peer(2));
    const auto out = hello(peer(2), phone);
    EXPECT_EQ(frames(out), (Lines{"reject 00000002 not_paired", "kick 00000002"}));
    EXPECT_TRUE(core.admissions().empty());
    // The kick is a request to the service. The peer stays a known joiner until a leave frame
    // arrives, so it is false here and not empty.
    EXPECT_EQ(core.joiner(peer(2)), false);
}

// One hello the host must refuse, with the frames it answers with. The setup returns the hello
// without sending it, so the effects of the preparation stay out of the comparison.
struct Refusal {
    const char* what;
    // Prepares the room and gives the hello to send from peer 5.
    std::function<Hello(HostRoom&)> setup;
    Lines frames;
};

TEST(HostCoreRefusals, EveryRefusedHello) {
    // Changes the hello after the book has signed it, so the signature no longer fits. The cases
    // with a broken shape would therefore be kicked for their signature too, and they prove the
    // kick, not which check caused it.
    const auto plain = [](auto mutate) {
        return [mutate](HostRoom& t) {
            t.join(peer(5));
            auto hello = t.book.make(t.laptop, t.now.unix_ms, {});
            mutate(hello);
            return hello;
        };
    };
    // Two kinds of answer. A hello that is malformed, badly signed, stale or replayed gets a bare
    // kick, since nothing shows who sent it. One that passes those checks belongs to a known key,
    // so the device gets a reject with a reason before the kick. The reasons tell a missing proof,
    // a closed window, a wrong proof and a contested window apart.
    const Refusal cases[] = {
        {"version 2", plain([](Hello& h) { h.v = 2; }), {"kick 00000005"}},
        {"a 65-byte name", plain([](Hello& h) { h.name = std::string(65, 'n'); }), {"kick 00000005"}},
        {"an id of 63 digits", plain([](Hello& h) { h.id.pop_back(); }), {"kick 00000005"}},
        {"a nonce that is no hex", plain([](Hello& h) { h.nonce[0] = 'x'; }), {"kick 00000005"}},
        {"a proof of 62 digits", plain([](Hello& h) { h.pair = std::string(62, '0'); }), {"kick 00000005"}},
        {"a signature of 127 digits", plain([](Hello& h) { h.sig.pop_back(); }), {"kick 00000005"}},
        {"a bad signature", plain([](Hello& h) { h.sig[0] = h.sig[0] == '0' ? '1' : '0'; }), {"kick 00000005"}},
        {"a signed field changed", plain([](Hello& h) { h.name = "Other"; }), {"kick 00000005"}},
        {"resume added to a signed hello", plain([](Hello& h) { h.resume = true; }), {"kick 00000005"}},
        {"stale by 120,001 ms",
         [](HostRoom& t) {
             t.join(peer(5));
             return t.book.make(t.laptop, t.now.unix_ms, {.ts = t.now.unix_ms - 120'001});
         },
         {"kick 00000005"}},
        {"120,001 ms in the future",
         [](HostRoom& t) {
             t.join(peer(5));
             return t.book.make(t.laptop, t.now.unix_ms, {.ts = t.now.unix_ms + 120'001});
         },
         {"kick 00000005"}},
        {"a replayed nonce",
         [](HostRoom& t) {
             t.join(peer(4));
             t.join(peer(5));
             // The one hello is used twice. Peer 4 is welcomed with it, which stores its nonce,
             // and peer 5 then presents the same bytes.
             const auto hello = t.book.make(t.laptop, t.now.unix_ms, {});
             t.send(peer(4), hello);
             return hello;
         },
         {"kick 00000005"}},
        {"unpaired without a proof",
         [](HostRoom& t) {
             t.join(peer(5));
             return t.book.make(t.phone, t.now.unix_ms, {});
         },
         {"reject 00000005 not_paired", "kick 00000005"}},
        {"unpaired with a proof but no window",
         [](HostRoom& t) {
             t.join(peer(5));
             return t.book.make(t.phone, t.now.unix_ms, {.proof = PairingProof{}});
         },
         {"reject 00000005 pairing_closed", "kick 00000005"}},
        {"a wrong proof while the window is open",
         [](HostRoom& t) {
             t.open_window_for(t.phone);
             t.join(peer(5));
             return t.book.make(t.phone, t.now.unix_ms, {.proof = PairingProof{}});
         },
         {"reject 00000005 bad_pairing", "kick 00000005"}},
        {"a proof for another device",
         [](HostRoom& t) {
             // The proof is right for the tablet, but the phone sends it. As the proof covers the
             // client's id, it does not carry over to another device.
             const auto proof = t.open_window_for(t.tablet);
             t.join(peer(5));
             return t.book.make(t.phone, t.now.unix_ms, {.proof = proof});
         },
         {"reject 00000005 bad_pairing", "kick 00000005"}},
        {"a right proof after the window's deadline",
         [](HostRoom& t) {
             const auto proof = t.open_window_for(t.phone);
             // Moves the monotonic clock alone, so the hello stays fresh and the window is what
             // has run out. Its timer was not fired, which means the deadline is also checked when
             // a hello arrives.
             t.now.monotonic += 600s;
             t.join(peer(5));
             return t.book.make(t.phone, t.now.unix_ms, {.proof = proof});
         },
         {"reject 00000005 pairing_closed", "kick 00000005"}},
        {"a contested window",
         [](HostRoom& t) {
             auto link_out = HostEffects{};
             const auto link = t.core.open_pairing(t.now, link_out);
             const auto secret = test::secret_of_link(link);
             // The tablet claims the window with a right proof and waits for approval. The phone
             // then brings a proof that is just as right for the same link, so the host cannot
             // tell which device was meant and turns both away, the newcomer first.
             t.request_pairing(peer(4), t.tablet, pairing_proof(secret, t.host.device_id(), t.tablet.device_id()));
             t.join(peer(5));
             return t.book.make(t.phone, t.now.unix_ms,
                                {.proof = pairing_proof(secret, t.host.device_id(), t.phone.device_id())});
         },
         {"reject 00000005 pairing_contested", "kick 00000005", "reject 00000004 pairing_contested",
          "kick 00000004"}},
    };
    for (const auto& c : cases) {
        HostRoom t;
        const auto hello = c.setup(t);
        const auto out = t.send(peer(5), hello);
        EXPECT_EQ(t.frames(out), c.frames) << c.what;
        EXPECT_TRUE(out.mux.empty()) << c.what;
        EXPECT_EQ(t.core.joiner(peer(5)), false) << c.what;
    }
}

// With the two cases of 120,001 ms among the refusals this fixes the limit: 120,000 ms either way
// passes and one more does not.
TEST_F(HostCoreTest, ClockWindowIsInclusive) {
    join(peer(1));
    join(peer(2));
    EXPECT_EQ(frames(hello(peer(1), laptop, {.ts = now.unix_ms - 120'000})), (Lines{"admit 00000001", "welcome 00000001"}));
    EXPECT_EQ(frames(hello(peer(2), laptop, {.ts = now.unix_ms + 120'000})), (Lines{"admit 00000002", "welcome 00000002"}));
}

// The longest name that passes. The refusal table has the other side of the limit, 65 bytes.
TEST_F(HostCoreTest, NameOf64BytesPasses) {
    join(peer(1));
    EXPECT_EQ(frames(hello(peer(1), laptop, {.name = std::string(64, 'n')})), (Lines{"admit 00000001", "welcome 00000001"}));
}

TEST_F(HostCoreTest, ProblemsAreLoggedByName) {
    ::corvane::test::LogCapture log;
    join(peer(1));
    hello(peer(1), laptop, {.ts = now.unix_ms + 200'000});
    EXPECT_TRUE(log.has("DEBUG ignored a hello (Stale)"));
}

// None of these gets an answer or a log line. For an accepted joiner the core does not look at who
// signed a later hello, so even the unpaired phone gets no reject. The log holds just the line of
// the one welcome.
TEST_F(HostCoreTest, HellosThatAreIgnoredSilently) {
    ::corvane::test::LogCapture log;
    EXPECT_TRUE(frames(hello(peer(9), laptop)).empty()) << "never joined";
    join(peer(1));
    hello(peer(1), laptop);
    EXPECT_TRUE(frames(hello(peer(1), laptop)).empty()) << "already accepted";
    EXPECT_TRUE(frames(hello(peer(1), phone)).empty()) << "already accepted, even when unpaired";
    EXPECT_EQ(core.admissions().size(), 1u);
    EXPECT_TRUE(log.lines() == Lines{"INFO welcomed device 3d4017c3"});
}

TEST_F(HostCoreTest, ReplayedHelloFromTheAcceptedJoinerIsIgnoredSilently) {
    ::corvane::test::LogCapture log;
    join(peer(1));
    // The same signed bytes are sent three times, and the outcome depends on the sender. The
    // joiner that was already accepted is left alone, while another joiner with the same hello is
    // kicked and the replay is logged. Kicking the first would end a good admission over a
    // harmless repeat.
    const auto signed_hello = book.make(laptop, now.unix_ms, {});
    send(peer(1), signed_hello);
    EXPECT_TRUE(frames(send(peer(1), signed_hello)).empty());
    join(peer(2));
    EXPECT_EQ(frames(send(peer(2), signed_hello)), (Lines{"kick 00000002"}));
    EXPECT_TRUE(log.has("WARN ignored a replayed hello"));
}

TEST_F(HostCoreTest, ReplayCacheKeeps64NoncesPerDevice) {
    const auto first = book.make(laptop, now.unix_ms, {});
    const auto second = book.make(laptop, now.unix_ms, {});
    std::uint8_t next_peer = 1;
    // Each attempt needs a new peer, because a joiner that was accepted has its later hellos
    // ignored. Two frames mean admit and welcome, while a refused replay gives the single kick.
    const auto welcomed = [&](const Hello& h) {
        const auto p = peer(next_peer++);
        join(p);
        return frames(send(p, h)).size() == 2;
    };
    ASSERT_TRUE(welcomed(first));
    ASSERT_TRUE(welcomed(second));
    // Two hellos were accepted before, so this makes 65 in all, one more than the 64 that are
    // kept. The first nonce falls out and the second is now the oldest. The second has to be tried
    // before the first: welcoming the first stores it again, and that would push the second out.
    for (int i = 0; i < 63; ++i) ASSERT_TRUE(welcomed(book.make(laptop, now.unix_ms, {})));
    EXPECT_FALSE(welcomed(second)) << "the second nonce is still remembered";
    EXPECT_TRUE(welcomed(first)) << "the 65th accepted hello pushed out the oldest nonce";
}

TEST_F(HostCoreTest, RememberedNoncesExpire) {
    join(peer(1));
    const auto old = book.make(laptop, now.unix_ms, {});
    send(peer(1), old);
    // A hello may be stamped up to 120,000 ms ahead and stays fresh for 120,000 ms after its
    // stamp, so it can pass for at most 240,000 ms after it was first accepted. This step goes one
    // millisecond past that.
    now.unix_ms += 240'001;
    join(peer(2));
    // A replay after the nonce's expiry is stale anyway: the window of time stamps is narrower.
    EXPECT_EQ(frames(send(peer(2), old)), (Lines{"kick 00000002"}));
    // Peer 2 was kicked but has not left, so it can still be accepted when it sends a fresh hello.
    EXPECT_EQ(frames(hello(peer(2), laptop)), (Lines{"admit 00000002", "welcome 00000002"}));
}

// For a paired device the proof plays no part, so a wrong one does no harm although no window is
// open. The entry must not be marked as pairing, or the start of its session would depend on a
// window.
TEST_F(HostCoreTest, PairedDeviceWithAStrayProofIsWelcomedAsPaired) {
    join(peer(1));
    const auto out = hello(peer(1), laptop, {.proof = PairingProof{}});
    EXPECT_EQ(frames(out), (Lines{"admit 00000001", "welcome 00000001"}));
    EXPECT_FALSE(entry(0).pairing);
}

// A device that lost its place in the room returns through a new peer while its session lives on.
// The mux gets a new route for the old address and no second address, so the connection survives.
// The path task of the same placeholder is asked to send its candidates, because the new peer has
// not had them.
TEST_F(HostCoreTest, ResumeRenewsTheRouteOfTheLiveSession) {
    join(peer(1));
    hello(peer(1), laptop);
    start_session(1);
    leave(peer(1));
    EXPECT_EQ(entry(0).relay_peer, std::nullopt);

    ::corvane::test::LogCapture log;
    join(peer(2));
    const auto out = hello(peer(2), laptop, {.resume = true});
    EXPECT_EQ(frames(out), (Lines{"admit 00000002", "welcome 00000002"}));
    EXPECT_EQ(test::mux_lines(out.mux), (Lines{"route [100::1]:1 00000002"}));
    ASSERT_EQ(out.path.size(), 1u);
    EXPECT_EQ(out.path[0].placeholder, 1u);
    EXPECT_TRUE(std::holds_alternative<SendCandsRequest>(out.path[0].message));
    EXPECT_EQ(entry(0).relay_peer, peer(2));
    EXPECT_EQ(core.admissions().size(), 1u) << "no new entry";
    EXPECT_TRUE(log.has("INFO device 3d4017c3 rejoined its session"));
}

TEST_F(HostCoreTest, ResumeWithoutLiveSessionIsRejected) {
    // A resume needs a live session, so this answer is expected in two states: before the session
    // has started and after its connection has closed.
    const auto rejected = Lines{"reject 00000002 no_session", "kick 00000002"};
    join(peer(1));
    hello(peer(1), laptop);
    join(peer(2));
    EXPECT_EQ(frames(hello(peer(2), laptop, {.resume = true})), rejected) << "admitted, but no session yet";

    start_session(1);
    // session_closed marks the session as no longer live, and end_session is what removes the
    // entry. In between the entry must not be found by a resume.
    core.session_closed(1);
    join(peer(2));
    EXPECT_EQ(frames(hello(peer(2), laptop, {.resume = true})), rejected) << "its connection closed";

    join(peer(3));
    hello(peer(3), laptop);
    // The refused resumes made no entries, so the admission of peer 3 is the second one and has
    // placeholder 2.
    start_session(2);
    HostEffects out;
    // Taking the laptop off the list also closes its session. The answer then names the missing
    // pairing and not the missing session, so whether a device is paired is decided first.
    core.set_paired_devices({}, out);
    join(peer(2));
    EXPECT_EQ(frames(hello(peer(2), laptop, {.resume = true})), (Lines{"reject 00000002 not_paired", "kick 00000002"}))
        << "closed by the host itself, and no longer paired";
}

// A claim is exclusive: while one connection attempt holds the admission, a second gets nothing,
// and release_claim makes it free again. A start turns the claimed entry into a live session that
// is counted and can be found by device, and end_session removes the entry with its count.
TEST_F(HostCoreTest, ASessionStartsOnceItsAdmissionIsClaimed) {
    join(peer(1));
    hello(peer(1), laptop);
    EXPECT_FALSE(core.claim_admission(7)) << "no such admission";
    const auto claimed = core.claim_admission(1);
    ASSERT_TRUE(claimed);
    EXPECT_EQ(claimed->key, laptop.device_id());
    EXPECT_FALSE(core.claim_admission(1)) << "another attempt holds it";
    core.release_claim(1);
    EXPECT_TRUE(core.claim_admission(1)) << "free again";

    HostEffects out;
    EXPECT_EQ(core.start_session(1, out), SessionStart::Started);
    EXPECT_TRUE(out.closes.empty() && out.events.empty());
    EXPECT_TRUE(entry(0).live());
    EXPECT_EQ(core.link_status(now).sessions, 1u);
    EXPECT_EQ(core.find_live_session(laptop.device_id()), &entry(0));

    core.end_session(1);
    EXPECT_TRUE(core.admissions().empty());
    EXPECT_EQ(core.link_status(now).sessions, 0u);
}

// Both entries belong to the laptop. Starting the second closes the first with code 3, but the old
// entry stays until its end is reported. Lookups by device must already give the new one, while
// the count is 2 until end_session is called for the old.
TEST_F(HostCoreTest, ANewerSessionOfTheDeviceReplacesTheOlder) {
    join(peer(1));
    hello(peer(1), laptop);
    start_session(1);
    join(peer(2));
    hello(peer(2), laptop);
    const auto out = start_session(2);
    EXPECT_EQ(test::close_lines(out.closes), (Lines{"close [100::1]:1 3 replaced by a newer session"}));
    EXPECT_EQ(core.find_live_session(laptop.device_id()), &entry(1));
    EXPECT_EQ(core.link_status(now).sessions, 2u) << "counted until it ends";
}

// The count is that of the entries with a started session, so an end reported for an entry
// that never counted, or twice for one, leaves the other sessions counted.
TEST_F(HostCoreTest, TheSessionCountFollowsTheStartedEntries) {
    struct Case {
        const char* name;
        std::function<void(HostCore&)> after_replacement;
        std::uint32_t sessions;
    };
    // Each case starts with sessions 1 and 2 started, where 2 has replaced 1, and with entry 3
    // admitted but not started, so the count is 2. In the abandoned case abandon_session lowers it
    // to 1, and the end that follows must not lower it again. In the last case the third call
    // names an entry that is gone, and the count must stay at 0 instead of wrapping around.
    const Case cases[] = {
        {"the replaced session ends", [](HostCore& c) { c.end_session(1); }, 1},
        {"the replaced session's end is reported twice", [](HostCore& c) { c.end_session(1); c.end_session(1); }, 1},
        {"an unknown entry ends", [](HostCore& c) { c.end_session(99); }, 2},
        {"an entry without a session ends", [](HostCore& c) { c.end_session(3); }, 2},
        {"an abandoned start and its end", [](HostCore& c) { c.abandon_session(1); c.end_session(1); }, 1},
        {"both end", [](HostCore& c) { c.end_session(2); c.end_session(1); c.end_session(2); }, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HostRoom room(false);
        room.join(peer(1));
        room.hello(peer(1), laptop);
        room.start_session(1);
        room.join(peer(2));
        room.hello(peer(2), laptop);
        room.start_session(2);
        room.join(peer(3));
        room.hello(peer(3), laptop);
        ASSERT_EQ(room.core.admissions().size(), 3u);
        c.after_replacement(room.core);
        // The status is asked with the fixture's clock and not the room's. Both start at the same
        // value and nothing here moves them.
        EXPECT_EQ(room.core.link_status(now).sessions, c.sessions);
    }
}

TEST_F(HostCoreTest, APairingDeviceIsPairedWhenItsSessionStarts) {
    core.set_service_connected(true);
    const auto proof = open_window_for(phone);
    request_pairing(peer(3), phone, proof);
    // Approval admits the phone, but does not yet pair it. The device enters the paired table when
    // its session starts, so one that is approved and then fails to connect leaves no entry
    // behind.
    run([&](HostEffects& out) { core.approve_pairing(phone.device_id().text(), out); });
    const auto out = start_session(1);
    EXPECT_EQ(test::event_lines(out.events), (Lines{"paired " + id8(phone)}));
    EXPECT_EQ(std::get<host_event::Paired>(out.events[0]).name, "Phone");
    EXPECT_TRUE(core.paired().contains(phone.device_id()));
    // One window pairs one device. If it stayed open after the start, the same link could be used
    // again.
    EXPECT_FALSE(core.pairing_window().has_value()) << "the window is used up";
}

// Something that happens between an admission and its session and must stop the start, with the
// result and the close that the waiting connection gets.
struct RefusedStart {
    const char* what;
    // Prepares the core after the phone was admitted for pairing under placeholder 1.
    std::function<void(HostRoom&)> meanwhile;
    SessionStart start;
    Lines closes;
};

TEST(HostCoreSessionStart, RefusedStartsCloseTheConnection) {
    const RefusedStart cases[] = {
        {"the host stopped",
         [](HostRoom& t) {
             HostEffects ignored;
             t.core.shutdown(ignored);
         },
         SessionStart::Stopped, {"close [100::1]:1 4 host shut down"}},
        {"the window closed", [](HostRoom& t) { t.run([&](HostEffects& out) { t.core.close_pairing(t.now, out); }); },
         SessionStart::PairingClosed, {"close [100::1]:1 2 pairing closed"}},
        {"a new window", [](HostRoom& t) { t.run([&](HostEffects& out) { t.core.open_pairing(t.now, out); }); },
         SessionStart::PairingClosed, {"close [100::1]:1 2 pairing closed"}},
    };
    for (const auto& c : cases) {
        // With auto approval the phone is admitted by its hello alone, so the case begins with
        // placeholder 1 and no approval step.
        HostRoom t(true);
        t.request_pairing(peer(3), t.phone, t.open_window_for(t.phone));
        ASSERT_EQ(t.core.admissions().size(), 1u) << c.what;
        // A pairing admission depends on the window it came through. Opening a new window ends
        // that claim just as closing does, even though a window is open again when the session
        // starts.
        c.meanwhile(t);
        // The refusal does not just return a result, it also closes the connection that was taken,
        // with code 4 for a stopped host and 2 for a closed window. The entry stays without a
        // session and is not counted.
        const auto out = t.start_session(1, c.start);
        EXPECT_EQ(test::close_lines(out.closes), c.closes) << c.what;
        EXPECT_TRUE(out.events.empty()) << c.what;
        EXPECT_EQ(t.core.link_status(t.now).sessions, 0u) << c.what;
        EXPECT_FALSE(t.entry(0).session) << c.what;
    }
}

TEST_F(HostCoreTest, APairedDeviceRemovedMeanwhileIsNotStarted) {
    join(peer(1));
    hello(peer(1), laptop);
    HostEffects out;
    core.set_paired_devices({}, out);
    // There is no started session to close yet, so the change of the table leaves no trace here.
    // The check is made up for at the start, which looks at the table again.
    EXPECT_TRUE(out.closes.empty()) << "no session yet";
    EXPECT_EQ(test::close_lines(start_session(1, SessionStart::NotPaired).closes),
              (Lines{"close [100::1]:1 2 not paired"}));
    // Undoes the claim after the refused start. The entry outlives the failure as long as its peer
    // is in the room, and the leave below removes it, since no connection holds it any more.
    core.fail_session(1, out);
    EXPECT_FALSE(entry(0).established) << "still in the room: it may dial again";
    leave(peer(1));
    EXPECT_TRUE(core.admissions().empty());
}

TEST_F(HostCoreTest, PairingRequestWithTheRightCode) {
    const auto proof = open_window_for(phone);
    join(peer(3));
    ::corvane::test::LogCapture log;
    // The name comes with spaces and U+200E, an invisible direction mark, and has to be shown as
    // plain Phone. The request event also carries a number of six digits for the person who
    // decides.
    const auto out = hello(peer(3), phone, {.proof = proof, .name = " Phone\u200e "});
    EXPECT_TRUE(out.frames.empty()) << "the device waits for a person";
    EXPECT_EQ(test::event_lines(out.events), (Lines{"request 03a107bf Phone 740396"}));
    const auto& request = std::get<host_event::PairingRequest>(out.events[0]);
    EXPECT_EQ(request.device_id, test::kKeyC);
    ASSERT_EQ(out.timers.size(), 1u);
    // The person has 60 s to answer. This timer takes over from the joiner's 5 s, which is why
    // that one does nothing when it is fired below.
    EXPECT_EQ(out.timers[0].delay, 60s);
    EXPECT_TRUE(log.has("INFO device 03a107bf asks to pair: waiting for approval"));
    EXPECT_EQ(core.pairing_window()->claimed_by, phone.device_id());

    EXPECT_TRUE(fire(JoinerTimer{peer(3)}).frames.empty()) << "a joiner waiting for an answer is not kicked";
    // A repeated hello from the joiner that is already waiting must not start a second request or
    // restart its time.
    EXPECT_TRUE(frames(hello(peer(3), phone, {.proof = proof})).empty()) << "the asking joiner is ignored meanwhile";
}

TEST_F(HostCoreTest, ApprovedRequestIsAdmittedForPairing) {
    request_pairing(peer(3), phone, open_window_for(phone));
    ::corvane::test::LogCapture log;
    // The phone is named by the full text of its id, as the request event gave it. The window
    // keeps its claim after the approval, because the start of the session checks it, and just the
    // pending request is cleared.
    const auto out = run([&](HostEffects& o) { core.approve_pairing(test::kKeyC, o); });
    EXPECT_EQ(frames(out), (Lines{"admit 00000003", "welcome 00000003"}));
    EXPECT_TRUE(out.events.empty()) << "no event and no status";
    ASSERT_EQ(core.admissions().size(), 1u);
    EXPECT_TRUE(entry(0).pairing);
    EXPECT_EQ(entry(0).name, "Phone");
    EXPECT_TRUE(log.has("INFO pairing with 03a107bf approved"));
    EXPECT_TRUE(log.has("INFO welcomed device 03a107bf (pairing)"));
    EXPECT_TRUE(core.pairing_window().has_value()) << "the window stays open and claimed";
    EXPECT_FALSE(core.pairing_window()->pending.has_value());
}

TEST_F(HostCoreTest, ApprovalIgnoresBadAndForeignIds) {
    request_pairing(peer(3), phone, open_window_for(phone));
    // A text that is no id, the id of another device, and the right id without its first digit.
    // None may approve or deny the waiting request. A denial that matched would also close the
    // window, so the pending request at the end covers both calls.
    for (const std::string& id : {std::string("xyz"), std::string(test::kKeyB), std::string(test::kKeyC).substr(1)}) {
        EXPECT_TRUE(run([&](HostEffects& o) { core.approve_pairing(id, o); }).frames.empty());
        EXPECT_TRUE(run([&](HostEffects& o) { core.deny_pairing(id, now, o); }).frames.empty());
    }
    EXPECT_TRUE(core.pairing_window()->pending.has_value());
}

TEST_F(HostCoreTest, ApprovalAfterTheJoinerLeftDoesNothing) {
    request_pairing(peer(3), phone, open_window_for(phone));
    // Leaving withdraws the request, and the event lets the question disappear from the screen. An
    // approval given just afterwards finds nothing pending and must not admit a peer that is no
    // longer there.
    const auto left = leave(peer(3));
    EXPECT_EQ(test::event_lines(left.events), (Lines{"gone 03a107bf"}));
    EXPECT_TRUE(left.frames.empty()) << "no reject to a joiner that left";
    EXPECT_TRUE(run([&](HostEffects& o) { core.approve_pairing(test::kKeyC, o); }).frames.empty());
    EXPECT_TRUE(core.admissions().empty());
}

TEST_F(HostCoreTest, DeniedRequestClosesTheWindow) {
    request_pairing(peer(3), phone, open_window_for(phone));
    std::string upper(test::kKeyC);
    // The cast to unsigned char is needed because toupper is undefined for negative values. The
    // upper-case text shows that ids are compared as bytes and not as text.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const auto out = run([&](HostEffects& o) { core.deny_pairing(upper, now, o); });
    // A denial ends the whole window and not just this request, so the status changes as well.
    // After a time-out or a leave the window stays open.
    EXPECT_EQ(frames(out), (Lines{"reject 00000003 pairing_denied", "kick 00000003"}));
    EXPECT_EQ(test::event_lines(out.events),
              (Lines{"gone 03a107bf", "status error=- connected=false pairing=false sessions=0"}));
    EXPECT_FALSE(core.pairing_window().has_value());
}

TEST_F(HostCoreTest, ApprovalTimeOut) {
    request_pairing(peer(3), phone, open_window_for(phone));
    const auto nonce = core.pairing_window()->pending->nonce;
    ::corvane::test::LogCapture log;
    // The timer carries the nonce of its request and is obeyed while that request is pending.
    // Nobody refused the device, so the window survives and it may ask again.
    const auto out = fire(ApprovalTimer{nonce});
    EXPECT_EQ(frames(out), (Lines{"reject 00000003 pairing_timeout", "kick 00000003"}));
    EXPECT_EQ(test::event_lines(out.events), (Lines{"gone 03a107bf"}));
    EXPECT_TRUE(log.has("INFO pairing request timed out"));
    ASSERT_TRUE(core.pairing_window().has_value()) << "the window stays open";
    EXPECT_FALSE(core.pairing_window()->pending.has_value());
}

TEST_F(HostCoreTest, ApprovalTimerOfAnAnsweredRequestTouchesNothing) {
    const auto proof = open_window_for(phone);
    request_pairing(peer(3), phone, proof);
    const auto first_nonce = core.pairing_window()->pending->nonce;
    run([&](HostEffects& o) { core.approve_pairing(test::kKeyC, o); });
    // The same device asks again through another joiner: a new request with a new nonce.
    request_pairing(peer(4), phone, proof);
    ASSERT_TRUE(core.pairing_window()->pending.has_value());
    // The first timer comes back while a newer request of the same device is waiting. Its nonce no
    // longer matches, so it must not end the new request before its own 60 s are over. Comparing
    // the device alone would not tell the two apart.
    const auto out = fire(ApprovalTimer{first_nonce});
    EXPECT_TRUE(out.frames.empty());
    EXPECT_TRUE(core.pairing_window()->pending.has_value());
}

TEST_F(HostCoreTest, WindowTimeOut) {
    HostEffects opened;
    core.open_pairing(now, opened);
    EXPECT_EQ(test::event_lines(opened.events), (Lines{"status error=- connected=false pairing=true sessions=0"}));
    ASSERT_EQ(opened.timers.size(), 1u);
    EXPECT_EQ(opened.timers[0].delay, 600s);
    EXPECT_TRUE(core.link_status(now).pairing_open);
    // The window opened at 1000 s, so its deadline is 1600 s. One nanosecond earlier it is open,
    // and at the deadline itself it is closed. The status follows the clock without waiting for
    // the timer, and the timer is what removes the window and publishes the change.
    now.monotonic += 600s - 1ns;
    EXPECT_TRUE(core.link_status(now).pairing_open);
    now.monotonic += 1ns;
    EXPECT_FALSE(core.link_status(now).pairing_open) << "closed from the deadline on";
    const auto out = fire(opened.timers[0].timer);
    EXPECT_EQ(test::event_lines(out.events), (Lines{"status error=- connected=false pairing=false sessions=0"}));
    EXPECT_FALSE(core.pairing_window().has_value());
}

// At the deadline the window closes to new devices and the status says so, but a request made in
// time keeps its own 60 s. The window object therefore has to outlive its deadline, as the
// approval still needs it.
TEST_F(HostCoreTest, WindowWithAPendingRequestOutlivesItsDeadline) {
    HostEffects opened;
    const auto link = core.open_pairing(now, opened);
    request_pairing(peer(3), phone, pairing_proof(test::secret_of_link(link), host.device_id(), phone.device_id()));
    now.monotonic += 600s;
    const auto out = fire(opened.timers[0].timer);
    EXPECT_EQ(test::event_lines(out.events), (Lines{"status error=- connected=false pairing=false sessions=0"}));
    ASSERT_TRUE(core.pairing_window().has_value());
    EXPECT_EQ(frames(run([&](HostEffects& o) { core.approve_pairing(test::kKeyC, o); })),
              (Lines{"admit 00000003", "welcome 00000003"}));
}

TEST_F(HostCoreTest, DeadlineOfAReplacedWindowLeavesTheNewOneAlone) {
    HostEffects first;
    core.open_pairing(now, first);
    HostEffects second;
    core.open_pairing(now, second);
    // The timer belongs to the first window and names it, so it must not close the second. Timers
    // are not cancelled when a window is replaced, they become harmless instead.
    fire(first.timers[0].timer);
    EXPECT_TRUE(core.pairing_window().has_value());
}

TEST_F(HostCoreTest, ReopeningEndsThePendingRequest) {
    HostEffects opened;
    const auto first = core.open_pairing(now, opened);
    request_pairing(peer(3), phone, pairing_proof(test::secret_of_link(first), host.device_id(), phone.device_id()));
    HostEffects out;
    // A new window replaces the old one together with its request and its claim, and it has a new
    // secret, so the old link stops working. There was a window before and there is one after, so
    // no status event is due.
    const auto second = core.open_pairing(now, out);
    EXPECT_EQ(frames(out), (Lines{"reject 00000003 pairing_closed", "kick 00000003"}));
    EXPECT_EQ(test::event_lines(out.events), (Lines{"gone 03a107bf"})) << "pairing_open did not change";
    EXPECT_NE(test::secret_of_link(first), test::secret_of_link(second));
    EXPECT_FALSE(core.pairing_window()->claimed_by.has_value());
}

TEST_F(HostCoreTest, ClosingEndsThePendingRequest) {
    request_pairing(peer(3), phone, open_window_for(phone));
    // The waiting device is told pairing_closed, unlike pairing_denied after a refusal by the
    // person. Here the status does change, since no window follows.
    const auto out = run([&](HostEffects& o) { core.close_pairing(now, o); });
    EXPECT_EQ(frames(out), (Lines{"reject 00000003 pairing_closed", "kick 00000003"}));
    EXPECT_EQ(test::event_lines(out.events),
              (Lines{"gone 03a107bf", "status error=- connected=false pairing=false sessions=0"}));
    EXPECT_FALSE(core.pairing_window().has_value());
}

// A device that reconnects and asks again takes over its own claim, and this is not a contest. The
// old joiner is turned away, and the gone event comes before the new request, so a listener does
// not remove the new one by mistake.
TEST_F(HostCoreTest, NewerHelloOfTheSameDeviceReplacesItsRequest) {
    const auto proof = open_window_for(phone);
    request_pairing(peer(3), phone, proof);
    join(peer(4));
    const auto out = hello(peer(4), phone, {.proof = proof, .name = "Phone"});
    EXPECT_EQ(frames(out), (Lines{"reject 00000003 pairing_closed", "kick 00000003"}));
    EXPECT_EQ(test::event_lines(out.events), (Lines{"gone 03a107bf", "request 03a107bf Phone 740396"}));
    EXPECT_EQ(core.pairing_window()->pending->peer, peer(4));
}

TEST_F(HostCoreTest, ContestedWindowIsCancelled) {
    HostEffects opened;
    const auto link = core.open_pairing(now, opened);
    const auto secret = test::secret_of_link(link);
    request_pairing(peer(3), phone, pairing_proof(secret, host.device_id(), phone.device_id()));
    join(peer(4));
    ::corvane::test::LogCapture log;
    // A second device with a right proof means the link is known to more than one. The whole
    // window is cancelled, because approving either could pair the wrong one. There is one gone
    // event, for the phone, as the tablet never became a request. The host's person learns of the
    // end through the status event.
    const auto out = hello(peer(4), tablet, {.proof = pairing_proof(secret, host.device_id(), tablet.device_id())});
    EXPECT_EQ(frames(out), (Lines{"reject 00000004 pairing_contested", "kick 00000004",
                                  "reject 00000003 pairing_contested", "kick 00000003"}));
    EXPECT_EQ(test::event_lines(out.events),
              (Lines{"gone 03a107bf", "status error=- connected=false pairing=false sessions=0"}));
    EXPECT_FALSE(core.pairing_window().has_value());
    EXPECT_TRUE(log.has(fmt::format(
        "WARN device {} presented a pairing link another device had claimed: pairing cancelled", id8(tablet))));
    EXPECT_TRUE(log.has(fmt::format("INFO rejected device {} (pairing_contested)", id8(tablet))));
}

// Once the phone was approved nothing is pending, so a second proof cannot mislead the person any
// more. The tablet is turned away without cancelling the window, which the phone's session still
// needs in order to start.
TEST_F(HostCoreTest, ProofAfterTheClaimantWasAdmittedIsClosedAndTheWindowStays) {
    HostEffects opened;
    const auto link = core.open_pairing(now, opened);
    const auto secret = test::secret_of_link(link);
    request_pairing(peer(3), phone, pairing_proof(secret, host.device_id(), phone.device_id()));
    run([&](HostEffects& o) { core.approve_pairing(test::kKeyC, o); });
    join(peer(4));
    const auto out = hello(peer(4), tablet, {.proof = pairing_proof(secret, host.device_id(), tablet.device_id())});
    EXPECT_EQ(frames(out), (Lines{"reject 00000004 pairing_closed", "kick 00000004"}));
    EXPECT_TRUE(out.events.empty());
    EXPECT_TRUE(core.pairing_window().has_value());
}

// Auto approval is part of the settings the core is built with, so it takes a fixture of its own
// and cannot be switched on inside a test.
class HostCoreAutoApprovingTest : public HostCoreTest {
protected:
    HostCoreAutoApprovingTest() : HostCoreTest(true) {}
};

TEST_F(HostCoreAutoApprovingTest, ValidPairingHelloIsWelcomedAtOnce) {
    const auto proof = open_window_for(phone);
    join(peer(3));
    ::corvane::test::LogCapture log;
    const auto out = hello(peer(3), phone, {.proof = proof});
    EXPECT_EQ(frames(out), (Lines{"admit 00000003", "welcome 00000003"}));
    EXPECT_TRUE(out.events.empty()) << "no PairingRequest";
    EXPECT_TRUE(log.has("INFO welcomed device 03a107bf (pairing)"));
    EXPECT_TRUE(entry(0).pairing);
}

// The timer is fired for three joiners: one still silent, one accepted and one that left. It acts
// on the first alone. Timers are not withdrawn when their reason is gone, so each has to check the
// present state when it fires.
TEST_F(HostCoreTest, JoinerTimeOut) {
    join(peer(1));
    join(peer(2));
    join(peer(3));
    hello(peer(2), laptop);
    leave(peer(3));
    ::corvane::test::LogCapture log;
    EXPECT_EQ(frames(fire(JoinerTimer{peer(1)})), (Lines{"kick 00000001"}));
    EXPECT_TRUE(log.has("DEBUG kicked a joiner without an accepted hello"));
    EXPECT_TRUE(fire(JoinerTimer{peer(2)}).frames.empty()) << "accepted within 5 s";
    EXPECT_TRUE(fire(JoinerTimer{peer(3)}).frames.empty()) << "left within 5 s";
    EXPECT_EQ(core.joiner(peer(1)), false) << "a kicked joiner stays until the service says it left";
}

TEST_F(HostCoreTest, AdmissionTimeOut) {
    join(peer(1));
    join(peer(2));
    const auto first = hello(peer(1), laptop);
    const auto second = hello(peer(2), laptop);
    // The claim stops the 30 s limit for the second admission, since a connection attempt now
    // holds it. The first stays unclaimed, so its timer removes the entry and its address.
    ASSERT_TRUE(core.claim_admission(2));

    // Firing this timer again below must be harmless: its entry is gone, and the timer must not
    // remove the remaining one in its place.
    const auto out = fire(first.timers[0].timer);
    EXPECT_EQ(test::mux_lines(out.mux), (Lines{"remove [100::1]:1"}));
    ASSERT_EQ(core.admissions().size(), 1u);
    EXPECT_TRUE(fire(second.timers[0].timer).mux.empty()) << "a connection was taken for it";
    EXPECT_TRUE(fire(first.timers[0].timer).mux.empty()) << "already gone";
    EXPECT_EQ(core.admissions().size(), 1u);
}

TEST_F(HostCoreTest, LeaveReleasesTheJoinersEntries) {
    join(peer(1));
    join(peer(2));
    hello(peer(1), laptop);
    hello(peer(2), laptop);
    join(peer(3));
    send(peer(3), book.make(laptop, now.unix_ms, {}));
    // Makes entry 2 established, while entries 1 and 3 are still waiting for a connection. The
    // leave treats the two kinds differently.
    ASSERT_TRUE(core.claim_admission(2));
    // Entry 2 and 3 would both be relayed by peer 2 after a resume; keep it simple: peer 2 leaves.
    const auto out = leave(peer(2));
    EXPECT_EQ(test::mux_lines(out.mux), (Lines{"route [100::2]:1 -"}));
    EXPECT_EQ(core.admissions().size(), 3u) << "an established entry stays without its route";
    EXPECT_EQ(core.admission(2)->relay_peer, std::nullopt);

    const auto out1 = leave(peer(1));
    // For an entry without a connection the route is cleared first and the address removed after
    // it. The peer was its one way in, so there is nothing to wait for. An established entry may
    // also run over a direct path and loses just its route.
    EXPECT_EQ(test::mux_lines(out1.mux), (Lines{"route [100::1]:1 -", "remove [100::1]:1"}));
    EXPECT_EQ(core.admissions().size(), 2u);
    EXPECT_FALSE(core.joiner(peer(1)).has_value());
}

TEST_F(HostCoreTest, CandsGoToTheDevicesPathTask) {
    join(peer(1));
    hello(peer(1), laptop);
    const Cands cands{3, {"192.0.2.1:5000"}, std::string(64, '0')};
    // The message names no session. The core finds the admission through the sending peer and
    // passes the candidates to that placeholder's path task, with no answer to the service.
    const auto out = message(peer(1), signal_to_value(cands));
    ASSERT_EQ(out.path.size(), 1u);
    EXPECT_EQ(out.path[0].placeholder, 1u);
    EXPECT_EQ(std::get<Cands>(std::get<Signal>(out.path[0].message)), cands);
    EXPECT_TRUE(out.frames.empty());

    join(peer(2));
    // Peer 2 joined but sent no accepted hello, so there is no admission to give them to. Anything
    // but a hello from such a joiner gets it kicked.
    const auto stray = message(peer(2), signal_to_value(cands));
    EXPECT_TRUE(stray.path.empty());
    EXPECT_EQ(frames(stray), (Lines{"kick 00000002"}));
}

TEST_F(HostCoreTest, UnwantedMessagesGetTheSenderKicked) {
    join(peer(1));
    // An empty object, a bare string, a well-formed welcome and reject, which are signals a host
    // sends and does not take, and a kind that differs from hello by its capital letter.
    const nlohmann::json cases[] = {
        nlohmann::json::object(),
        nlohmann::json("hello"),
        signal_to_value(sign_welcome(phone, host.device_id(), "Fake", Nonce{})),
        signal_to_value(sign_reject(phone, host.device_id(), "no", Nonce{})),
        nlohmann::json{{"k", "Hello"}},
    };
    for (const auto& data : cases) {
        // The same joiner is kicked each time, because it stays in the room's list until the
        // service reports that it left.
        EXPECT_EQ(frames(message(peer(1), data)), (Lines{"kick 00000001"})) << data.dump();
    }
}

TEST_F(HostCoreTest, ForgetRoom) {
    core.set_service_connected(true);
    const auto proof = open_window_for(phone);
    request_pairing(peer(3), phone, proof);
    join(peer(1));
    join(peer(2));
    hello(peer(1), laptop);
    hello(peer(2), laptop);
    // Leaves one admission without a connection and one with, to show that losing the room treats
    // them as a leave of each peer would: entry 1 is removed and entry 2 keeps its session without
    // a route.
    ASSERT_TRUE(core.claim_admission(2));

    HostEffects out;
    // Runs when the connection to the service is lost. Joiners and the pending request go, because
    // their peer ids mean nothing in a new room. The window stays, so a link that was already
    // handed out still works after a reconnect. The core also marks the service as disconnected by
    // itself.
    core.forget_room(out);
    EXPECT_TRUE(out.frames.empty()) << "the room is gone: nothing to send";
    EXPECT_EQ(test::event_lines(out.events), (Lines{"gone 03a107bf"}));
    EXPECT_EQ(test::mux_lines(out.mux), (Lines{"route [100::1]:1 -", "remove [100::1]:1", "route [100::2]:1 -"}));
    EXPECT_EQ(core.admissions().size(), 1u);
    EXPECT_FALSE(core.joiner(peer(3)).has_value());
    EXPECT_TRUE(core.pairing_window().has_value()) << "the window stays open";
    EXPECT_FALSE(core.link_status(now).service_connected);
}

TEST_F(HostCoreTest, NoLongerPairedSessionsAreClosedWithCode2) {
    join(peer(1));
    hello(peer(1), laptop);
    start_session(1);
    HostEffects out;
    // Sets a new table with the same device in it. The sessions are compared by id with the new
    // table, so replacing the table is no reason to close one. The effects are shared with the
    // next call, and the single close line therefore has to come from the empty table.
    core.set_paired_devices(load_paired_devices({{std::string(test::kKeyB), "Laptop"}}), out);
    EXPECT_TRUE(out.closes.empty()) << "still paired";
    core.set_paired_devices({}, out);
    EXPECT_EQ(test::close_lines(out.closes), (Lines{"close [100::1]:1 2 no longer paired"}));
    join(peer(2));
    EXPECT_EQ(frames(hello(peer(2), laptop)), (Lines{"reject 00000002 not_paired", "kick 00000002"}));
}

TEST_F(HostCoreTest, ShutdownClosesSessionsOnceAndIgnoresLaterHellos) {
    join(peer(1));
    hello(peer(1), laptop);
    start_session(1);
    request_pairing(peer(3), phone, open_window_for(phone));

    HostEffects out;
    EXPECT_TRUE(core.shutdown(out));
    // Both calls write to the same effects, so the one close line below shows that the second call
    // added nothing. The result tells the caller whether this call did the stopping.
    EXPECT_FALSE(core.shutdown(out));
    EXPECT_EQ(test::close_lines(out.closes), (Lines{"close [100::1]:1 4 host shut down"}));
    EXPECT_FALSE(core.pairing_window().has_value());
    EXPECT_TRUE(core.stopped());

    join(peer(2));
    // After the stop neither a welcome nor a reject is sent, so the paired laptop and the unpaired
    // phone are met with the same silence.
    EXPECT_TRUE(frames(hello(peer(2), laptop)).empty());
    EXPECT_TRUE(frames(hello(peer(2), phone)).empty());
}

TEST_F(HostCoreTest, StatusIsPublishedWhenItChanges) {
    HostEffects out;
    // Five calls give four events, since a status equal to the last published one is left out and
    // the second call repeats the first. Setters do not publish, so clearing the error, connecting
    // and starting a session reach the listener as one change. Ending the session twice must still
    // give 0.
    core.publish_status(now, out);
    core.publish_status(now, out);
    core.set_service_error("forbidden");
    core.publish_status(now, out);
    core.set_service_error(std::nullopt);
    core.set_service_connected(true);
    join(peer(1));
    hello(peer(1), laptop);
    start_session(1);
    core.publish_status(now, out);
    core.end_session(1);
    core.end_session(1);
    core.publish_status(now, out);
    EXPECT_EQ(test::event_lines(out.events), (Lines{
                                                 "status error=- connected=false pairing=false sessions=0",
                                                 "status error=forbidden connected=false pairing=false sessions=0",
                                                 "status error=- connected=true pairing=false sessions=1",
                                                 "status error=- connected=true pairing=false sessions=0",
                                             }));
}

TEST(HostCorePairedDevices, MalformedIdsAreSkipped) {
    ::corvane::test::LogCapture log;
    // The third id is kKeyB in upper case. Both texts parse to the same device, so the table has
    // one entry, and the later name wins without a warning. The malformed id is skipped with a
    // warning that does not hold up the entries behind it.
    const auto table = load_paired_devices({
        {"not an id", "Broken"},
        {std::string(test::kKeyB), "Old name"},
        {"3D4017C3E843895A92B70AA74D1B7EBC9C982CCF2EC4968CC0CD55F12AF4660C", "New name"},
    });
    ASSERT_EQ(table.size(), 1u);
    EXPECT_EQ(table.begin()->second, "New name");
    EXPECT_EQ(log.lines(), (Lines{"WARN ignored a paired device with a malformed id"}));
}

}  // namespace
}  // namespace corvane::link
