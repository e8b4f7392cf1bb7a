// Real HEVC access units from libx265 (through libavcodec) go the whole way: split for sending,
// wrapped in video frames, unwrapped, rebuilt as Annex B and decoded by libavcodec's decoder.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

#include "corvane/protocol/hevc.hpp"
#include "corvane/protocol/hevc_sps.hpp"
#include "corvane/protocol/video_frame.hpp"
#include "linux/codec_pointers.hpp"
#include "support/x265_stream.hpp"

namespace corvane::protocol {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Both sides are even, as the halved chroma planes need, and small enough to encode quickly.
constexpr int kWidth = 160;
constexpr int kHeight = 96;
constexpr int kFrames = 8;
// An index into the pictures. It must lie after the first one, which is a keyframe anyway, and
// before kFrames.
constexpr int kForcedKeyframe = 4;

using platform::CodecContext;
using Frame = platform::OwnedFrame;
using platform::Packet;

// A planar 4:2:0 picture: a gradient that drifts with the frame index and a bright square that
// moves across it, so every frame differs from its neighbours.
struct Picture {
    // The planes have no padding: a luma row is kWidth bytes, a chroma row kWidth / 2, and each
    // chroma plane has a quarter of the luma samples.
    Bytes y, u, v;
};

Picture make_picture(int index) {
    Picture p{Bytes(kWidth * kHeight), Bytes(kWidth * kHeight / 4), Bytes(kWidth * kHeight / 4)};
    for (int row = 0; row < kHeight; ++row) {
        for (int col = 0; col < kWidth; ++col) {
            // The square is 32 by 32 and moves 12 columns per picture. At the last index, 7, it
            // covers columns 94 to 125, still inside the width of 160; more frames or a narrower
            // picture could push it out.
            const bool square = col >= 10 + 12 * index && col < 42 + 12 * index && row >= 30 &&
                                row < 62;
            // The gradient stays within 16 to 215, so the square at 235 stands out from it
            // everywhere.
            p.y[row * kWidth + col] =
                square ? 235 : static_cast<std::uint8_t>(16 + (col + row + 3 * index) % 200);
        }
    }
    for (int row = 0; row < kHeight / 2; ++row) {
        for (int col = 0; col < kWidth / 2; ++col) {
            // Chroma doesn't depend on the index, so the pictures differ in luma alone, and that
            // is the plane luma_difference compares.
            p.u[row * kWidth / 2 + col] = static_cast<std::uint8_t>(64 + col);
            p.v[row * kWidth / 2 + col] = static_cast<std::uint8_t>(64 + row * 2);
        }
    }
    return p;
}

// Mean absolute difference of the luma planes.
double luma_difference(const Picture& source, const AVFrame& decoded) {
    double sum = 0;
    for (int row = 0; row < kHeight; ++row) {
        for (int col = 0; col < kWidth; ++col) {
            // Rows of a decoded frame are linesize bytes apart, which may be more than the width,
            // while the source rows are packed. The frame must be at least kWidth by kHeight;
            // expect_pictures asserts its size before calling.
            sum += std::abs(int{source.y[row * kWidth + col]} -
                            int{decoded.data[0][row * decoded.linesize[0] + col]});
        }
    }
    return sum / (kWidth * kHeight);
}

// The encoder's output with its bytes copied out. Entry i of access_units and entry i of key
// belong together, and drain_encoder adds to both at once.
struct EncodedStream {
    // The global header: the parameter sets in Annex B form, the reference for what the splitter
    // finds in-band.
    Bytes extradata;
    std::vector<Bytes> access_units;
    std::vector<bool> key;  // the encoder's own keyframe flag for each access unit
};

// ASSERT_GE can be used just in functions that return void, so encode, which returns a stream,
// goes through this one. A failure is recorded with the status and ends check itself; the caller
// goes on.
void check(int status, const char* what) { ASSERT_GE(status, 0) << what << ": " << status; }

void drain_encoder(AVCodecContext* encoder, AVPacket* packet, EncodedStream& stream) {
    // A nonzero status ends the loop, be it that the encoder wants more input or that it has been
    // flushed.
    while (avcodec_receive_packet(encoder, packet) == 0) {
        // The bytes are copied because the unref below releases the packet's data, and the same
        // packet is filled again on the next turn.
        stream.access_units.emplace_back(packet->data, packet->data + packet->size);
        stream.key.push_back((packet->flags & AV_PKT_FLAG_KEY) != 0);
        av_packet_unref(packet);
    }
}

// Encodes the pictures with libx265: headers in the extradata and again in-band before every
// keyframe, access unit delimiters on, no B-frames, the middle frame forced to an IDR picture.
EncodedStream encode(const std::vector<Picture>& pictures) {
    EncodedStream stream;
    const AVCodec* codec = avcodec_find_encoder_by_name("libx265");
    EXPECT_NE(codec, nullptr) << "libavcodec lacks libx265";
    // EXPECT_NE doesn't leave the function, so this return keeps a null codec from being used. The
    // empty stream then fails the size assertion at the start of the tests that use it.
    if (!codec) return stream;
    CodecContext encoder(avcodec_alloc_context3(codec));
    encoder->width = kWidth;
    encoder->height = kHeight;
    encoder->pix_fmt = AV_PIX_FMT_YUV420P;
    // One tick is one frame at 60 a second, so the picture's index can serve as its pts.
    encoder->time_base = {1, 60};
    encoder->framerate = {60, 1};
    // Far more than the eight pictures, so no keyframe is due after the first but the forced one.
    encoder->gop_size = 1000;
    encoder->max_b_frames = 0;
    // Puts the parameter sets into the extradata at open; without it there would be nothing to
    // compare the in-band sets with.
    encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    av_opt_set(encoder->priv_data, "preset", "ultrafast", 0);
    av_opt_set(encoder->priv_data, "tune", "zerolatency", 0);
    // A low value means fine quantization. The decoded pictures must come within a mean luma
    // difference of 2 of their sources, so coarser settings could fail expect_pictures.
    av_opt_set(encoder->priv_data, "crf", "8", 0);
    av_opt_set(encoder->priv_data, "forced-idr", "1", 0);
    av_opt_set(encoder->priv_data, "x265-params",
               "repeat-headers=1:aud=1:scenecut=0:keyint=1000:min-keyint=1000:"
               "pools=1:frame-threads=1:log-level=error",
               0);
    // The options above are read at open, so they must all be set before this call.
    if (avcodec_open2(encoder.get(), codec, nullptr) < 0) {
        ADD_FAILURE() << "libx265 did not open";
        return stream;
    }
    // The encoder fills its extradata while opening, so this can't be read earlier.
    stream.extradata.assign(encoder->extradata, encoder->extradata + encoder->extradata_size);

    Frame frame(av_frame_alloc());
    Packet packet(av_packet_alloc());
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = kWidth;
    frame->height = kHeight;
    // One buffer for the frame; made writable again (a copy, should the encoder still hold it)
    // before each picture, since a second av_frame_get_buffer would lose the first.
    check(av_frame_get_buffer(frame.get(), 0), "frame buffer");
    for (int i = 0; i < static_cast<int>(pictures.size()); ++i) {
        check(av_frame_make_writable(frame.get()), "writable frame");
        const Picture& p = pictures[static_cast<std::size_t>(i)];
        for (int row = 0; row < kHeight; ++row) {
            // Copied row by row, since the frame's rows may be padded and lie linesize bytes
            // apart.
            std::copy_n(&p.y[row * kWidth], kWidth, frame->data[0] + row * frame->linesize[0]);
        }
        for (int row = 0; row < kHeight / 2; ++row) {
            const int from = row * kWidth / 2;
            std::copy_n(&p.u[from], kWidth / 2, frame->data[1] + row * frame->linesize[1]);
            std::copy_n(&p.v[from], kWidth / 2, frame->data[2] + row * frame->linesize[2]);
        }
        frame->pts = i;
        // The frame object is used again for each picture, so the type must be set back to NONE
        // after the forced one, or the later pictures would become keyframes too.
        frame->pict_type = i == kForcedKeyframe ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
        check(avcodec_send_frame(encoder.get(), frame.get()), "send frame");
        // Draining after each picture keeps the encoder's output from filling up, which would make
        // it refuse the next frame.
        drain_encoder(encoder.get(), packet.get(), stream);
    }
    // A null frame tells the encoder that the input has ended, and the drain after it collects
    // whatever was still held back.
    check(avcodec_send_frame(encoder.get(), nullptr), "flush encoder");
    drain_encoder(encoder.get(), packet.get(), stream);
    return stream;
}

// Decodes Annex-B access units with a fresh decoder that has no extradata: every parameter set
// must come in-band.
std::vector<Frame> decode(const std::vector<Bytes>& access_units) {
    std::vector<Frame> pictures;
    CodecContext decoder(avcodec_alloc_context3(avcodec_find_decoder(AV_CODEC_ID_HEVC)));
    decoder->thread_count = 1;
    if (avcodec_open2(decoder.get(), decoder->codec, nullptr) < 0) {
        ADD_FAILURE() << "the HEVC decoder did not open";
        return pictures;
    }
    Packet packet(av_packet_alloc());
    // Takes all the pictures that are ready. Each turn needs a new frame, because ownership of the
    // last one has moved into the result; the frame that receives nothing is freed on return.
    const auto receive = [&] {
        for (;;) {
            Frame picture(av_frame_alloc());
            if (avcodec_receive_frame(decoder.get(), picture.get()) != 0) return;
            pictures.push_back(std::move(picture));
        }
    };
    for (const auto& unit : access_units) {
        // The packet just borrows the unit's bytes and has no buffer of its own. The decoder
        // doesn't write to a packet it is sent, so the cast away from const is sound, and each
        // turn simply points the packet at the next unit.
        packet->data = const_cast<std::uint8_t*>(unit.data());
        packet->size = static_cast<int>(unit.size());
        EXPECT_EQ(avcodec_send_packet(decoder.get(), packet.get()), 0);
        receive();
    }
    // A null packet starts the flush. Pictures the decoder held back for ordering come out in the
    // receive that follows.
    EXPECT_EQ(avcodec_send_packet(decoder.get(), nullptr), 0);
    receive();
    return pictures;
}

// The type is the six bits below the top bit of the first header byte: 0x40 gives 32 (VPS), 0x42
// gives 33 (SPS), 0x44 gives 34 (PPS) and 0x46 gives 35 (delimiter). The unit must not be empty.
std::uint8_t nal_type(const Bytes& unit) { return (unit[0] >> 1) & 63; }

// Holds one encoded stream for all the tests of the suite, as encoding is the slow part. The tests
// share it and must leave it unchanged, or their results would depend on the order they run in.
class HevcFfmpegFromLibx265 : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        av_log_set_level(AV_LOG_ERROR);
        for (int i = 0; i < kFrames; ++i) pictures_.push_back(make_picture(i));
        // The pictures must be complete before this, and they are kept afterwards as the sources
        // the decoded frames are compared with.
        stream_ = encode(pictures_);
    }

    static std::vector<Picture> pictures_;
    static EncodedStream stream_;
};

