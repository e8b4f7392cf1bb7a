// The client's decoder beside libavcodec's own HEVC decoder on the same streams, in the same run.
//
// Streams of moving pictures at 1280×720 and 1920×1080 (8-bit, and a 10-bit PQ stream at
// 1920×1080) are encoded once with libx265 (ultrafast, one keyframe). Measured, best of several
// passes over the whole stream, raw and client passes taking turns:
// - raw: the Annex-B access units through avcodec_send_packet / avcodec_receive_frame with the
//   settings the client's decoder uses (one thread, low delay), pictures left in libavcodec's
//   planes;
// - client: VideoDecoder::decode of the video frames, that is Annex B, the decoder, NV12 or P010
//   written out, and the conversion the window gets (RGBA, or the tone mapping for PQ).
// The ratio is client fps / raw fps. Where `ffmpeg` is on PATH (a baseline only), also the
// figure the project tracks for the 8-bit streams: the same stream as an Annex-B file through
// `ffmpeg -threads 1 -c:v hevc -i FILE -pix_fmt rgba -f null -`, timed by its own -benchmark
// (the decoding and conversion loop, without the program's start), best of the passes; the goal
// is a ratio of at least 0.9. Then each conversion alone, per frame.
//
// Usage: bench_video_decoder [frames per stream] [passes]

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}

#include "corvane/protocol/hevc.hpp"
#include "media/picture_conversion.hpp"
#include "media/tone_mapping.hpp"
#include "media/video_decoder.hpp"
#include "support/child_process.hpp"
#include "support/x265_stream.hpp"

namespace {

using namespace corvane;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A drifting diagonal gradient with a bright square that crosses the picture: every frame differs.
test::YuvPicture moving_picture(std::uint32_t width, std::uint32_t height, test::SampleFormat format, std::uint32_t t) {
    const bool ten = format == test::SampleFormat::Yuv420Ten;
    test::YuvPicture p = test::flat_picture(width, height, format, 0, 0, 0);
    const std::uint32_t side = height / 4;
    const std::uint32_t left = (t * 8) % (width - side);
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            const bool square = x >= left && x < left + side && y >= side && y < 2 * side;
            const std::uint32_t v = square ? 235 : 16 + (x + 2 * y + 4 * t) % 200;
            p.y[std::size_t{y} * width + x] = static_cast<std::uint16_t>(ten ? v * 4 : v);
        }
    }
    for (std::uint32_t y = 0; y < height / 2; ++y) {
        for (std::uint32_t x = 0; x < width / 2; ++x) {
            const std::uint32_t cb = 64 + (x + t) % 128;
            const std::uint32_t cr = 64 + (y + 2 * t) % 128;
            p.cb[std::size_t{y} * (width / 2) + x] = static_cast<std::uint16_t>(ten ? cb * 4 : cb);
            p.cr[std::size_t{y} * (width / 2) + x] = static_cast<std::uint16_t>(ten ? cr * 4 : cr);
        }
    }
    return p;
}

// Seconds for one pass of libavcodec alone.
double raw_pass(const std::vector<std::vector<std::uint8_t>>& access_units) {
    const Clock::time_point start = Clock::now();
    AVCodecContext* context = avcodec_alloc_context3(avcodec_find_decoder(AV_CODEC_ID_HEVC));
    context->thread_count = 1;
    context->flags |= AV_CODEC_FLAG_LOW_DELAY;
    context->apply_cropping = 0;
    if (avcodec_open2(context, context->codec, nullptr) < 0) std::abort();
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    std::size_t pictures = 0;
    for (const auto& unit : access_units) {
        packet->data = const_cast<std::uint8_t*>(unit.data());
        packet->size = static_cast<int>(unit.size());
        if (avcodec_send_packet(context, packet) < 0) std::abort();
        while (avcodec_receive_frame(context, frame) == 0) {
            ++pictures;
            av_frame_unref(frame);
        }
    }
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&context);
    if (pictures != access_units.size()) std::abort();
    return seconds_since(start);
}

