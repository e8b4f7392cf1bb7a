// The decoder thread's work on each frame against a scripted decoder: keyframe gating, the
// rebuild at a new size, the drain of at most eight passes, stream changes, the choice of
// conversion and every error text.
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "support/sps_bits.hpp"
#include "media/video_decoder.hpp"

#include "fake_hevc_decoder.hpp"

namespace corvane::client {
namespace {

using platform::VideoSubtype;
using testing::FakeScript;
using testing::fake_decoders;
using testing::offered_type;
using Step = FakeScript::Step;

// Tests compare against this exact text, typed out by hand, so a change to the decoder's wording
// has to be made here as well.
constexpr std::string_view kNoDecoderText =
    "no HEVC decoder: libavcodec has no HEVC decoder here (install FFmpeg's libavcodec59 from Debian)";

// The payload is one NAL unit behind a four-byte big-endian length: 0, 0, 0, 3 announces the three
// bytes 0x26 0x01 0xaf. A keyframe also brings one parameter set, which has no length in front of
// it; other frames bring none.
protocol::VideoFrame frame(bool keyframe, std::uint16_t width = 64, std::uint16_t height = 32) {
    return protocol::VideoFrame{
        .frame_number = 1,
        .capture_time_us = 1'700'000'000'123'456,
        .width = width,
        .height = height,
        .keyframe = keyframe,
        .parameter_sets = keyframe ? std::vector<std::vector<std::uint8_t>>{{0x40, 0x01, 0x0c}}
                                   : std::vector<std::vector<std::uint8_t>>{},
        .payload = {0, 0, 0, 3, 0x26, 0x01, 0xaf},
    };
}

// Every result the callback receives, in order.
struct Results {
    // Pictures and error texts share one list, so a test can read either kind without losing the
    // other. texts() and pictures() each filter it and keep the order of arrival.
    std::vector<DecoderResult> items;

    // The callback holds a pointer to this object, so the Results must stay at its address for as
    // long as the callback can be called.
    PictureCallback callback() {
        return [this](DecoderResult result) { items.push_back(std::move(result)); };
    }
    std::vector<std::string> texts() const {
        std::vector<std::string> out;
        for (const auto& item : items) {
            if (const auto* text = std::get_if<std::string>(&item)) out.push_back(*text);
        }
        return out;
    }
    // The pointers lead into `items`. A later decode can grow that vector and leave them dangling,
    // so take them after the last decode a test makes, or use just the count.
    std::vector<const DecodedPicture*> pictures() const {
        std::vector<const DecodedPicture*> out;
        for (const auto& item : items) {
            if (const auto* picture = std::get_if<DecodedPicture>(&item)) out.push_back(picture);
        }
        return out;
    }
};

// A script whose decoder offers NV12 of 64 × 32 and gives one picture per input.
std::shared_ptr<FakeScript> nv12_script() {
    auto script = std::make_shared<FakeScript>();
    // Each inner list is what the decoder offers at one choice of output type. Tests that script a
    // stream change push a second list, which is what the decoder offers after the change.
    script->offers = {{offered_type(VideoSubtype::Nv12, 64, 32)}};
    script->steps = {Step::Picture};
    return script;
}

// One decoder under test with its script and the results it delivers. Member order matters:
// `decoder` is built from `script`, and `deliver` points into `results`, so each must be declared
// after what it uses. A copied Driver would still deliver into the first one's results.
struct Driver {
    std::shared_ptr<FakeScript> script;
    VideoDecoder decoder;
    Results results;
    PictureCallback deliver;

    // The parameter is moved from in the first initializer, so fake_decoders reads the member
    // `script` and not `s`, which is null by then.
    explicit Driver(std::shared_ptr<FakeScript> s)
        : script(std::move(s)), decoder(fake_decoders(script)), deliver(results.callback()) {}
    // Takes the list of decoders from the test, for cases where listing or activating them fails.
    // The script is still kept here, because decode() writes the steps into it.
    Driver(std::shared_ptr<FakeScript> s, DecoderEnumerator enumerate)
        : script(std::move(s)), decoder(std::move(enumerate)), deliver(results.callback()) {}

