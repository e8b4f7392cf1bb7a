// The encoder thread on the system's software encoder (libx265): NV12 and P010
// pictures in, encoded frames out, which the protocol's helpers turn back into Annex B that
// libavcodec's HEVC decoder shows as pictures close to the ones put in.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
}

#include "corvane/protocol/hevc.hpp"
#include "linux/kept_x265.hpp"
#include "linux/open_x265.hpp"
#include "linux/codec_pointers.hpp"
#include "encoder_test_support.hpp"
#include "video/encode_loop.hpp"
#include "video/encoder_list.hpp"
#include "video/encoder_thread.hpp"

namespace corvane::host {
namespace {

constexpr std::uint32_t kX265TestWidth = 640;
constexpr std::uint32_t kX265TestHeight = 360;
// Luma and chroma PSNR in dB every decoded picture must reach against its source at 2 Mbit/s
// (these pictures come back at about 50).
constexpr double kPsnrFloor = 40.0;

using Decoded = platform::OwnedFrame;

// Samples of one picture in their own values (8 or 10 bits): a gradient that drifts with the
// index, a bright square that moves, and chroma planes that differ, so that a swap of Cb and Cr
// or a lost picture shows.
struct Picture {
    std::vector<std::uint16_t> y, cb, cr;
};

Picture make_picture(int index, bool ten_bits) {
    const int scale = ten_bits ? 4 : 1;
    Picture picture{std::vector<std::uint16_t>(kX265TestWidth * kX265TestHeight), std::vector<std::uint16_t>(kX265TestWidth * kX265TestHeight / 4),
                    std::vector<std::uint16_t>(kX265TestWidth * kX265TestHeight / 4)};
    for (std::uint32_t row = 0; row < kX265TestHeight; ++row) {
        for (std::uint32_t column = 0; column < kX265TestWidth; ++column) {
            const int left = 40 + 9 * index;
            const bool square = static_cast<int>(column) >= left && static_cast<int>(column) < left + 96 &&
                                row >= 120 && row < 216;
            const int value = square ? 220 : 20 + static_cast<int>((column / 2 + row + 3 * index) % 180);
            picture.y[row * kX265TestWidth + column] = static_cast<std::uint16_t>(value * scale);
        }
    }
    for (std::uint32_t row = 0; row < kX265TestHeight / 2; ++row) {
        for (std::uint32_t column = 0; column < kX265TestWidth / 2; ++column) {
            picture.cb[row * kX265TestWidth / 2 + column] = static_cast<std::uint16_t>((60 + column / 2) * scale);
            picture.cr[row * kX265TestWidth / 2 + column] = static_cast<std::uint16_t>((200 - row / 2) * scale);
        }
    }
    return picture;
}

// NV12, or P010 with each value in the upper 10 bits of its little-endian word.
CapturedFrame packed(const Picture& picture, bool ten_bits) {
    std::vector<std::uint8_t> bytes;
    const auto put = [&](std::uint16_t value) {
        if (!ten_bits) {
            bytes.push_back(static_cast<std::uint8_t>(value));
            return;
        }
        const auto word = static_cast<std::uint16_t>(value << 6);
        bytes.push_back(static_cast<std::uint8_t>(word));
        bytes.push_back(static_cast<std::uint8_t>(word >> 8));
    };
    for (const auto value : picture.y) put(value);
    for (std::size_t pair = 0; pair < picture.cb.size(); ++pair) {
        put(picture.cb[pair]);
        put(picture.cr[pair]);
    }
    CapturedFrame frame;
    frame.payload.picture = FramePayload::Memory{std::move(bytes)};
    frame.made_at = std::chrono::steady_clock::now();
    return frame;
}

double psnr(const std::vector<std::uint16_t>& source, const AVFrame& decoded, int plane, std::uint32_t width,
            std::uint32_t height, bool ten_bits) {
    double squares = 0;
    for (std::uint32_t row = 0; row < height; ++row) {
        const std::uint8_t* line = decoded.data[plane] + row * static_cast<std::size_t>(decoded.linesize[plane]);
        for (std::uint32_t column = 0; column < width; ++column) {
            const int value = ten_bits ? reinterpret_cast<const std::uint16_t*>(line)[column] : line[column];
            const double difference = value - source[row * width + column];
            squares += difference * difference;
        }
    }
    const double peak = ten_bits ? 1023.0 : 255.0;
    const double mean = squares / (static_cast<double>(width) * height);
    return mean == 0 ? 99.0 : 10 * std::log10(peak * peak / mean);
}

void expect_close(const Picture& source, const AVFrame& decoded, bool ten_bits, int index) {
    ASSERT_EQ(decoded.width, static_cast<int>(kX265TestWidth));
    ASSERT_EQ(decoded.height, static_cast<int>(kX265TestHeight));
    ASSERT_EQ(decoded.format, ten_bits ? AV_PIX_FMT_YUV420P10LE : AV_PIX_FMT_YUV420P);
    EXPECT_GT(psnr(source.y, decoded, 0, kX265TestWidth, kX265TestHeight, ten_bits), kPsnrFloor) << "luma of picture " << index;
    EXPECT_GT(psnr(source.cb, decoded, 1, kX265TestWidth / 2, kX265TestHeight / 2, ten_bits), kPsnrFloor) << "Cb of picture " << index;
    EXPECT_GT(psnr(source.cr, decoded, 2, kX265TestWidth / 2, kX265TestHeight / 2, ten_bits), kPsnrFloor) << "Cr of picture " << index;
}

// The frames as a client rebuilds them, through a fresh decoder without extradata.
std::vector<Decoded> decode(const std::vector<EncodedFrame>& frames) {
    std::vector<Decoded> pictures;
    platform::CodecContext decoder(
        avcodec_alloc_context3(avcodec_find_decoder(AV_CODEC_ID_HEVC)));
    decoder->thread_count = 1;
    if (avcodec_open2(decoder.get(), decoder->codec, nullptr) < 0) {
        ADD_FAILURE() << "the HEVC decoder did not open";
        return pictures;
    }
    platform::Packet packet(av_packet_alloc());
    const auto receive = [&] {
        for (;;) {
            Decoded picture(av_frame_alloc());
            if (avcodec_receive_frame(decoder.get(), picture.get()) != 0) return;
            pictures.push_back(std::move(picture));
        }
    };
    for (const auto& frame : frames) {
        auto annexb = protocol::frame_to_annexb(frame.parameter_sets, frame.payload);
        EXPECT_TRUE(annexb);
        if (!annexb) continue;
        packet->data = annexb->data();
        packet->size = static_cast<int>(annexb->size());
        EXPECT_EQ(avcodec_send_packet(decoder.get(), packet.get()), 0);
        receive();
    }
    EXPECT_EQ(avcodec_send_packet(decoder.get(), nullptr), 0);
    receive();
    return pictures;
}

std::uint8_t nal_type(const std::vector<std::uint8_t>& unit) { return static_cast<std::uint8_t>((unit[0] >> 1) & 63); }

// The NAL type of the first picture unit (types below 32) among a frame's units, each with its
// 4-byte big-endian length; 255 when there is none.
std::uint8_t first_slice_type(const std::vector<std::uint8_t>& payload) {
    for (std::size_t at = 0; at + 5 <= payload.size();) {
        const std::size_t length = (std::size_t{payload[at]} << 24) | (std::size_t{payload[at + 1]} << 16) |
                                   (std::size_t{payload[at + 2]} << 8) | payload[at + 3];
        const auto type = static_cast<std::uint8_t>((payload[at + 4] >> 1) & 63);
        if (type < 32) return type;
        at += 4 + length;
    }
    return 255;
}

EncoderSettings x265_settings(bool hdr = false) {
    return EncoderSettings{.width = kX265TestWidth, .height = kX265TestHeight, .fps = 30, .bitrate = 2'000'000, .hdr = hdr};
}

// Encodes the pictures one after the other, each waited for; `keyframes` are asked for.
std::vector<EncodedFrame> encode(const std::vector<Picture>& pictures, bool ten_bits,
                                 const std::vector<int>& keyframes = {}) {
    test::FrameRecorder recorder;
    {
        auto handle = spawn_test_encoder_thread(x265_settings(ten_bits), recorder.sink());
        EXPECT_TRUE(handle) << handle.error().chain_text();
        if (!handle) return {};
        EXPECT_EQ(handle->description, "libx265 H.265 / HEVC (cbr)");
        EXPECT_FALSE(handle->hardware);
        for (std::size_t index = 0; index < pictures.size(); ++index) {
            const bool keyframe = std::find(keyframes.begin(), keyframes.end(), index) != keyframes.end();
            send_frame(handle->sender, *handle->in_flight, packed(pictures[index], ten_bits), keyframe);
            EXPECT_TRUE(recorder.wait_for_frames(index + 1)) << index;
        }
    }
    EXPECT_TRUE(recorder.wait_for_sink_gone());
    return recorder.frames();
}

class Libx265Encoder : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        for (int index = 0; index < kPictures; ++index) pictures_.push_back(make_picture(index, false));
        frames_ = encode(pictures_, false, {kForcedKeyframe});
    }

