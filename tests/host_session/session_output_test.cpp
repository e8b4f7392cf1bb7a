// The session's small shared operations: the outgoing queue, keyframes, stamps, and the checks
// behind the HDR and microphone offers.

#include <gtest/gtest.h>

#include "corvane/base/runtime.hpp"
#include "corvane/protocol/control_codec.hpp"
#include "session/session_output.hpp"
#include "session_fakes.hpp"
#include "support/synthetic_desktop.hpp"

namespace corvane::host {
namespace {

using testing::SessionWorld;

// Nothing is asserted, so the test passes as long as neither call throws or crashes. The inner
// block moves the receiving end of the control queue into a local that dies at its closing brace,
// so both calls below find nobody to take their items.
TEST(SessionOutput, QueuingAfterTheWriterEndedReturnsQuietly) {
    Runtime runtime{{.name = "test-output", .workers = 1}};
    SessionWorld world;
    NewHostSession made = world.record(runtime);
    { auto gone = std::move(made.queues.control); }
    queue_control_message(*made.session, protocol::Keyframe{});
    send_bye_and_close(*made.session, "the host is shutting down");
}

// Both items travel through the same queue, so the order of the two try_recv calls is the order in
// which they were queued. Were the marker first, std::get would throw std::bad_variant_access
// instead of reading the Bye.
TEST(SessionOutput, ByeGoesBeforeTheCloseMarker) {
    Runtime runtime{{.name = "test-output", .workers = 1}};
    SessionWorld world;
    NewHostSession made = world.record(runtime);
    send_bye_and_close(*made.session, "disconnected at the host");
    auto bye = made.queues.control.try_recv();
    ASSERT_TRUE(bye);
    const auto& message = std::get<ControlQueueItem::Message>(bye->item);
    EXPECT_EQ(message.kind, protocol::ControlKind::Bye);
    // The queue holds encoded bytes, so they are decoded again to show that the reason text
    // survives the encoding and not only the kind beside it.
    const auto decoded = protocol::decode_control(message.bytes);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(std::get<protocol::Bye>(*decoded).reason, "disconnected at the host");
    auto close = made.queues.control.try_recv();
    ASSERT_TRUE(close);
    EXPECT_TRUE(std::holds_alternative<ControlQueueItem::Close>(close->item));
}

TEST(SessionOutput, AKeyframeWithoutAStreamOnlyRaisesTheFlag) {
    Runtime runtime{{.name = "test-output", .workers = 1}};
    SessionWorld world;
    NewHostSession made = world.record(runtime);
    // A new session starts with this flag already raised. Without lowering it first, the check
    // would pass even if request_keyframe did nothing.
    made.session->keyframe_wanted->store(false);
    request_keyframe(*made.session);
    EXPECT_TRUE(made.session->keyframe_wanted->load());
}

TEST(SessionOutput, StampsMoveTheirOwnInstants) {
    Runtime runtime{{.name = "test-output", .workers = 1}};
    SessionWorld world;
    NewHostSession made = world.record(runtime);
    HostSession& session = *made.session;
    // A default time_point stands for "not stamped", so any reading of the clock differs from it.
    // The instant set when the session was made might be too close to the new stamp to tell apart.
    session.last_input.value = Clock::time_point{};
    stamp_input(session);
    EXPECT_NE(session.last_input.value, Clock::time_point{});
    EXPECT_FALSE(session.last_key_or_click.value);
    // Put back so that the second stamp has to move last_input by itself. stamp_key_or_click moves
    // both instants, while stamp_input leaves the key-or-click one empty.
    session.last_input.value = Clock::time_point{};
    stamp_key_or_click(session);
    EXPECT_NE(session.last_input.value, Clock::time_point{});
    EXPECT_TRUE(session.last_key_or_click.value);
}

// The synthetic displays with their HDR state set by the test; or no displays at all.
class ColourDisplays final : public platform::DisplaySystem {
public:
    // A null inner makes both listing calls fail, which is how a case gets a host whose displays
    // cannot be listed. The colour answer never looks at inner.
    ColourDisplays(platform::DisplaySystem* inner, bool enabled) : inner_(inner), enabled_(enabled) {}

    Result<std::unique_ptr<platform::DisplayFactory>> create_factory() override {
        if (!inner_) return fail("no displays here");
        return inner_->create_factory();
    }
    Result<std::vector<platform::DisplayPath>> active_paths() override {
        if (!inner_) return fail("no displays here");
        return inner_->active_paths();
    }
    // Gives the same answer for every display, so a case has HDR on for both synthetic screens or
    // for neither.
    Result<platform::AdvancedColour> advanced_colour(const platform::DisplayPath&) override {
        return platform::AdvancedColour{.supported = true, .enabled = enabled_};
    }
    Result<double> sdr_white_nits(const platform::DisplayPath&) override { return 80.0; }
    // This call and the mode change below are refused, so code that tries to alter a display gets
    // a failure and not a false success.
    platform::DisplayCallResult<void> set_advanced_colour(const platform::DisplayPath&, bool) override {
        return std::unexpected(platform::DisplayCallFailure{.code = 50, .reason = Error("not here")});
    }
    platform::DisplayCallResult<void> change_display_mode(std::string_view, std::uint32_t, std::uint32_t,
                                                          std::uint32_t) override {
        return std::unexpected(platform::DisplayCallFailure{.code = -1, .reason = Error("not here")});
    }

private:
    // Not owned: the object it points to must outlive this wrapper.
    platform::DisplaySystem* inner_;
    bool enabled_;
};

// In the third case enabled is true but the listing fails, so the answer has to be no although a
// colour query would have said yes. The fourth case has neither displays nor HDR, and only the
// source makes it yes.
TEST(SessionOutputAnyDisplayHdrOn, AsksEachDisplayAndAlwaysSaysYesForTheTestPattern) {
    test::VirtualClock clock;
    test::SyntheticDisplaySystem synthetic({std::make_shared<test::SyntheticScreen>(clock, "\\\\.\\DISPLAY1", 1920, 1080),
                                            std::make_shared<test::SyntheticScreen>(clock, "\\\\.\\DISPLAY2", 1280, 720)});
    struct Case {
        const char* what;
        CaptureSource source;
        bool displays;
        bool enabled;
        bool on;
    };
    const Case cases[] = {
        {"a display with HDR on", CaptureSource::Display, true, true, true},
        {"displays without HDR", CaptureSource::Display, true, false, false},
        {"displays that cannot be listed", CaptureSource::Display, false, true, false},
        {"the test pattern without displays", CaptureSource::TestPattern, false, false, true},
    };
    for (const auto& c : cases) {
        HostOptions options;
        options.source = c.source;
        ColourDisplays system(c.displays ? &synthetic : nullptr, c.enabled);
        EXPECT_EQ(any_display_hdr_on(options, system), c.on) << c.what;
    }
}

// The first check never sets mic, so it also relies on the microphone being on by default. The
// second leaves "Speakers" in place, which shows that the switch and not a missing name gives
// nullopt.
TEST(SessionOutputMicPlaybackDevice, NoMicWinsOverANamedDevice) {
    HostOptions options;
    options.mic_device = "Speakers";
    EXPECT_EQ(mic_playback_device(options), "Speakers");
    options.mic = false;
    EXPECT_EQ(mic_playback_device(options), std::nullopt);
}

}  // namespace
}  // namespace corvane::host