std::vector<Picture> HevcFfmpegFromLibx265::pictures_;
EncodedStream HevcFfmpegFromLibx265::stream_;

// The premise of the tests below: access unit i belongs to picture i, and exactly units 0 and 4
// are keyframes. A failure here points at the encoder setup and not at the splitter.
TEST_F(HevcFfmpegFromLibx265, EncoderMadeOneAccessUnitPerPictureWithTheForcedKeyframe) {
    ASSERT_EQ(stream_.access_units.size(), static_cast<std::size_t>(kFrames));
    for (int i = 0; i < kFrames; ++i) {
        EXPECT_EQ(stream_.key[static_cast<std::size_t>(i)], i == 0 || i == kForcedKeyframe) << i;
    }
}

TEST_F(HevcFfmpegFromLibx265, SplitMatchesWhatTheEncoderReported) {
    ASSERT_EQ(stream_.access_units.size(), static_cast<std::size_t>(kFrames));
    // The encoder's own parameter sets, from its global header, in VPS, SPS, PPS order.
    std::vector<Bytes> reported;
    for (const auto unit : split_annexb(stream_.extradata)) {
        // The splitter gives a view into the extradata, so the unit is copied to be kept and
        // compared.
        const Bytes owned(unit.begin(), unit.end());
        // Types 32 to 34 are the parameter sets. Whatever else the header carries is passed over.
        if (nal_type(owned) >= 32 && nal_type(owned) <= 34) reported.push_back(owned);
    }
    ASSERT_EQ(reported.size(), 3u);
    EXPECT_EQ(nal_type(reported[0]), 32);
    EXPECT_EQ(nal_type(reported[1]), 33);
    EXPECT_EQ(nal_type(reported[2]), 34);

    for (std::size_t i = 0; i < stream_.access_units.size(); ++i) {
        const auto& access_unit = stream_.access_units[i];
        const auto split = split_encoded_frame(access_unit);
        EXPECT_EQ(split.keyframe, stream_.key[i]) << i;
        if (stream_.key[i]) {
            // The whole list is compared, so the sets must be found in this order, without their
            // start codes and without duplicates.
            EXPECT_EQ(split.parameter_sets, reported) << i;
        } else {
            EXPECT_TRUE(split.parameter_sets.empty()) << i;
        }
        // Every unit but the delimiter and the parameter sets is in the payload, in order.
        std::size_t delimiters = 0;
        Bytes expected_payload;
        for (const auto unit : split_annexb(access_unit)) {
            const auto type = (unit[0] >> 1) & 63;
            if (type == 35) ++delimiters;
            if (type >= 32 && type <= 35) continue;
            const auto size = static_cast<std::uint32_t>(unit.size());
            for (const int shift : {24, 16, 8, 0}) {
                // Each unit in the payload is preceded by its size in four bytes, high byte first:
                // 300 becomes 00 00 01 2C.
                expected_payload.push_back(static_cast<std::uint8_t>(size >> shift));
            }
            expected_payload.insert(expected_payload.end(), unit.begin(), unit.end());
        }
        // Shows that the encoder did write a delimiter, so that its absence from the payload is
        // the splitter's doing.
        EXPECT_EQ(delimiters, 1u) << i;
        EXPECT_EQ(split.payload, expected_payload) << i;
    }
}