    static constexpr int kPictures = 24;
    static constexpr int kForcedKeyframe = 13;
    static std::vector<Picture> pictures_;
    static std::vector<EncodedFrame> frames_;
};

std::vector<Picture> Libx265Encoder::pictures_;
std::vector<EncodedFrame> Libx265Encoder::frames_;

TEST_F(Libx265Encoder, KeyframesCarryTheParameterSetsAndOnlyTheyDo) {
    ASSERT_EQ(frames_.size(), static_cast<std::size_t>(kPictures));
    for (int index = 0; index < kPictures; ++index) {
        const auto& frame = frames_[static_cast<std::size_t>(index)];
        const bool key = index == 0 || index == kForcedKeyframe;
        EXPECT_EQ(frame.keyframe, key) << index;
        EXPECT_EQ(frame.width, kX265TestWidth);
        EXPECT_EQ(frame.height, kX265TestHeight);
        EXPECT_FALSE(frame.payload.empty());
        if (!key) {
            EXPECT_TRUE(frame.parameter_sets.empty()) << index;
            continue;
        }
        ASSERT_EQ(frame.parameter_sets.size(), 3u) << index;
        EXPECT_EQ(nal_type(frame.parameter_sets[0]), 32);
        EXPECT_EQ(nal_type(frame.parameter_sets[1]), 33);
        EXPECT_EQ(nal_type(frame.parameter_sets[2]), 34);
        // Every keyframe an IDR picture (IDR_W_RADL 19 or IDR_N_LP 20), not an open-GOP CRA (21):
        // the type of its first picture unit, past any SEI.
        const auto slice = first_slice_type(frame.payload);
        EXPECT_TRUE(slice == 19 || slice == 20) << index << ": " << int(slice);
    }
}