// Seconds for one pass of the client's decoder.
double client_pass(const std::vector<protocol::VideoFrame>& frames) {
    const Clock::time_point start = Clock::now();
    client::VideoDecoder decoder;
    std::size_t pictures = 0;
    client::PictureCallback count = [&pictures](client::DecoderResult result) {
        if (!std::holds_alternative<client::DecodedPicture>(result)) {
            std::fprintf(stderr, "decoder: %s\n", std::get<std::string>(result).c_str());
            std::abort();
        }
        ++pictures;
    };
    for (const auto& frame : frames) decoder.decode(frame, false, count);
    if (pictures != frames.size()) std::abort();
    return seconds_since(start);
}

// Seconds of ffmpeg's decoding and RGBA conversion loop over the stream (its "rtime"), or none
// when it did not run.
std::optional<double> ffmpeg_pass(const std::string& ffmpeg, const std::filesystem::path& stream) {
    const auto result = test::run_child(ffmpeg,
                                        {"-hide_banner", "-nostdin", "-loglevel", "info", "-nostats", "-benchmark", "-threads", "1",
                                         "-c:v", "hevc", "-i", stream.string(), "-pix_fmt", "rgba", "-f", "null", "-"},
                                        {{"PATH", "/usr/bin:/bin"}});
    const auto text = result.out + result.err;
    const auto at = text.find("rtime=");
    if (result.exit_code != 0 || at == std::string::npos) return std::nullopt;
    return std::strtod(text.c_str() + at + 6, nullptr);
}

void compare(const char* name, const test::X265Stream& stream, std::size_t count, int passes) {
    std::vector<test::YuvPicture> pictures;
    for (std::size_t t = 0; t < count; ++t) {
        pictures.push_back(moving_picture(stream.width, stream.height, stream.format, static_cast<std::uint32_t>(t)));
    }
    auto frames = test::encode_frames(stream, pictures);
    if (!frames) {
        std::fprintf(stderr, "%s: %s\n", name, frames.error().chain_text().c_str());
        std::exit(1);
    }
    std::vector<std::vector<std::uint8_t>> access_units;
    std::size_t bytes = 0;
    for (const auto& frame : *frames) {
        access_units.push_back(*protocol::frame_to_annexb(frame.parameter_sets, frame.payload));
        bytes += access_units.back().size();
    }
    // The stream as a file for ffmpeg, 8-bit only (the 10-bit one is tone mapped, which ffmpeg's
    // RGBA conversion does not do).
    const std::string ffmpeg = stream.format == test::SampleFormat::Yuv420Ten ? std::string() : test::find_program("ffmpeg");
    const auto file = std::filesystem::temp_directory_path() / ("corvane-bench-" + std::to_string(::getpid()) + ".hevc");
    if (!ffmpeg.empty()) {
        std::ofstream out(file, std::ios::binary);
        for (const auto& unit : access_units) out.write(reinterpret_cast<const char*>(unit.data()), static_cast<std::streamsize>(unit.size()));
    }
    double raw = 1e9;
    double ours = 1e9;
    std::optional<double> baseline;
    for (int pass = 0; pass < passes; ++pass) {
        raw = std::min(raw, raw_pass(access_units));
        ours = std::min(ours, client_pass(*frames));
        if (!ffmpeg.empty()) {
            if (const auto took = ffmpeg_pass(ffmpeg, file)) baseline = std::min(baseline.value_or(1e9), *took);
        }
    }
    if (!ffmpeg.empty()) std::filesystem::remove(file);
    const double n = static_cast<double>(count);
    std::printf("%s, %zu frames, %.0f KiB a frame\n", name, count, static_cast<double>(bytes) / n / 1024);
    std::printf("  raw libavcodec decode        %8.1f fps  %6.2f ms a frame\n", n / raw, raw * 1000 / n);
    std::printf("  client decoder + conversion  %8.1f fps  %6.2f ms a frame\n", n / ours, ours * 1000 / n);
    std::printf("  ratio (client / raw)         %8.3f     (+%.2f ms a frame)\n", raw / ours, (ours - raw) * 1000 / n);
    if (baseline) {
        std::printf("  ffmpeg -threads 1 to rgba    %8.1f fps  %6.2f ms a frame\n", n / *baseline, *baseline * 1000 / n);
        std::printf("  ratio (client / ffmpeg)      %8.3f     (goal >= 0.9)\n", *baseline / ours);
    } else if (stream.format != test::SampleFormat::Yuv420Ten) {
        std::printf("  (the ffmpeg baseline needs ffmpeg on PATH)\n");
    }
    std::fflush(stdout);
}