// Host: split and wrap. Client: unwrap and rebuild.
std::vector<Bytes> send_and_receive(const std::vector<Bytes>& access_units, std::size_t first) {
    std::vector<Bytes> rebuilt;
    for (std::size_t i = first; i < access_units.size(); ++i) {
        // Not const, so that the sets and the payload can be moved into the frame instead of
        // copied.
        auto split = split_encoded_frame(access_units[i]);
        const VideoFrame sent{
            .frame_number = static_cast<std::uint32_t>(i),
            .capture_time_us = 1'700'000'000'000'000 + i * 16'667,
            .width = kWidth,
            .height = kHeight,
            .keyframe = split.keyframe,
            .parameter_sets = std::move(split.parameter_sets),
            .payload = std::move(split.payload),
        };
        const auto message = encode_video_frame(sent);
        const auto received = decode_video_frame(message);
        EXPECT_TRUE(received.has_value()) << i;
        // A frame that fails is left out and the loop goes on, so one run reports each failing
        // index. The shorter result then fails the callers' count of pictures.
        if (!received) continue;
        EXPECT_EQ(*received, sent) << i;
        auto annexb = frame_to_annexb(received->parameter_sets, received->payload);
        EXPECT_TRUE(annexb.has_value()) << i;
        if (annexb) rebuilt.push_back(std::move(*annexb));
    }
    return rebuilt;
}

