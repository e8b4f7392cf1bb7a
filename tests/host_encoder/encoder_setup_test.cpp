// Encoder set-up on the fake encoder: rate control and its fallbacks, codec properties, media
// types, the graphics device, and each fatal refusal with its text.
#include <gtest/gtest.h>

#include <algorithm>

#include "encoder_test_support.hpp"
#include "support/log_capture.hpp"
#include "linux/memory_graphics_device.hpp"
#include "support/fake_hevc_encoder.hpp"
#include "video/hevc_encoder.hpp"

namespace corvane::host {
namespace {

using platform::CodecProperty;
using platform::EncoderSubtype;
using test::FakeEncoderSpec;

using Properties = std::vector<std::pair<CodecProperty, std::uint32_t>>;

// Sets up one fake encoder per call from a spec that says what the fake offers or refuses, then
// checks the returned encoder or error against the fake's journal. The fixture's set_up registers
// the fake, passes its listing to setup_encoder and keeps the journal in journal_, so a second
// call in the same test makes the journal that of the newer set-up. Tests read the journal under
// its mutex, directly or through properties(). The last three tests need no encoder: they call the
// helpers for HDR colour, sequence headers and rate control candidates directly.
class EncoderSetup : public ::testing::Test {
protected:
    // The journal is kept before set-up runs, so it can be read after a refusal as well. It is
    // shared, which lets it outlive the list of encoders that ends with this call.
    Result<HevcEncoder> set_up(FakeEncoderSpec spec, const EncoderSettings& settings,
                               std::shared_ptr<GpuDevice> device = nullptr) {
        test::FakeHevcEncoders encoders;
        journal_ = encoders.add_adapter(std::move(spec));
        auto listed = encoders.list_for_adapter({});
        EXPECT_TRUE(listed && listed->size() == 1);
        return setup_encoder(*listed->front(), "Fake HEVC Encoder", true, settings, channel_.first.event_sender(),
                             std::move(device), std::make_shared<EncoderCounters>());
    }

    // The expected numbers in the tests derive from this 10'000'000 bitrate: the peak of
    // 15'000'000 is one and a half times it, the buffer size of 1'250'000 is an eighth of it.
    // Changing it means changing those too.
    static EncoderSettings settings(RateControl mode = RateControl::Cbr) {
        return EncoderSettings{.width = 1280, .height = 720, .fps = 60, .bitrate = 10'000'000, .rate_control = mode};
    }

    // The same adapter identifier goes to the simulated device and to the record around it, so the
    // two agree. Every call makes a new device.
    static std::shared_ptr<GpuDevice> device() {
        const platform::AdapterLuid luid{0, 4660};
        return std::make_shared<GpuDevice>(
            GpuDevice{"Radeon RX 7600", std::make_unique<platform::MemoryGraphicsDevice>(luid), luid});
    }

    // Returns a copy in the order of setting, so callers compare it without holding the journal's
    // mutex.
    Properties properties() const {
        const std::lock_guard lock(journal_->mutex);
        return journal_->properties;
    }