platform::MediaSample sample_of(const client::PictureLayout& layout) {
    platform::MediaSample sample{.buffer = platform::MediaBuffer(layout.buffer_size())};
    auto bytes = sample.buffer->storage();
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 31 + (i >> 11));
    (void)sample.buffer->set_current_length(bytes.size());
    return sample;
}

// Milliseconds per call, the best of several runs of `repeat` calls.
double per_call_ms(int repeat, const std::function<void()>& call) {
    double best = 1e9;
    for (int run = 0; run < 5; ++run) {
        const Clock::time_point start = Clock::now();
        for (int i = 0; i < repeat; ++i) call();
        best = std::min(best, seconds_since(start) * 1000 / repeat);
    }
    return best;
}

void conversions() {
    std::printf("conversions, per frame (tone mapping on %u worker threads)\n",
                client::tone_map_workers(std::thread::hardware_concurrency()));
    const struct {
        std::uint32_t width, height, decoded_height;
    } sizes[] = {{1280, 720, 720}, {1920, 1080, 1088}, {3840, 2160, 2160}};
    for (const auto& size : sizes) {
        for (const bool p010 : {false, true}) {
            const std::uint32_t row = size.width * (p010 ? 2 : 1);
            const client::PictureLayout layout{.visible_width = size.width, .visible_height = size.height,
                                               .decoded_width = size.width, .decoded_height = size.decoded_height,
                                               .stride = (row + 255) / 256 * 256, .p010 = p010};
            const auto sample = sample_of(layout);
            // Into one picture again and again, as the decoder thread converts into its pool's.
            client::PictureBuffer picture(layout.rgba_size());
            const double rgba = per_call_ms(10, [&] {
                if (!client::convert_to_rgba(layout, sample, picture.bytes())) std::abort();
            });
            std::printf("  %4ux%-4u %s  convert_to_rgba %6.2f ms", size.width, size.height, p010 ? "P010" : "NV12", rgba);
            if (p010) {
                std::unique_ptr<client::ToneTables> tables;
                const double toned = per_call_ms(10, [&] {
                    if (!client::tone_map_p010(layout, tables, sample, picture.bytes())) std::abort();
                });
                const double copied = per_call_ms(10, [&] {
                    if (!client::copy_p010(layout, sample)) std::abort();
                });
                std::printf("   tone_map_p010 %6.2f ms   copy_p010 %6.2f ms", toned, copied);
            }
            std::printf("\n");
        }
    }
    const double tables = per_call_ms(3, [] { (void)client::build_tone_tables(); });
    std::printf("  building the tone tables (once per decoder) %.2f ms\n", tables);
}

}  // namespace

int main(int argc, char** argv) {
    av_log_set_level(AV_LOG_ERROR);
    const std::size_t frames = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 120;
    const int passes = argc > 2 ? std::atoi(argv[2]) : 3;
    compare("1280x720 NV12", test::X265Stream{.width = 1280, .height = 720}, frames, passes);
    compare("1920x1080 NV12", test::X265Stream{.width = 1920, .height = 1080}, frames, passes);
    compare("1920x1080 P010 PQ (tone mapped)",
            test::X265Stream{.width = 1920, .height = 1080, .format = test::SampleFormat::Yuv420Ten, .pq = true},
            frames, passes);
    conversions();
    return 0;
}