// Each decoded picture must be close to its own source and clearly farther from every other.
void expect_pictures(const std::vector<Frame>& decoded, const std::vector<Picture>& sources,
                     std::size_t first) {
    // With pictures missing, the indices below would pair pictures with the wrong sources, so the
    // counts must match first.
    ASSERT_EQ(decoded.size(), sources.size() - first);
    for (std::size_t i = 0; i < decoded.size(); ++i) {
        const AVFrame& picture = *decoded[i];
        // luma_difference reads kWidth by kHeight samples, so a picture of another size must stop
        // the test here.
        ASSERT_EQ(picture.width, kWidth);
        ASSERT_EQ(picture.height, kHeight);
        const double own = luma_difference(sources[first + i], picture);
        EXPECT_LT(own, 2.0) << "picture " << first + i;
        for (std::size_t j = 0; j < sources.size(); ++j) {
            if (j == first + i) continue;
            // Closeness to its own source alone would not show a swapped or repeated picture.
            // Neighbouring sources differ by 3 over most of the gradient, plus the edges of the
            // square, which leaves room for this margin of 1 above the coding error.
            EXPECT_GT(luma_difference(sources[j], picture), own + 1.0)
                << "picture " << first + i << " looks like source " << j;
        }
    }
}

TEST_F(HevcFfmpegFromLibx265, PicturesComeBackThroughVideoFrames) {
    ASSERT_EQ(stream_.access_units.size(), static_cast<std::size_t>(kFrames));
    const auto rebuilt = send_and_receive(stream_.access_units, 0);
    ASSERT_EQ(rebuilt.size(), static_cast<std::size_t>(kFrames));
    for (const auto& annexb : rebuilt) {
        // The splitter dropped the delimiters and the rebuilding doesn't put them back; the
        // decoder works without them.
        for (const auto unit : split_annexb(annexb)) EXPECT_NE((unit[0] >> 1) & 63, 35);
    }
    expect_pictures(decode(rebuilt), pictures_, 0);
}