    // Each output request after this input gives the steps, then NeedMoreInput.
    void decode(const protocol::VideoFrame& f, std::vector<Step> steps = {Step::Picture}, bool hdr_output = false) {
        // This replaces the steps an earlier input left unused. A test that wants the decoder to
        // go on with held pictures has to list them again.
        script->steps.assign(steps.begin(), steps.end());
        decoder.decode(f, hdr_output, deliver);
    }
};

// A frame that needs a keyframe is answered with a text each time, not dropped silently, and it
// makes no decoder. After the keyframe, one decoder serves both it and the frame that follows.
TEST(VideoDecoder, FramesBeforeAnyKeyframeEachWaitForOne) {
    Driver run(nv12_script());
    run.decode(frame(false));
    run.decode(frame(false));
    EXPECT_EQ(run.results.texts(), (std::vector<std::string>{"waiting for a keyframe", "waiting for a keyframe"}));
    EXPECT_EQ(run.script->decoders_made, 0);
    run.decode(frame(true));
    run.decode(frame(false));
    EXPECT_EQ(run.results.pictures().size(), 2u);
    EXPECT_EQ(run.script->decoders_made, 1);
}

// A failed start leaves no decoder behind, so the frame in between waits for a keyframe, and the
// second keyframe tries the whole start again and reports the same text.
TEST(VideoDecoder, WithoutASystemDecoderEveryKeyframeSaysSo) {
    auto script = nv12_script();
    // This is a successful listing with nothing in it, unlike the failed listing of the next test,
    // so the text is the general one about libavcodec.
    Driver run(script, [] { return Result<std::vector<platform::HevcDecoderActivation>>(); });
    run.decode(frame(true));
    run.decode(frame(false));
    run.decode(frame(true));
    EXPECT_EQ(run.results.texts(),
              (std::vector<std::string>{std::string(kNoDecoderText), "waiting for a keyframe", std::string(kNoDecoderText)}));
}

// The error of the listing itself takes the place of the general text after the prefix "no HEVC
// decoder: ".
TEST(VideoDecoder, AnEnumerationFailureIsTheReason) {
    Driver run(nv12_script(), []() -> Result<std::vector<platform::HevcDecoderActivation>> {
        return fail("the decoder list is unreadable");
    });
    run.decode(frame(true));
    EXPECT_EQ(run.results.texts(), (std::vector<std::string>{"no HEVC decoder: the decoder list is unreadable"}));
}

TEST(VideoDecoder, TakesTheFirstDecoderThatActivates) {
    auto script = nv12_script();
    int tried = 0;
    Driver run(script, [&]() -> Result<std::vector<platform::HevcDecoderActivation>> {
        std::vector<platform::HevcDecoderActivation> found;
        // The broken activation stands first in the list, so the decoder has to get past its error
        // to reach the working fake. `tried` shows that it was attempted once and not skipped.
        found.emplace_back([&]() -> Result<std::unique_ptr<platform::HevcDecoder>> {
            ++tried;
            return fail("this one is broken");
        });
        auto fakes = fake_decoders(script)();
        for (auto& activation : *fakes) found.push_back(std::move(activation));
        return found;
    });
    run.decode(frame(true));
    EXPECT_EQ(tried, 1);
    EXPECT_EQ(run.script->decoders_made, 1);
    EXPECT_EQ(run.results.pictures().size(), 1u);

    // Every activation failing is the same as having none.
    Driver none(nv12_script(), [&]() -> Result<std::vector<platform::HevcDecoderActivation>> {
        std::vector<platform::HevcDecoderActivation> found;
        // The reason "broken" does not reach the user: once the list is exhausted, the text is the
        // same as for an empty list.
        found.emplace_back([]() -> Result<std::unique_ptr<platform::HevcDecoder>> { return fail("broken"); });
        return found;
    });
    none.decode(frame(true));
    EXPECT_EQ(none.results.texts(), (std::vector<std::string>{std::string(kNoDecoderText)}));
}

// The frame announces 64 × 40 while the decoder offers 64 × 48, as a codec that works in whole
// blocks does. The input type and the visible size follow the frame, and the decoded size follows
// the output type.
TEST(VideoDecoder, SetsTheDecoderUpForLowLatencyHevcOfTheKeyframesSize) {
    auto script = nv12_script();
    script->offers = {{offered_type(VideoSubtype::Nv12, 64, 48)}};
    Driver run(script);
    run.decode(frame(true, 64, 40));
    EXPECT_TRUE(script->low_latency);
    EXPECT_TRUE(script->streaming);
    ASSERT_TRUE(script->input_type);
    EXPECT_EQ(script->input_type->subtype, VideoSubtype::Hevc);
    EXPECT_EQ(script->input_type->frame_size, (platform::FrameSize{64, 40}));
    EXPECT_EQ(script->input_type->interlace_mode, platform::kInterlaceProgressive);
    ASSERT_EQ(script->output_types_set.size(), 1u);

    const DecoderState* state = run.decoder.state();
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(state->input_width, 64u);
    EXPECT_EQ(state->input_height, 40u);
    EXPECT_EQ(state->layout, (PictureLayout{.visible_width = 64, .visible_height = 40, .decoded_width = 64,
                                            .decoded_height = 48, .stride = 64}));
    // The buffer covers the decoded height, not the visible one: NV12 has 48 rows of luma and 24
    // of interleaved chroma, so 72 rows of 64 bytes, 4608 in all.
    EXPECT_EQ(state->output_buffer_size, 64u * 72);
    EXPECT_FALSE(state->pq);
    EXPECT_FALSE(state->provides_samples);
    // The Annex-B access unit: the parameter set, then the payload's unit.
    ASSERT_EQ(script->inputs.size(), 1u);
    // Each unit gets the start code 0, 0, 0, 1. For the payload's unit it stands where the length
    // 0, 0, 0, 3 was; the parameter set had no length, so its start code is added.
    EXPECT_EQ(script->inputs[0],
              (std::vector<std::uint8_t>{0, 0, 0, 1, 0x40, 0x01, 0x0c, 0, 0, 0, 1, 0x26, 0x01, 0xaf}));
}

// `setup` changes the script before the decoder is made, `steps` are what the first keyframe's
// output requests give, and `text` is the whole error expected for that keyframe.
struct ErrorCase {
    const char* what;
    std::function<void(FakeScript&)> setup;
    std::vector<Step> steps;
    std::string text;
};

TEST(VideoDecoder, EveryFailureHasItsTextAndDropsTheDecoder) {
    // Failures while the decoder is being made carry the prefix "no HEVC decoder: "; those met
    // once it runs do not, even when the cause is the same, as with the stream change in the last
    // row. The short picture has 3071 bytes, one fewer than the 64 × 48 = 3072 that NV12 of 64 ×
    // 32 needs.
    const ErrorCase cases[] = {
        {"input type refused", [](FakeScript& s) { s.refuse_input_type = "no HEVC input here"; }, {},
         "no HEVC decoder: the decoder refused HEVC input: no HEVC input here"},
        {"no NV12 or P010 type",
         [](FakeScript& s) { s.offers = {{offered_type(VideoSubtype::Other, 64, 32)}}; }, {},
         "no HEVC decoder: the decoder offers neither NV12 nor P010 output"},
        {"no output type at all", [](FakeScript& s) { s.offers = {{}}; }, {},
         "no HEVC decoder: the decoder offers neither NV12 nor P010 output"},
        {"output type refused", [](FakeScript& s) { s.refuse_output_type = "not that type"; }, {},
         "no HEVC decoder: not that type"},
        {"no current type", [](FakeScript& s) { s.current_type_fails = true; }, {},
         "no HEVC decoder: no current type here"},
        {"no stream information", [](FakeScript& s) { s.stream_info_fails = true; }, {},
         "no HEVC decoder: no stream information here"},
        {"input refused", [](FakeScript& s) { s.refuse_input = "the queue is full"; }, {},
         "the decoder refused a frame: the queue is full"},
        {"output failed", [](FakeScript&) {}, {Step::Failure}, "decoding failed: the fake decoder broke"},
        {"output without a sample", [](FakeScript&) {}, {Step::NoSample}, "the decoder gave no picture"},
        {"a picture too short for its layout", [](FakeScript&) {}, {Step::ShortPicture},
         "a picture of 3071 bytes does not fit 64x32"},
        {"a stream change to a layout that is not read",
         [](FakeScript& s) { s.offers.push_back({offered_type(VideoSubtype::Other, 64, 32)}); },
         {Step::StreamChange}, "the decoder offers neither NV12 nor P010 output"},
    };
    for (const ErrorCase& c : cases) {
        auto script = nv12_script();
        c.setup(*script);
        Driver run(script);
        run.decode(frame(true), c.steps);
        EXPECT_EQ(run.decoder.state(), nullptr) << c.what;
        // A second frame that is not a keyframe shows the effect of the drop from outside: it has
        // to wait, although a keyframe came just before it.
        run.decode(frame(false));
        EXPECT_EQ(run.results.texts(), (std::vector<std::string>{c.text, "waiting for a keyframe"})) << c.what;
        EXPECT_TRUE(run.results.pictures().empty()) << c.what;
    }
}

TEST(VideoDecoder, AFrameWithBadNalLengthsDropsTheDecoder) {
    Driver run(nv12_script());
    run.decode(frame(true));
    ASSERT_NE(run.decoder.state(), nullptr);
    protocol::VideoFrame bad = frame(false);
    bad.payload = {0, 0, 0, 9, 0x02, 0x01};  // a length past the end
    run.decode(bad);
    EXPECT_EQ(run.decoder.state(), nullptr);
    run.decode(frame(false));
    EXPECT_EQ(run.results.texts(), (std::vector<std::string>{"a frame with bad NAL lengths", "waiting for a keyframe"}));
    // The one input is the good keyframe. The lengths are checked before anything is handed over,
    // so the bad frame never reached the decoder.
    EXPECT_EQ(run.script->inputs.size(), 1u);

    // A keyframe with bad lengths makes its decoder, then drops it.
    protocol::VideoFrame bad_key = frame(true);
    bad_key.payload = {0, 0, 0, 3, 0x26, 0x01, 0xaf, 0x00, 0x00};  // two bytes left over
    run.decode(bad_key);
    EXPECT_EQ(run.script->decoders_made, 2);
    EXPECT_EQ(run.decoder.state(), nullptr);
    EXPECT_EQ(run.results.texts().back(), "a frame with bad NAL lengths");
}

// The cap stops a decoder that keeps giving pictures from holding the thread on one input.
// Reaching it is no error: there is no text, and the decoder stays.
TEST(VideoDecoder, TakesAtMostEightOutputsPerInput) {
    auto script = nv12_script();
    Driver run(script);
    run.decode(frame(true), std::vector<Step>(20, Step::Picture));
    EXPECT_EQ(run.results.pictures().size(), 8u);
    EXPECT_EQ(script->output_requests, 8);
    // What the decoder still holds comes out after the next input.
    run.decode(frame(false), std::vector<Step>(12, Step::Picture));
    EXPECT_EQ(run.results.pictures().size(), 16u);
    EXPECT_EQ(script->output_requests, 16);
    EXPECT_TRUE(run.results.texts().empty());
    EXPECT_NE(run.decoder.state(), nullptr);
}

// Of the nine steps, eight are asked for: one NV12 picture, the change, then six P010 pictures.
// That makes seven pictures from eight requests, and the ninth step is never reached.
TEST(VideoDecoder, AStreamChangeSetsTheNewTypeAndCountsAsAPass) {
    auto script = nv12_script();
    // The unusable type comes first in the new list, so the choice after a change has to skip it
    // just as the first choice does.
    script->offers.push_back({offered_type(VideoSubtype::Other, 64, 48),
                              offered_type(VideoSubtype::P010, 64, 48, platform::kTransferSt2084,
                                           platform::kNominalRangeFull)});
    // The capture has to exist before the first decode, since the NV12 line is logged while the
    // decoder is being made.
    test::LogCapture log;
    Driver run(script);
    run.decode(frame(true), {Step::Picture, Step::StreamChange, Step::Picture, Step::Picture, Step::Picture,
                             Step::Picture, Step::Picture, Step::Picture, Step::Picture});
    EXPECT_EQ(script->output_requests, 8);
    const auto pictures = run.results.pictures();
    ASSERT_EQ(pictures.size(), 7u);
    EXPECT_FALSE(pictures[0]->hdr);
    for (std::size_t i = 1; i < pictures.size(); ++i) {
        EXPECT_TRUE(pictures[i]->hdr) << i;
        EXPECT_EQ(pictures[i]->rgba.size(), std::size_t{64} * 32 * 4) << i;  // tone-mapped, the visible size
    }
    const DecoderState* state = run.decoder.state();
    ASSERT_NE(state, nullptr);
    // The change is handled inside the running decoder: a new output type is set on it, and no
    // second decoder is made.
    EXPECT_EQ(script->decoders_made, 1);
    // The visible size stays that of the frame, 64 × 32, though the new type is 48 rows high. The
    // stride doubles to 128 because a P010 sample takes two bytes.
    EXPECT_EQ(state->layout, (PictureLayout{.visible_width = 64, .visible_height = 32, .decoded_width = 64,
                                            .decoded_height = 48, .stride = 128, .p010 = true, .full_range = true}));
    EXPECT_TRUE(state->pq);
    EXPECT_NE(state->tone_tables, nullptr);
    ASSERT_EQ(script->output_types_set.size(), 2u);
    EXPECT_EQ(script->output_types_set[1].subtype, VideoSubtype::P010);

    const std::string target(kDecoderLogTarget);
    EXPECT_EQ(log.targeted_lines(), (std::vector<std::string>{
                               "INFO " + target + ": decoder: NV12 output, 64x32",
                               "INFO " + target + ": decoder: P010 (HDR, PQ) output, 64x48",
                               "INFO " + target + ": decoder: the stream is full range",
                           }));
}

// The decoder's own order decides between the two usable formats: P010 wins here because it is
// listed before NV12, not because it is preferred.
TEST(VideoDecoder, ChoosesTheFirstNv12OrP010TypeInTheDecodersOrder) {
    auto script = nv12_script();
    script->offers = {{offered_type(VideoSubtype::Other, 64, 32), offered_type(VideoSubtype::P010, 64, 32),
                       offered_type(VideoSubtype::Nv12, 64, 32)}};
    Driver run(script);
    run.decode(frame(true));
    ASSERT_EQ(script->output_types_set.size(), 1u);
    EXPECT_EQ(script->output_types_set[0].subtype, VideoSubtype::P010);
    ASSERT_NE(run.decoder.state(), nullptr);
    EXPECT_TRUE(run.decoder.state()->layout.p010);
    // P010 without PQ: converted to RGBA even when the HDR view shows, and not HDR.
    run.decode(frame(false), {Step::Picture}, true);
    const auto pictures = run.results.pictures();
    ASSERT_EQ(pictures.size(), 2u);
    for (const DecodedPicture* picture : pictures) {
        EXPECT_FALSE(picture->hdr);
        EXPECT_FALSE(picture->p010);
        EXPECT_EQ(picture->rgba.size(), std::size_t{64} * 32 * 4);
        EXPECT_EQ(picture->rgba[0], 254);  // the fake's luma 235: studio white
    }
}

// A row needs 64 bytes in NV12 and 128 in P010. A stride from the type is used from that length up
// to 0x1FFFF; one that is missing, negative, shorter or larger gives way to the row length. So 96
// is kept for NV12, while 100 for P010 becomes 128.
TEST(VideoDecoder, TakesTheStrideFromTheTypeOnlyWhenItFitsTheRow) {
    const struct {
        VideoSubtype subtype;
        std::optional<std::int32_t> stride;
        std::uint32_t used;
    } cases[] = {
        {VideoSubtype::Nv12, std::nullopt, 64},  {VideoSubtype::Nv12, 32, 64},
        {VideoSubtype::Nv12, 64, 64},            {VideoSubtype::Nv12, 96, 96},
        {VideoSubtype::Nv12, 0x1FFFF, 0x1FFFF},  {VideoSubtype::Nv12, 0x20000, 64},
        {VideoSubtype::Nv12, -64, 64},           {VideoSubtype::P010, std::nullopt, 128},
        {VideoSubtype::P010, 100, 128},          {VideoSubtype::P010, 192, 192},
    };
    for (const auto& c : cases) {
        auto script = nv12_script();
        auto type = offered_type(c.subtype, 64, 32);
        type.default_stride = c.stride;
        script->offers = {{type}};
        Driver run(script);
        // With no steps the first output request already asks for more input. The layout is
        // settled when the decoder is made, so no picture has to match these strides.
        run.decode(frame(true), {});
        ASSERT_NE(run.decoder.state(), nullptr);
        // In the failure message −1 stands for a type that carries no stride.
        EXPECT_EQ(run.decoder.state()->layout.stride, c.used) << (c.stride ? *c.stride : -1);
    }
}

// The size comes from the type the decoder reports after the choice. When that has none, the
// layout falls back to the keyframe's 48 × 16, not to the 64 × 32 of the offered type.
TEST(VideoDecoder, KeepsTheDecodedSizeWhenTheTypeCarriesNone) {
    auto script = nv12_script();
    auto reported = offered_type(VideoSubtype::Nv12, 64, 32);
    reported.frame_size.reset();
    script->reported_type = reported;
    Driver run(script);
    run.decode(frame(true, 48, 16), {});
    ASSERT_NE(run.decoder.state(), nullptr);
    EXPECT_EQ(run.decoder.state()->layout.decoded_width, 48u);
    EXPECT_EQ(run.decoder.state()->layout.decoded_height, 16u);
}

// The picture needs 64 × (32 + 16) = 3072 bytes. Reported sizes of 0 and 1000 are too small and
// are raised to that; 100000 is taken as it is.
TEST(VideoDecoder, HandsSamplesOfTheLargerOfTheReportedAndTheNeededSize) {
    for (const std::uint32_t reported : {0u, 1000u, 100000u}) {
        auto script = nv12_script();
        script->info.size = reported;
        Driver run(script);
        run.decode(frame(true));
        // Two samples for one picture: every output request is handed one, including the last,
        // which answers that more input is needed.
        ASSERT_EQ(script->samples_given.size(), 2u);
        const std::size_t expected = std::max<std::size_t>(reported, 64 * 48);
        EXPECT_EQ(script->samples_given[0], expected);
        ASSERT_NE(run.decoder.state(), nullptr);
        EXPECT_EQ(run.decoder.state()->output_buffer_size, expected);
    }
    // A decoder that makes its own samples is handed none.
    auto script = nv12_script();
    script->info.flags = platform::kProvidesSamples;
    Driver run(script);
    run.decode(frame(true));
    ASSERT_NE(run.decoder.state(), nullptr);
    EXPECT_TRUE(run.decoder.state()->provides_samples);
    ASSERT_FALSE(script->samples_given.empty());
    EXPECT_EQ(script->samples_given[0], std::nullopt);
    EXPECT_EQ(run.results.pictures().size(), 1u);
}

// A sixtieth of a second is 166,667 units of 100 ns, rounded. The times are multiples of the
// rounded figure, so the third input is at 333,334 and not 333,333.
TEST(VideoDecoder, TimesInputsInSixtiethsFromEachNewDecoder) {
    auto script = nv12_script();
    script->offers = {{offered_type(VideoSubtype::Nv12, 64, 32)}};
    Driver run(script);
    run.decode(frame(true));
    run.decode(frame(false));
    run.decode(frame(false));
    // The new size makes a new decoder, and the count starts over with it: this input is at time 0
    // and leaves the counter at 1.
    run.decode(frame(true, 128, 64), {});
    EXPECT_EQ(script->input_times, (std::vector<std::int64_t>{0, 166667, 333334, 0}));
    EXPECT_EQ(script->input_durations, (std::vector<std::int64_t>(4, 166667)));
    EXPECT_EQ(run.decoder.state()->sample_counter, 1u);
}

// Frames of another size that are not keyframes are turned away but leave the running decoder
// alone, so frames of the old size still decode. A keyframe of the new size is what replaces it.
TEST(VideoDecoder, AKeyframeOfANewSizeReplacesTheDecoderAndOnlyIt) {
    auto script = nv12_script();
    Driver run(script);
    run.decode(frame(true, 64, 32));
    ASSERT_NE(run.decoder.state(), nullptr);
    // This pointer is for comparing and must not be followed: the state owns the decoder, and the
    // keyframe of 128 × 64 below destroys it. A new decoder could even get the same address, so
    // decoders_made is what proves the replacement.
    const platform::HevcDecoder* first = run.decoder.state()->transform.get();
    run.decode(frame(false, 128, 64));
    run.decode(frame(false, 128, 64));
    EXPECT_EQ(run.decoder.state()->transform.get(), first);
    run.decode(frame(false, 64, 32));  // the old decoder goes on
    EXPECT_EQ(run.results.texts(), (std::vector<std::string>{"waiting for a keyframe", "waiting for a keyframe"}));
    EXPECT_EQ(run.results.pictures().size(), 2u);
    run.decode(frame(true, 128, 64), {});
    EXPECT_EQ(script->decoders_made, 2);
    ASSERT_NE(run.decoder.state(), nullptr);
    EXPECT_EQ(run.decoder.state()->input_width, 128u);
    EXPECT_EQ(run.decoder.state()->input_height, 64u);
    // Same size, keyframe: the decoder stays.
    const platform::HevcDecoder* second = run.decoder.state()->transform.get();
    run.decode(frame(true, 128, 64), {});
    ASSERT_NE(run.decoder.state(), nullptr);
    EXPECT_EQ(run.decoder.state()->transform.get(), second);
    EXPECT_EQ(script->decoders_made, 2);
}

TEST(VideoDecoder, ThePictureCarriesTheFramesSizeAndCaptureTime) {
    auto script = nv12_script();
    script->offers = {{offered_type(VideoSubtype::Nv12, 64, 48)}};
    Driver run(script);
    run.decode(frame(true, 62, 30));
    const auto pictures = run.results.pictures();
    ASSERT_EQ(pictures.size(), 1u);
    EXPECT_EQ(pictures[0]->width, 62u);
    EXPECT_EQ(pictures[0]->height, 30u);
    EXPECT_EQ(pictures[0]->capture_time, 1'700'000'000'123'456u);
    // The RGBA is cut to the frame's 62 × 30 and packed without the stride's spare bytes: 7440
    // bytes out of a decoded picture of 64 × 48.
    EXPECT_EQ(pictures[0]->rgba.size(), std::size_t{62} * 30 * 4);
    EXPECT_GE(pictures[0]->decode_ms, 0.0);
    EXPECT_FALSE(pictures[0]->hdr);
}

// The picture's processor time is the decoder thread's own: time it spent waiting is on the wall
// clock's figure alone.
TEST(VideoDecoder, ThePicturesProcessorTimeLeavesOutTheThreadsWaits) {
    auto script = nv12_script();
    script->wait = std::chrono::milliseconds(40);
    Driver run(script);
    run.decode(frame(true));
    const auto pictures = run.results.pictures();
    ASSERT_EQ(pictures.size(), 1u);
    // The 40 ms wait is the floor for one figure and the ceiling for the other, so the test fails
    // if both are read from the same clock.
    EXPECT_GE(pictures[0]->decode_ms, 40.0);
    EXPECT_GT(pictures[0]->decode_cpu_ms, 0.0);
    EXPECT_LT(pictures[0]->decode_cpu_ms, 40.0);
}

// The flag is read for every frame, so the view can switch without a new decoder or a keyframe.
// `hdr` tells what the stream is and stays true both ways; whether `p010` or `rgba` is filled
// tells what was done with the picture.
TEST(VideoDecoder, TheHdrFlagSwitchesPqPicturesBetweenCopyAndToneMapping) {
    auto script = nv12_script();
    script->offers = {{offered_type(VideoSubtype::P010, 64, 32, platform::kTransferSt2084)}};
    Driver run(script);
    run.decode(frame(true), {Step::Picture}, true);
    ASSERT_NE(run.decoder.state(), nullptr);
    run.decode(frame(false), {Step::Picture}, false);
    run.decode(frame(false), {Step::Picture}, true);
    EXPECT_EQ(script->decoders_made, 1);
    const auto pictures = run.results.pictures();
    ASSERT_EQ(pictures.size(), 3u);
    for (const std::size_t copied : {0u, 2u}) {
        ASSERT_TRUE(pictures[copied]->p010) << copied;
        EXPECT_TRUE(pictures[copied]->rgba.empty());
        EXPECT_TRUE(pictures[copied]->hdr);
        EXPECT_EQ(pictures[copied]->p010->stride, 128u);
        // The copy keeps both planes at the decoder's stride: 32 rows of luma and 16 of chroma, 48
        // rows of 128 bytes.
        EXPECT_EQ(pictures[copied]->p010->data.size(), std::size_t{128} * 48);
    }
    EXPECT_FALSE(pictures[1]->p010);
    EXPECT_TRUE(pictures[1]->hdr);
    EXPECT_EQ(pictures[1]->rgba.size(), std::size_t{64} * 32 * 4);
}

// What the decoder says of a keyframe whose announced size no stream has, written out here.
std::string size_refusal(std::uint32_t width, std::uint32_t height) {
    return "a keyframe of " + std::to_string(width) + "x" + std::to_string(height) +
           " is outside the sizes of a stream (1 to 4096 pixels a side, 9216000 pixels in all)";
}

TEST(VideoDecoder, AKeyframeOfASizeNoStreamHasIsRefusedBeforeAnythingIsMadeForIt) {
    struct SizeCase {
        const char* what;
        std::uint16_t width;
        std::uint16_t height;
    };
    // The first row would need 65535 × 43690 × 3 / 2 = 4,294,836,225 bytes, just under what 32
    // bits can hold. 4096 × 2251 is 9,220,096 pixels, one row of 4096 over the limit.
    const SizeCase cases[] = {
        {"4.3 GB of NV12 at the first picture", 65535, 43690},
        {"the largest sides a frame can announce", 65535, 65535},
        {"one column too wide", 4097, 64},
        {"one row too high", 64, 4097},
        {"within the sides, over the pixel budget by a row", 4096, 2251},
        {"no columns", 0, 64},
        {"no rows", 64, 0},
    };
    for (const SizeCase& c : cases) {
        auto script = nv12_script();
        Driver run(script);
        run.decode(frame(true, c.width, c.height));
        EXPECT_EQ(run.results.texts(), (std::vector<std::string>{size_refusal(c.width, c.height)})) << c.what;
        EXPECT_EQ(script->decoders_made, 0) << c.what;
        // No sample was handed out, so the refusal comes before any picture memory is taken for
        // the announced size.
        EXPECT_TRUE(script->samples_given.empty()) << c.what;
        EXPECT_EQ(run.decoder.state(), nullptr) << c.what;
    }
}

// Both limits include their own value, and the long side may be the height. 1 × 1 is the lower
// end.
TEST(VideoDecoder, TheLargestStreamsStillMakeADecoder) {
    const std::pair<std::uint16_t, std::uint16_t> sizes[] = {{4096, 2250}, {2250, 4096}, {3840, 2400}, {1, 1}};
    for (const auto& [width, height] : sizes) {
        auto script = nv12_script();
        Driver run(script);
        run.decode(frame(true, width, height), {});
        EXPECT_TRUE(run.results.texts().empty()) << width << "x" << height;
        ASSERT_NE(run.decoder.state(), nullptr) << width << "x" << height;
        EXPECT_EQ(script->input_type->frame_size, (platform::FrameSize{width, height}));
    }
}

// Unlike a frame of another size that is not a keyframe, a refused keyframe ends the running
// decoder, so even frames of the old size have to wait for the next good keyframe.
TEST(VideoDecoder, ARefusedSizeDropsTheRunningDecoderAndTheNextKeyframeStartsAgain) {
    auto script = nv12_script();
    Driver run(script);
    run.decode(frame(true));
    ASSERT_NE(run.decoder.state(), nullptr);
    run.decode(frame(true, 65535, 43690));
    EXPECT_EQ(run.decoder.state(), nullptr);
    run.decode(frame(false));
    run.decode(frame(true));
    run.decode(frame(false));
    EXPECT_EQ(run.results.texts(),
              (std::vector<std::string>{size_refusal(65535, 43690), "waiting for a keyframe"}));
    // The first keyframe, the one after the refusal and the frame that follows it give a picture
    // each.
    EXPECT_EQ(run.results.pictures().size(), 3u);
    EXPECT_EQ(script->decoders_made, 2);
}

// A frame with a sequence parameter set of `fields` beside its own.
protocol::VideoFrame with_sps(protocol::VideoFrame f, const test::SpsFields& fields) {
    f.parameter_sets.push_back(test::sequence_parameter_set(fields));
    return f;
}

// The decoder builds its pictures at the size the stream's parameter sets declare, whatever the
// frame announced: a stream of another size is refused before anything is made for it (a
// picture of 8192 x 4320 under a frame of 320 x 240 took memory and gave nothing to show).
TEST(VideoDecoder, AKeyframeWhoseStreamIsAnotherSizeIsRefusedAndTheNextOneThatAgreesDecodes) {
    using Window = test::SpsFields::Window;
    struct StreamCase {
        const char* what;
        test::SpsFields stream;
        // Empty means that the stream agrees with the frame and decodes.
        std::optional<std::string> refusal;
    };
    // The window's offsets count chroma rows, two picture rows each: 64 rows with a bottom of 8
    // show 48, and with 16 they show 32. Without a window, 64 rows pass for a frame of 32 because
    // they are that height rounded up to a whole block, while 128 columns are a full block more
    // than the frame's 64 need.
    const StreamCase cases[] = {
        {"8K under a small frame", {.width = 8192, .height = 4320}, "a frame of 64x32 carries a stream of 8192x4320"},
        {"a coding block wider, without a window", {.width = 128, .height = 32},
         "a frame of 64x32 carries a stream of 128x32"},
        {"smaller than the frame", {.width = 64, .height = 16}, "a frame of 64x32 carries a stream of 64x16"},
        {"a window on another picture", {.width = 64, .height = 64, .window = Window{.bottom = 8}},
         "a frame of 64x32 carries a stream of 64x48"},
        {"unreadable", {.sub_layers = 7}, "a frame carries a sequence parameter set that cannot be read"},
        {"the frame's own picture", {.width = 64, .height = 32}, std::nullopt},
        {"padded to whole blocks, the window on the frame's picture", {.width = 64, .height = 64, .window = Window{.bottom = 16}},
         std::nullopt},
        {"padded to whole blocks without a window", {.width = 64, .height = 64}, std::nullopt},
    };
    for (const StreamCase& c : cases) {
        auto script = nv12_script();
        Driver run(script);
        run.decode(with_sps(frame(true), c.stream));
        if (!c.refusal) {
            EXPECT_TRUE(run.results.texts().empty()) << c.what;
            EXPECT_EQ(script->decoders_made, 1) << c.what;
            continue;
        }
        EXPECT_EQ(run.results.texts(), std::vector<std::string>{*c.refusal}) << c.what;
        EXPECT_EQ(script->decoders_made, 0) << c.what;
        EXPECT_TRUE(script->inputs.empty()) << c.what;
        // The window asks for a keyframe at the refusal; the one that agrees starts the picture.
        run.decode(frame(false));
        run.decode(with_sps(frame(true), {.width = 64, .height = 32}));
        // The waiting text is still the last one, so the agreeing keyframe after it added no
        // error.
        EXPECT_EQ(run.results.texts().back(), "waiting for a keyframe") << c.what;
        EXPECT_EQ(run.results.pictures().size(), 1u) << c.what;
    }
}

// The frame announces the same 64 × 32 as the decoder, so the check on announced sizes sees no
// difference. The parameter sets have to be read on every frame that brings them, not on keyframes
// alone.
TEST(VideoDecoder, ParameterSetsOfAnotherSizeOnALaterFrameDropTheDecoder) {
    auto script = nv12_script();
    Driver run(script);
    run.decode(with_sps(frame(true), {.width = 64, .height = 32}));
    ASSERT_NE(run.decoder.state(), nullptr);
    run.decode(with_sps(frame(false), {.width = 4096, .height = 2160}));
    EXPECT_EQ(run.decoder.state(), nullptr);
    EXPECT_EQ(run.results.texts(), std::vector<std::string>{"a frame of 64x32 carries a stream of 4096x2160"});
    EXPECT_EQ(script->inputs.size(), 1u) << "the refused frame never reached the decoder";
}

// std::bad_alloc must not leave decode(): it becomes a text like other failures and drops the
// decoder, whether it was thrown while making the decoder or while using it.
TEST(VideoDecoder, AnAllocationFailureIsADecoderErrorAndTheNextKeyframeStartsAgain) {
    struct OutOfMemoryCase {
        const char* what;
        bool keyframe_first;  // a running decoder meets the failure on a later frame
        // Builds the list of decoders from the script, because each case makes a script of its own
        // in the loop.
        std::function<DecoderEnumerator(std::shared_ptr<FakeScript>)> decoders;
        std::vector<Step> steps;
    };
    // Here the listing itself throws, on its first call only, so that the later keyframe can
    // succeed. The count sits behind a shared pointer so that copies of the enumerator share it.
    const auto throwing_activation = [](std::shared_ptr<FakeScript> script) -> DecoderEnumerator {
        auto calls = std::make_shared<int>(0);
        return [script, calls]() -> Result<std::vector<platform::HevcDecoderActivation>> {
            if ((*calls)++ == 0) throw std::bad_alloc();
            return fake_decoders(script)();
        };
    };
    const OutOfMemoryCase cases[] = {
        {"inside the system decoder, at a keyframe", false, fake_decoders, {Step::OutOfMemory}},
        {"inside the system decoder, at a later frame", true, fake_decoders, {Step::OutOfMemory}},
        {"while the decoder is made", false, throwing_activation, {Step::Picture}},
    };
    for (const OutOfMemoryCase& c : cases) {
        auto script = nv12_script();
        Driver run(script, c.decoders(script));
        if (c.keyframe_first) run.decode(frame(true));
        run.decode(c.keyframe_first ? frame(false) : frame(true), c.steps);
        EXPECT_EQ(run.decoder.state(), nullptr) << c.what;
        run.decode(frame(false));
        run.decode(frame(true));
        EXPECT_EQ(run.results.texts(), (std::vector<std::string>{"not enough memory to decode the picture",
                                                                 "waiting for a keyframe"}))
            << c.what;
        // The last keyframe gives one picture in each case; where a decoder was already running,
        // the keyframe before the failure gave another.
        EXPECT_EQ(run.results.pictures().size(), c.keyframe_first ? 2u : 1u) << c.what;
        EXPECT_NE(run.decoder.state(), nullptr) << c.what;
    }
}

}  // namespace
}  // namespace corvane::client
