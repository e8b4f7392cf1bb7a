/*
 * Checks how the cause of a closed connection becomes a one-word reason, which of those causes
 * also leave a log line, and which texts the path kinds have. end_reason_word does both jobs in
 * one call, so the log test calls it for its side effect alone. The path kinds have two separate
 * texts, the enumerator's name for debugging and a friendlier one for display.
 */
#include <gtest/gtest.h>

#include "common/end_reason.hpp"
#include "support/log_capture.hpp"
#include "corvane/link/path_kind.hpp"

namespace corvane::link {
namespace {

using Kind = CloseCause::Kind;

TEST(EndReason, WordsOfEveryWayAConnectionEnds) {
    struct Case {
        CloseCause cause;
        const char* word;
    };
    // The code counts only when the peer's application closed: 3 from the peer is "replaced", but
    // the same 3 sent locally is just "closed". Peer codes 1 and 7 both fall back to "error".
    const Case cases[] = {
        {{Kind::PeerApplication, 0, "closed"}, "closed_by_peer"},
        {{Kind::PeerApplication, 1, "no keys"}, "error"},
        {{Kind::PeerApplication, 2, "not paired"}, "not_paired"},
        {{Kind::PeerApplication, 3, "replaced by a newer session"}, "replaced"},
        {{Kind::PeerApplication, 4, "host shut down"}, "host_shutdown"},
        {{Kind::PeerApplication, 7, ""}, "error"},
        {{Kind::IdleTimeout, 0, ""}, "timed_out"},
        {{Kind::StatelessReset, 0, ""}, "timed_out"},
        {{Kind::LocalApplication, 3, "replaced by a newer session"}, "closed"},
        {{Kind::LocalTransport, 0x12a, "unexpected device id"}, "error"},
        {{Kind::PeerTransport, 0x0a, ""}, "error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.word);
        EXPECT_EQ(end_reason_word(c.cause), c.word);
    }
}

TEST(EndReason, UnusualEndsAreLogged) {
    ::corvane::test::LogCapture capture;
    // An ordinary end, here a replaced session and then an idle timeout, must log nothing.
    end_reason_word({Kind::PeerApplication, 3, "replaced"});
    end_reason_word({Kind::IdleTimeout, 0, ""});
    EXPECT_TRUE(capture.events().empty());
    end_reason_word({Kind::PeerTransport, 0x12a, ""});
    // Stops the test here if nothing was logged, because the next line indexes the first event.
    ASSERT_EQ(capture.events().size(), 1u);
    const auto line = capture.events()[0];
    EXPECT_EQ(line.level, log::Level::Info);
    EXPECT_EQ(line.target, "vererav::session");
    EXPECT_TRUE(line.message.starts_with("session ended: aborted by the peer: ")) << line.message;
}

TEST(EndReasonPathKind, DebugTextIsTheVariantName) {
    EXPECT_EQ(debug_text(PathKind::Relay), "Relay");
    EXPECT_EQ(debug_text(PathKind::DirectLocal), "DirectLocal");
    EXPECT_EQ(debug_text(PathKind::DirectIpv6), "DirectIpv6");
    EXPECT_EQ(debug_text(PathKind::DirectInternet), "DirectInternet");
    EXPECT_EQ(debug_text(PathKind::Loopback), "Loopback");
    // Pins the numeric value too, so reordering the enumerators fails here.
    EXPECT_EQ(static_cast<int>(PathKind::Loopback), 4);
}

TEST(PathKind, DisplayTextIsWhatPeopleRead) {
    EXPECT_EQ(display_text(PathKind::Relay), "relay");
    EXPECT_EQ(display_text(PathKind::DirectLocal), "direct (LAN)");
    EXPECT_EQ(display_text(PathKind::DirectIpv6), "direct (IPv6)");
    EXPECT_EQ(display_text(PathKind::DirectInternet), "direct (internet)");
    EXPECT_EQ(display_text(PathKind::Loopback), "loopback");
}

}  // namespace
}  // namespace corvane::link