// A client that joins late has just the units from index 4 on. Its fresh decoder can start there
// because that picture is an IDR picture that refers to nothing earlier and brings its own
// parameter sets.
TEST_F(HevcFfmpegFromLibx265, DecodingStartsAtTheForcedKeyframe) {
    ASSERT_EQ(stream_.access_units.size(), static_cast<std::size_t>(kFrames));
    const auto rebuilt = send_and_receive(stream_.access_units, kForcedKeyframe);
    expect_pictures(decode(rebuilt), pictures_, kForcedKeyframe);
}

// libx265 pads pictures to whole coding blocks and declares the picture in its window: the size
// read from its sequence parameter set is the picture's, whatever the chroma layout.
TEST(HevcSpsFromLibx265, ThePictureSizeIsTheEncodedOne) {
    struct Case {
        std::uint32_t width, height;
        ::corvane::test::SampleFormat format;
    };
    // Coding blocks are at least 8 samples wide, so 1366 can't be coded without padding: the coded
    // width is 1368 or more and the window must cut it back. The window counts in chroma samples,
    // two luma samples each in 4:2:0 and one in 4:4:4, so both layouts are needed.
    const Case cases[] = {
        {64, 64, ::corvane::test::SampleFormat::Yuv420},    {1366, 768, ::corvane::test::SampleFormat::Yuv420},
        {650, 350, ::corvane::test::SampleFormat::Yuv444},  {1920, 1080, ::corvane::test::SampleFormat::Yuv420},
        {202, 98, ::corvane::test::SampleFormat::Yuv420Ten},
    };
    for (const Case& c : cases) {
        // One flat picture is enough, since the size comes from the parameter set and not from the
        // picture data.
        const std::vector<::corvane::test::YuvPicture> picture{::corvane::test::flat_picture(c.width, c.height, c.format, 80, 90, 100)};
        const auto frames = ::corvane::test::encode_frames({.width = c.width, .height = c.height, .format = c.format}, picture);
        ASSERT_TRUE(frames && frames->size() == 1u) << c.width << "x" << c.height;
        std::optional<SequencePictureSize> size;
        for (const auto& set : frames->front().parameter_sets) {
            if (is_sequence_parameter_set(set)) size = sequence_picture_size(set);
        }
        ASSERT_TRUE(size) << c.width << "x" << c.height;
        EXPECT_EQ(size->width, c.width);
        EXPECT_EQ(size->height, c.height);
        // Just a lower bound, because the padding depends on the block size the encoder chose.
        EXPECT_GE(size->coded_width, c.width);
        EXPECT_GE(size->coded_height, c.height);
    }
}

}  // namespace
}  // namespace corvane::protocol