    // Held by the fixture so that the receiver and an EncoderSender last for the whole test: an
    // event sender's send fails once the last EncoderSender is gone.
    std::pair<EncoderSender, EncoderReceiver> channel_ = encoder_channel();
    std::shared_ptr<test::FakeEncoderJournal> journal_;
};

TEST_F(EncoderSetup, TheAskedModeAndItsPropertiesAreSetInOrder) {
    auto encoder = set_up(FakeEncoderSpec{.asynchronous = false}, settings(RateControl::Vbr));
    ASSERT_TRUE(encoder) << encoder.error().chain_text();
    EXPECT_EQ(encoder->rate_control, RateControl::Vbr);
    EXPECT_EQ(encoder->description, "Fake HEVC Encoder (vbr)");
    // The comparison covers order and repeats, so the second GopSize and LowLatencyMode are part
    // of what is expected. The leading 1 is the mode value of Vbr, and 0xFFFFFFFF is the largest
    // value the 32-bit property can carry.
    const Properties expected{
        {CodecProperty::RateControlMode, 1},     {CodecProperty::MeanBitRate, 10'000'000},
        {CodecProperty::MaxBitRate, 15'000'000}, {CodecProperty::BufferSize, 1'250'000},
        {CodecProperty::BPictureCount, 0},       {CodecProperty::LowLatencyMode, 1},
        {CodecProperty::GopSize, 0xFFFFFFFF},    {CodecProperty::GopSize, 0xFFFFFFFF},
        {CodecProperty::LowLatencyMode, 1},
    };
    EXPECT_EQ(properties(), expected);
}

// Set-up tries the asked mode and then plainer ones. For Ldvbr the values are 4, 1 and 0, so a
// fake that takes just 1 ends at Vbr on the second try.
TEST_F(EncoderSetup, RateControlFallsBackToWhatTheEncoderTakes) {
    struct Case {
        RateControl asked;
        // Mode values, as rate_control_mode_value gives them, that the fake accepts. The empty
        // list shows that set-up succeeds even when no mode is taken, and then reports Cbr.
        std::vector<std::uint32_t> taken;
        RateControl used;
        // True in exactly the rows where the used mode differs from the asked one; getting the
        // asked mode leaves no such line.
        bool logged;
        // Follows the used mode, not the asked one: Vbr falling back to Cbr must leave neither a
        // peak nor a buffer size behind.
        bool peak_set;
    };
    const Case cases[] = {
        {RateControl::Ldvbr, {1}, RateControl::Vbr, true, true},
        {RateControl::Ldvbr, {4}, RateControl::Ldvbr, false, true},
        {RateControl::Vbr, {}, RateControl::Cbr, true, false},
        {RateControl::Cbr, {0}, RateControl::Cbr, false, false},
    };
    for (const auto& c : cases) {
        // Made anew for each case, so a line logged in an earlier case cannot satisfy the search
        // in a later one.
        const test::LogCapture log;
        auto encoder = set_up(FakeEncoderSpec{.asynchronous = false, .rate_modes = c.taken}, settings(c.asked));
        ASSERT_TRUE(encoder) << encoder.error().chain_text();
        const auto name = std::string(rate_control_name(c.used));
        EXPECT_EQ(encoder->rate_control, c.used) << name;
        EXPECT_EQ(encoder->description, "Fake HEVC Encoder (" + name + ")");
        const auto lines = log.targeted_lines();
        const bool logged = std::find(lines.begin(), lines.end(),
                                      "DEBUG corvane::encoder: encoder: Fake HEVC Encoder uses rate control " + name) !=
                            lines.end();
        EXPECT_EQ(logged, c.logged) << name;
        const auto set = properties();
        // Counting the exact pair checks the value and also rules out setting it twice.
        EXPECT_EQ(std::count(set.begin(), set.end(), std::pair{CodecProperty::MaxBitRate, 15'000'000u}),
                  c.peak_set ? 1 : 0)
            << name;
        EXPECT_EQ(std::count(set.begin(), set.end(), std::pair{CodecProperty::BufferSize, 1'250'000u}),
                  c.peak_set ? 1 : 0)
            << name;
    }
}

TEST_F(EncoderSetup, QualityAgainstSpeedIsPassedCappedAt100) {
    auto asked = settings();
    // Above the cap on purpose: 250 must reach the encoder as 100, not be refused or passed
    // through.
    asked.quality_vs_speed = 250;
    auto encoder = set_up(FakeEncoderSpec{.asynchronous = false}, asked);
    ASSERT_TRUE(encoder);
    const auto set = properties();
    EXPECT_EQ(std::count(set.begin(), set.end(), std::pair{CodecProperty::QualityVsSpeed, 100u}), 1);
}

TEST_F(EncoderSetup, TheMediaTypesDescribeTheStream) {
    struct Case {
        bool hdr;
        EncoderSubtype input;
        std::uint32_t profile;
        // Bytes in one row of luma: 1280 samples of one byte in NV12, and of two bytes in P010,
        // which gives 2560.
        std::uint32_t stride;
    };
    for (const Case c : {Case{false, EncoderSubtype::Nv12, 1, 1280}, Case{true, EncoderSubtype::P010, 2, 2560}}) {
        auto asked = settings();
        asked.hdr = c.hdr;
        auto encoder = set_up(FakeEncoderSpec{.asynchronous = false}, asked);
        ASSERT_TRUE(encoder);
        // Held while the references below point into the journal. Being declared after the
        // encoder, it is released before the encoder is destroyed, so the teardown can write to
        // the journal.
        const std::lock_guard lock(journal_->mutex);
        const auto& output = *journal_->output_type;
        const auto& input = *journal_->input_type;
        EXPECT_EQ(output.subtype, EncoderSubtype::Hevc);
        EXPECT_EQ(output.width, 1280u);
        EXPECT_EQ(output.height, 720u);
        EXPECT_EQ(output.frames_per_second, 60u);
        EXPECT_EQ(output.average_bitrate, 10'000'000u);
        EXPECT_EQ(output.profile, c.profile);
        EXPECT_EQ(input.subtype, c.input);
        EXPECT_EQ(input.width, 1280u);
        EXPECT_EQ(input.default_stride, c.stride);
        // The input carries this range with and without HDR, so on a non-HDR input it must be one
        // of the other three colour fields that differs in the check below.
        EXPECT_EQ(input.nominal_range, 2u);
        for (const auto* type : {&output, &input}) {
            // All four must match together. For HDR both types carry the full set; otherwise each
            // type lacks at least one of the values.
            const bool colour = type->primaries == 9u && type->transfer_function == 15u && type->yuv_matrix == 4u &&
                                type->nominal_range == 2u;
            EXPECT_EQ(colour, c.hdr);
        }
    }
}

TEST_F(EncoderSetup, StreamingBeginsAfterAFlushAndTheSequenceHeaderGivesTheParameterSets) {
    auto encoder = set_up(FakeEncoderSpec{.asynchronous = false, .provides_samples = true}, settings());
    ASSERT_TRUE(encoder);
    EXPECT_EQ(encoder->parameter_sets, test::fake_parameter_sets());
    // Two bytes for each pixel: 2 * 1280 * 720 is 1'843'200.
    EXPECT_EQ(encoder->output_buffer_size, 2u * 1280 * 720);
    EXPECT_TRUE(encoder->provides_samples);
    EXPECT_FALSE(encoder->asynchronous);
    EXPECT_FALSE(encoder->events_thread.joinable());
    const std::lock_guard lock(journal_->mutex);
    using platform::TransformMessage;
    // The flush must come before streaming is announced, and the start of the stream last; the
    // comparison also rules out further messages.
    EXPECT_EQ(journal_->messages, (std::vector{TransformMessage::CommandFlush, TransformMessage::NotifyBeginStreaming,
                                               TransformMessage::NotifyStartOfStream}));
    // The whole list is compared, which shows that a synchronous encoder is not sent the
    // asynchronous unlock.
    EXPECT_EQ(journal_->attributes_set,
              (std::vector<std::pair<platform::TransformAttribute, std::uint32_t>>{
                  {platform::TransformAttribute::LowLatency, 1}}));
}

TEST_F(EncoderSetup, AnAsynchronousEncoderIsUnlockedAndGetsItsEventThread) {
    // The default spec is an asynchronous encoder with events, which is why the synchronous tests
    // switch that off by name.
    auto encoder = set_up(FakeEncoderSpec{}, settings());
    ASSERT_TRUE(encoder);
    EXPECT_TRUE(encoder->asynchronous);
    EXPECT_TRUE(encoder->events_thread.joinable());
    const std::lock_guard lock(journal_->mutex);
    // The unlock has to be the first attribute set, because an asynchronous transform refuses
    // other work until it is unlocked.
    EXPECT_EQ(journal_->attributes_set.front(),
              (std::pair{platform::TransformAttribute::AsynchronousUnlock, std::uint32_t{1}}));
}

TEST_F(EncoderSetup, AnEncoderWithoutCodecPropertiesIsStillSetUp) {
    auto encoder = set_up(FakeEncoderSpec{.asynchronous = false, .has_codec_api = false}, settings(RateControl::Vbr));
    ASSERT_TRUE(encoder);
    // Vbr was asked, but with no codec properties there is no way to set a mode, so Cbr is
    // reported. The bitrate still reaches the encoder through the output type.
    EXPECT_EQ(encoder->rate_control, RateControl::Cbr);
    EXPECT_EQ(encoder->codec_api, nullptr);
    const std::lock_guard lock(journal_->mutex);
    EXPECT_EQ(journal_->output_type->average_bitrate, 10'000'000u);
}

TEST_F(EncoderSetup, PicturesOnTheGraphicsCardGoThroughADeviceManager) {
    const auto given = device();
    auto encoder = set_up(FakeEncoderSpec{.asynchronous = false}, settings(), given);
    ASSERT_TRUE(encoder) << encoder.error().chain_text();
    EXPECT_EQ(encoder->description, "Fake HEVC Encoder (cbr, frames on the graphics card)");
    ASSERT_TRUE(encoder->device_manager);
    EXPECT_EQ(encoder->device, given);
    // The device manager wraps the very device that was given, not a new one. Raw pointers are
    // compared because the GpuDevice keeps ownership.
    EXPECT_EQ(encoder->device_manager->device().get(), given->device.get());
    const std::lock_guard lock(journal_->mutex);
    EXPECT_EQ(journal_->device_manager, encoder->device_manager);
}

TEST_F(EncoderSetup, RefusalsEndTheSetUpWithTheirTexts) {
    struct Case {
        FakeEncoderSpec spec;
        bool with_device;
        bool hdr;
        const char* message;
    };
    // Each row breaks one step and expects that step's text. The unlock and event rows keep the
    // default asynchronous encoder, since a synchronous one needs neither. The HDR rows repeat a
    // refusal to show that the text names the format in use: Main 10 instead of plain HEVC, P010
    // instead of NV12.
    const Case cases[] = {
        {{.activation_fails = true}, false, false, "activation failed"},
        {{.unlock_refused = true}, false, false, "could not unlock the asynchronous transform"},
        {{.asynchronous = false, .direct3d11_aware = false}, true, false, "it does not work with Direct3D 11 devices"},
        {{.has_attributes = false}, true, false, "it does not work with Direct3D 11 devices"},
        {{.asynchronous = false, .device_refused = true}, true, false, "it refused the device"},
        {{.asynchronous = false, .output_type_refused = true}, false, false, "the HEVC output type was refused"},
        {{.asynchronous = false, .output_type_refused = true}, false, true, "the HEVC Main 10 output type was refused"},
        {{.asynchronous = false, .input_type_refused = true}, false, false, "the NV12 input type was refused"},
        {{.asynchronous = false, .input_type_refused = true}, false, true, "the P010 input type was refused"},
        {{.has_events = false}, false, false, "an asynchronous transform without events"},
    };
    for (const auto& c : cases) {
        auto asked = settings();
        asked.hdr = c.hdr;
        auto encoder = set_up(c.spec, asked, c.with_device ? device() : nullptr);
        ASSERT_FALSE(encoder) << c.message;
        EXPECT_EQ(encoder.error().message(), c.message);
    }
}

TEST(EncoderSetupHdrColour, IsBt2020PqWithStudioRange) {
    platform::EncoderMediaType type;
    // These are the same four values that the media type test looks for on HDR streams, so both
    // tests change together.
    set_hdr10_colour(type);
    EXPECT_EQ(type.primaries, 9u);
    EXPECT_EQ(type.transfer_function, 15u);
    EXPECT_EQ(type.yuv_matrix, 4u);
    EXPECT_EQ(type.nominal_range, 2u);
}

TEST(EncoderSetupSequenceHeader, GivesTheParameterSetsOrNothing) {
    platform::EncoderMediaType type;
    // A type without a sequence header gives no value, not an empty list.
    EXPECT_FALSE(read_sequence_header(type));
    // Mixes four-byte and three-byte start codes, and both must split the units without staying in
    // them. The type is the first byte shifted right by one: 0x40 gives 32 (VPS), 0x42 gives 33
    // (SPS), 0x44 gives 34 (PPS).
    type.sequence_header = {0, 0, 0, 1, 0x40, 1, 'v', 0, 0, 1, 0x42, 1, 's', 0, 0, 0, 1, 0x44, 1, 'p'};
    const auto sets = read_sequence_header(type);
    ASSERT_TRUE(sets);
    EXPECT_EQ(*sets, (std::vector<std::vector<std::uint8_t>>{{0x40, 1, 'v'}, {0x42, 1, 's'}, {0x44, 1, 'p'}}));
}

TEST(EncoderSetupRateControlCandidates, TryPlainerModesAfterTheAskedOne) {
    EXPECT_EQ(rate_control_candidates(RateControl::Cbr), std::vector{RateControl::Cbr});
    EXPECT_EQ(rate_control_candidates(RateControl::Vbr), (std::vector{RateControl::Vbr, RateControl::Cbr}));
    // The order is the order of trying: the asked mode comes first and Cbr ends every list, so
    // there is a plain mode to fall back on.
    EXPECT_EQ(rate_control_candidates(RateControl::Ldvbr),
              (std::vector{RateControl::Ldvbr, RateControl::Vbr, RateControl::Cbr}));
    EXPECT_EQ(rate_control_mode_value(RateControl::Cbr), 0u);
    EXPECT_EQ(rate_control_mode_value(RateControl::Vbr), 1u);
    EXPECT_EQ(rate_control_mode_value(RateControl::Ldvbr), 4u);
}

}  // namespace
}  // namespace corvane::host