TEST_F(Libx265Encoder, DecodesToPicturesCloseToTheSources) {
    const auto decoded = decode(frames_);
    ASSERT_EQ(decoded.size(), static_cast<std::size_t>(kPictures));
    EXPECT_EQ(decoded[0]->color_range, AVCOL_RANGE_MPEG);
    for (int index = 0; index < kPictures; ++index) {
        expect_close(pictures_[static_cast<std::size_t>(index)], *decoded[static_cast<std::size_t>(index)], false,
                     index);
    }
}

TEST_F(Libx265Encoder, DecodingCanStartAtTheForcedKeyframe) {
    const std::vector<EncodedFrame> tail(frames_.begin() + kForcedKeyframe, frames_.end());
    const auto decoded = decode(tail);
    ASSERT_EQ(decoded.size(), tail.size());
    for (std::size_t index = 0; index < decoded.size(); ++index) {
        expect_close(pictures_[kForcedKeyframe + index], *decoded[index], false, static_cast<int>(index));
    }
}

TEST(Libx265EncoderHdr, P010GivesMain10WithHdr10Colour) {
    std::vector<Picture> pictures;
    for (int index = 0; index < 6; ++index) pictures.push_back(make_picture(index, true));
    const auto frames = encode(pictures, true);
    ASSERT_EQ(frames.size(), pictures.size());
    // The SPS's profile_tier_level: after the NAL header and one byte of ids, 2 bits of profile
    // space, 1 of tier, then general_profile_idc.
    const auto& sps = frames[0].parameter_sets.at(1);
    ASSERT_EQ(nal_type(sps), 33);
    EXPECT_EQ(sps[3] & 0x1f, 2) << "general_profile_idc of Main 10";
    const auto decoded = decode(frames);
    ASSERT_EQ(decoded.size(), pictures.size());
    EXPECT_EQ(decoded[0]->color_primaries, AVCOL_PRI_BT2020);
    EXPECT_EQ(decoded[0]->color_trc, AVCOL_TRC_SMPTE2084);
    EXPECT_EQ(decoded[0]->colorspace, AVCOL_SPC_BT2020_NCL);
    EXPECT_EQ(decoded[0]->color_range, AVCOL_RANGE_MPEG);
    for (std::size_t index = 0; index < decoded.size(); ++index) {
        expect_close(pictures[index], *decoded[index], true, static_cast<int>(index));
    }
}

TEST(Libx265EncoderSizes, OddSizesAreRefused) {
    test::FrameRecorder recorder;
    auto odd = x265_settings();
    odd.width = 641;
    const auto handle = spawn_test_encoder_thread(odd, recorder.sink());
    ASSERT_FALSE(handle);
    EXPECT_EQ(handle.error().chain_text(), "encoder size 641x360 must be even and at least 64");
}

// Noise that no bitrate encodes well, so that the rate control shows in the sizes.
CapturedFrame noise_frame(std::mt19937& random) {
    std::vector<std::uint8_t> bytes(frame_bytes(kX265TestWidth, kX265TestHeight, FrameFormat::Nv12));
    for (auto& byte : bytes) byte = static_cast<std::uint8_t>(96 + random() % 64);
    CapturedFrame frame;
    frame.payload.picture = FramePayload::Memory{std::move(bytes)};
    frame.made_at = std::chrono::steady_clock::now();
    return frame;
}

TEST(Libx265EncoderBitrate, ALowerBitrateTakesEffectWithTheNextKeyframe) {
    constexpr std::size_t kPerPhase = 45;
    std::mt19937 random(7);
    test::FrameRecorder recorder;
    {
        auto handle = spawn_test_encoder_thread(x265_settings(), recorder.sink());
        ASSERT_TRUE(handle) << handle.error().chain_text();
        for (std::size_t index = 0; index < 2 * kPerPhase; ++index) {
            if (index == kPerPhase) handle->sender.send(EncoderMessage{EncoderMessage::Bitrate{250'000}});
            send_frame(handle->sender, *handle->in_flight, noise_frame(random), index == kPerPhase);
            ASSERT_TRUE(recorder.wait_for_frames(index + 1)) << index;
        }
    }
    ASSERT_TRUE(recorder.wait_for_sink_gone());
    const auto frames = recorder.frames();
    // Past each phase's keyframe and the rate control's settling.
    const auto mean_size = [&](std::size_t first, std::size_t last) {
        double bytes = 0;
        for (std::size_t index = first; index < last; ++index) bytes += static_cast<double>(frames[index].payload.size());
        return bytes / static_cast<double>(last - first);
    };
    const double before = mean_size(15, kPerPhase);
    const double after = mean_size(kPerPhase + 15, 2 * kPerPhase);
    EXPECT_TRUE(frames[kPerPhase].keyframe);
    EXPECT_EQ(frames[kPerPhase].parameter_sets.size(), 3u);
    // 2 Mbit/s and 250 kbit/s at 30 pictures a second.
    EXPECT_GT(before, 2'000'000 / 30 / 8 * 0.6);
    EXPECT_LT(after, 250'000 / 30 / 8 * 1.5);
}

// Bits a second of the pictures `first` to `first + count` (30 pictures a second).
double bits_a_second(const std::vector<EncodedFrame>& frames, std::size_t first, std::size_t count) {
    double bytes = 0;
    for (std::size_t index = first; index < first + count; ++index) {
        bytes += static_cast<double>(frames[index].payload.size());
    }
    return bytes * 8 * 30 / static_cast<double>(count);
}

TEST(Libx265EncoderBitrate, ABitrateChangeReachesTheRunningEncoderWithoutAKeyframe) {
    // 2 Mbit/s, at picture 120 250 kbit/s, at 150 2 Mbit/s again; no keyframe asked for.
    constexpr std::size_t kCut = 120;
    constexpr std::size_t kRaise = 150;
    constexpr std::size_t kEnd = 180;
    platform::close_kept_encoders();
    std::mt19937 random(11);
    test::FrameRecorder recorder;
    std::uint64_t opened = 0;
    {
        auto handle = spawn_test_encoder_thread(x265_settings(), recorder.sink());
        ASSERT_TRUE(handle) << handle.error().chain_text();
        opened = platform::x265_encoders_opened();
        for (std::size_t index = 0; index < kEnd; ++index) {
            if (index == kCut) handle->sender.send(EncoderMessage{EncoderMessage::Bitrate{250'000}});
            if (index == kRaise) handle->sender.send(EncoderMessage{EncoderMessage::Bitrate{2'000'000}});
            send_frame(handle->sender, *handle->in_flight, noise_frame(random), false);
            ASSERT_TRUE(recorder.wait_for_frames(index + 1)) << index;
        }
    }
    ASSERT_TRUE(recorder.wait_for_sink_gone());
    EXPECT_EQ(platform::x265_encoders_opened(), opened) << "a change of rate opened another encoder";
    const auto frames = recorder.frames();
    ASSERT_EQ(frames.size(), kEnd);
    // Each rate within a second of its change: a cut at once, a raise as the rate control climbs.
    EXPECT_GT(bits_a_second(frames, kCut - 30, 30), 2'000'000 * 0.6);
    EXPECT_LT(bits_a_second(frames, kCut + 1, kRaise - kCut - 1), 250'000 * 1.5);
    EXPECT_GT(bits_a_second(frames, kRaise + 1, kEnd - kRaise - 1), 2'000'000 * 0.6);
    // One keyframe, the stream's first: the changes cost none, and the stream decodes across both.
    for (std::size_t index = 1; index < frames.size(); ++index) EXPECT_FALSE(frames[index].keyframe) << index;
    EXPECT_EQ(decode(frames).size(), kEnd);
}

// The test's picture `index` at the test's size; a grey one at another size.
CapturedFrame stream_picture(const EncoderSettings& settings, int index) {
    if (settings.width == kX265TestWidth && settings.height == kX265TestHeight) {
        return packed(make_picture(index, settings.hdr), settings.hdr);
    }
    CapturedFrame frame;
    frame.payload.picture = FramePayload::Memory{
        std::vector<std::uint8_t>(frame_bytes(settings.width, settings.height, FrameFormat::Nv12), 128)};
    frame.made_at = std::chrono::steady_clock::now();
    return frame;
}

// One stream as a session runs it: an encoder thread on the system's encoders, ended by letting
// go of its handle with nothing drained. `first` numbers its pictures.
std::vector<EncodedFrame> stream(const EncoderSettings& settings, int first, int count) {
    test::FrameRecorder recorder;
    {
        auto handle = start_encoder_thread(settings, nullptr, recorder.sink(), platform::system_hevc_encoders());
        EXPECT_TRUE(handle) << handle.error().chain_text();
        if (!handle) return {};
        for (int index = 0; index < count; ++index) {
            send_frame(handle->sender, *handle->in_flight, stream_picture(settings, first + index), false);
            EXPECT_TRUE(recorder.wait_for_frames(static_cast<std::size_t>(index) + 1)) << index;
        }
    }
    EXPECT_TRUE(recorder.wait_for_sink_gone());
    return recorder.frames();
}

void expect_starts_at_a_keyframe(const std::vector<EncodedFrame>& frames) {
    ASSERT_FALSE(frames.empty());
    EXPECT_TRUE(frames[0].keyframe);
    ASSERT_EQ(frames[0].parameter_sets.size(), 3u);
    const auto slice = first_slice_type(frames[0].payload);
    EXPECT_TRUE(slice == 19 || slice == 20) << "an IDR picture, not " << int(slice);
    for (std::size_t index = 1; index < frames.size(); ++index) EXPECT_FALSE(frames[index].keyframe) << index;
}

TEST(Libx265EncoderKept, TheNextStreamWithTheSameSettingsTakesTheEncoderOverFromAKeyframe) {
    platform::close_kept_encoders();
    auto settings = x265_settings();
    const auto first = stream(settings, 0, 8);
    ASSERT_EQ(first.size(), 8u);
    const auto opened = platform::x265_encoders_opened();
    const auto second = stream(settings, 8, 8);
    EXPECT_EQ(platform::x265_encoders_opened(), opened) << "the second stream opened an encoder of its own";
    ASSERT_EQ(second.size(), 8u);
    expect_starts_at_a_keyframe(second);
    // A client of the second stream has seen nothing of the first.
    const auto decoded = decode(second);
    ASSERT_EQ(decoded.size(), second.size());
    for (std::size_t index = 0; index < decoded.size(); ++index) {
        expect_close(make_picture(8 + static_cast<int>(index), false), *decoded[index], false, static_cast<int>(index));
    }
}

// The encoder is the one a stream of the same settings ends with, whatever its rate: a take that
// ignored one of the settings it compares would hand a stream an encoder of the wrong kind.
// A second stream after one with the usual settings, whose encoder was kept: three pictures with
// the settings changed, and how many encoders that stream opened.
struct StreamAfterAKeptOne {
    EncoderSettings settings;
    std::vector<EncodedFrame> frames;
    std::uint64_t opened = 0;
};

StreamAfterAKeptOne stream_after_a_kept_one(void (*change)(EncoderSettings&)) {
    platform::close_kept_encoders();
    const auto settings = x265_settings();
    EXPECT_EQ(stream(settings, 0, 3).size(), 3u);
    StreamAfterAKeptOne after{.settings = settings, .frames = {}};
    change(after.settings);
    const auto opened = platform::x265_encoders_opened();
    after.frames = stream(after.settings, 3, 3);
    after.opened = platform::x265_encoders_opened() - opened;
    return after;
}

struct SettingsChange {
    const char* what;
    void (*change)(EncoderSettings&);
};

TEST(Libx265EncoderKept, OtherSettingsOpenAnEncoderOfTheirOwn) {
    const SettingsChange cases[] = {
        {"another size", [](EncoderSettings& s) { s.width = 480, s.height = 272; }},
        {"another frame rate", [](EncoderSettings& s) { s.fps = 25; }},
        {"another quality against speed", [](EncoderSettings& s) { s.quality_vs_speed = 80; }},
        {"HDR", [](EncoderSettings& s) { s.hdr = true; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto after = stream_after_a_kept_one(c.change);
        EXPECT_EQ(after.opened, 1u);
        ASSERT_EQ(after.frames.size(), 3u);
        expect_starts_at_a_keyframe(after.frames);
        const auto decoded = decode(after.frames);
        ASSERT_EQ(decoded.size(), after.frames.size());
        EXPECT_EQ(decoded[0]->width, static_cast<int>(after.settings.width));
        EXPECT_EQ(decoded[0]->height, static_cast<int>(after.settings.height));
    }
}

// A stream's rate is no setting of the encoder's: libx265 runs every stream at a constant rate,
// which a kept encoder takes up for the stream that takes it over.
TEST(Libx265EncoderKept, ARateOrRateControlOfItsOwnTakesTheEncoderOver) {
    const SettingsChange cases[] = {
        {"another bitrate", [](EncoderSettings& s) { s.bitrate = 1'500'000; }},
        {"another rate control", [](EncoderSettings& s) { s.rate_control = RateControl::Vbr; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto after = stream_after_a_kept_one(c.change);
        EXPECT_EQ(after.opened, 0u);
        expect_starts_at_a_keyframe(after.frames);
        EXPECT_EQ(decode(after.frames).size(), 3u);
    }
}

// A stream whose link dropped frames runs at the rate it was cut to when it ends; the next stream
// takes its encoder over at its own rate, not at the cut one.
TEST(Libx265EncoderKept, AStreamCutByDropsHandsTheNextOneAnEncoderAtThatStreamsRate) {
    constexpr std::size_t kPictures = 60;
    platform::close_kept_encoders();
    std::mt19937 random(13);
    const auto run = [&](std::optional<std::uint32_t> cut) {
        test::FrameRecorder recorder;
        {
            auto handle = start_encoder_thread(x265_settings(), nullptr, recorder.sink(),
                                               platform::system_hevc_encoders());
            EXPECT_TRUE(handle) << handle.error().chain_text();
            if (!handle) return std::vector<EncodedFrame>{};
            if (cut) handle->sender.send(EncoderMessage{EncoderMessage::Bitrate{*cut}});
            for (std::size_t index = 0; index < kPictures; ++index) {
                send_frame(handle->sender, *handle->in_flight, noise_frame(random), false);
                EXPECT_TRUE(recorder.wait_for_frames(index + 1)) << index;
            }
        }
        EXPECT_TRUE(recorder.wait_for_sink_gone());
        return recorder.frames();
    };
    const auto cut = run(250'000);
    ASSERT_EQ(cut.size(), kPictures);
    // The cut took hold (its buffer, of the rate the encoder opened at, still drains into its
    // first seconds).
    EXPECT_LT(bits_a_second(cut, 30, 30), 2'000'000 * 0.3);
    const auto opened = platform::x265_encoders_opened();
    const auto next = run(std::nullopt);
    EXPECT_EQ(platform::x265_encoders_opened(), opened) << "the next stream opened an encoder of its own";
    ASSERT_EQ(next.size(), kPictures);
    EXPECT_GT(bits_a_second(next, 30, 30), 2'000'000 * 0.6) << "the taken encoder kept the cut rate";
}

// Viewers asking two sizes in turn find an encoder of each kept; a third size closes the one kept
// longest, so that the process never keeps more than two.
TEST(Libx265EncoderKept, TwoSizesInTurnOpenNoEncoderOnceBothAreKept) {
    platform::close_kept_encoders();
    auto small = x265_settings();
    small.width = 480;
    small.height = 272;
    const auto large = x265_settings();
    ASSERT_EQ(stream(large, 0, 2).size(), 2u);
    ASSERT_EQ(stream(small, 0, 2).size(), 2u);
    const auto opened = platform::x265_encoders_opened();
    for (int turn = 0; turn < 4; ++turn) {
        const auto frames = stream(turn % 2 == 0 ? large : small, 0, 2);
        expect_starts_at_a_keyframe(frames);
    }
    EXPECT_EQ(platform::x265_encoders_opened(), opened);
    auto third = x265_settings();
    third.width = 320;
    third.height = 180;
    ASSERT_EQ(stream(third, 0, 2).size(), 2u);
    EXPECT_EQ(platform::kept_x265_count(), platform::kMostKeptX265);
    ASSERT_EQ(stream(small, 0, 2).size(), 2u);
    ASSERT_EQ(stream(large, 0, 2).size(), 2u);
    EXPECT_EQ(platform::x265_encoders_opened(), opened + 2) << "the size kept longest was closed for the third";
}

// The encode-test command drains its encoder at the end: a drained encoder takes no more
// pictures, so the next stream opens one of its own.
TEST(Libx265EncoderKept, ADrainedEncoderIsNotKept) {
    platform::close_kept_encoders();
    const auto settings = x265_settings();
    test::FrameRecorder recorder;
    {
        auto handle = spawn_test_encoder_thread(settings, recorder.sink());
        ASSERT_TRUE(handle) << handle.error().chain_text();
        send_frame(handle->sender, *handle->in_flight, packed(make_picture(0, false), false), false);
        ASSERT_TRUE(recorder.wait_for_frames(1));
    }
    ASSERT_TRUE(recorder.wait_for_sink_gone());
    const auto opened = platform::x265_encoders_opened();
    const auto frames = stream(settings, 1, 2);
    EXPECT_EQ(platform::x265_encoders_opened(), opened + 1);
    expect_starts_at_a_keyframe(frames);
    EXPECT_EQ(decode(frames).size(), 2u);
}

TEST(Libx265EncoderLoop, OfThreeQueuedPicturesOnlyTheLastIsEncoded) {
    auto listed = list_memory_encoders(*platform::system_hevc_encoders(), true);
    ASSERT_TRUE(listed && !listed->empty());
    auto channel = encoder_channel();
    auto encoder = setup_encoder(*listed->front().activation, listed->front().name, false, x265_settings(),
                                 channel.first.event_sender(), nullptr, std::make_shared<EncoderCounters>());
    ASSERT_TRUE(encoder) << encoder.error().chain_text();
    test::FrameRecorder recorder;
    auto sink = recorder.sink();
    std::atomic<std::uint64_t> in_flight{3};
    std::vector<Picture> pictures;
    for (int index = 0; index < 3; ++index) {
        pictures.push_back(make_picture(index * 7, false));
        handle_encoder_message(*encoder,
                               EncoderMessage{EncoderMessage::Frame{packed(pictures.back(), false), false}},
                               in_flight, sink);
    }
    EXPECT_EQ(in_flight, 0u);
    EXPECT_EQ(encoder->counters->frames_fed, 1u);
    EXPECT_EQ(encoder->counters->frames_skipped, 2u);
    const auto frames = recorder.frames();
    ASSERT_EQ(frames.size(), 1u);
    const auto decoded = decode(frames);
    ASSERT_EQ(decoded.size(), 1u);
    expect_close(pictures[2], *decoded[0], false, 2);
    EXPECT_LT(psnr(pictures[0].y, *decoded[0], 0, kX265TestWidth, kX265TestHeight, false), kPsnrFloor);
    end_encoder(*encoder);
}

// Set up without low latency, libx265 holds pictures back for its look-ahead; drained, it gives
// every one of them, and a picture after that starts a new stream with a keyframe.
TEST(Libx265EncoderDrain, ADrainedEncoderGivesEveryPictureItHeld) {
    auto listed = list_memory_encoders(*platform::system_hevc_encoders(), true);
    ASSERT_TRUE(listed && !listed->empty());
    auto activated = listed->front().activation->activate();
    ASSERT_TRUE(activated) << activated.error().chain_text();
    auto& transform = **activated;
    using platform::EncoderMediaType;
    using platform::EncoderSubtype;
    ASSERT_TRUE(transform.set_output_type(EncoderMediaType{.subtype = EncoderSubtype::Hevc,
                                                           .width = kX265TestWidth,
                                                           .height = kX265TestHeight,
                                                           .frames_per_second = 30,
                                                           .average_bitrate = 2'000'000,
                                                           .profile = platform::kProfileMain}));
    ASSERT_TRUE(transform.set_input_type(EncoderMediaType{.subtype = EncoderSubtype::Nv12,
                                                          .width = kX265TestWidth,
                                                          .height = kX265TestHeight,
                                                          .frames_per_second = 30,
                                                          .default_stride = kX265TestWidth}));
    ASSERT_TRUE(transform.process_message(platform::TransformMessage::NotifyBeginStreaming));
    ASSERT_TRUE(transform.process_message(platform::TransformMessage::NotifyStartOfStream));

    std::vector<platform::EncoderOutputSample> outputs;
    const auto take_outputs = [&] {
        for (;;) {
            auto output = transform.process_output(std::nullopt);
            ASSERT_TRUE(output) << output.error().chain_text();
            if (output->status != platform::EncoderOutput::Status::Sample || !output->sample) return;
            outputs.push_back(std::move(*output->sample));
        }
    };
    const auto give = [&](int index) {
        auto frame = packed(make_picture(index, false), false);
        auto& bytes = std::get<FramePayload::Memory>(frame.payload.picture).bytes;
        const std::int64_t tick = 10'000'000 / 30;
        ASSERT_TRUE(transform.process_input(platform::EncoderInputSample{
            .picture = std::move(bytes), .time = index * tick, .duration = tick}));
        take_outputs();
    };
    constexpr int kGiven = 12;
    for (int index = 0; index < kGiven; ++index) give(index);
    EXPECT_LT(outputs.size(), static_cast<std::size_t>(kGiven)) << "look-ahead holds pictures back";

    ASSERT_TRUE(transform.process_message(platform::TransformMessage::CommandDrain));
    take_outputs();
    EXPECT_EQ(outputs.size(), static_cast<std::size_t>(kGiven));

    give(kGiven);
    ASSERT_TRUE(transform.process_message(platform::TransformMessage::CommandDrain));
    take_outputs();
    ASSERT_EQ(outputs.size(), static_cast<std::size_t>(kGiven + 1));
    EXPECT_EQ(outputs.back().clean_point, 1u);
    transform.shutdown();
}

}  // namespace
}  // namespace corvane::host
