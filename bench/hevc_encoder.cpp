// The host's encoder thread against libx265 alone, through libavcodec with the same settings, in
// the same run.
//
// Both encode the same moving pictures at 1920x1080 and 1280x720, 60 pictures a second, CBR at
// 20 and 10 Mbit/s, libx265's fastest preset tuned for zero latency, no B-frames, no keyframe
// but the first. One picture at a time: the next goes in once the last one's access unit is out,
// as a live stream with an encoder that keeps up would run.
// - raw: avcodec_send_frame and avcodec_receive_packet on ready YUV 4:2:0 frames.
// - thread: NV12 pictures through send_frame to "corvane-encoder", which copies them into the
//   encoder's layout, encodes, splits each access unit and hands it to a sink; the next picture
//   is made ready while the current one is encoded, as the capture would.
// Both encoders stay open and take turns in short blocks, so that a machine busy with other work
// slows both alike; the figure is the ratio of their pictures a second over all blocks. The
// processor time each used (on all the process's threads) is shown too: it is less swayed by
// other work on the machine.
//
// Usage: bench_hevc_encoder [blocks] [pictures per block]

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <algorithm>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

#include "video/encoder_thread.hpp"

#include "raw_x265.hpp"

namespace {

using namespace corvane;
using namespace corvane::host;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kFps = 60;
constexpr int kPictureCycle = 8;
constexpr int kWarmUp = 10;

struct Size {
    std::uint32_t width;
    std::uint32_t height;
    std::uint32_t bitrate;
};

// Planes of one picture: a drifting gradient with fine texture and a moving square.
struct Planes {
    std::vector<std::uint8_t> y, cb, cr;
};

Planes make_planes(const Size& size, int index) {
    Planes planes{std::vector<std::uint8_t>(std::size_t{size.width} * size.height),
                  std::vector<std::uint8_t>(std::size_t{size.width} * size.height / 4),
                  std::vector<std::uint8_t>(std::size_t{size.width} * size.height / 4)};
    std::uint32_t noise = 12345u + static_cast<std::uint32_t>(index);
    for (std::uint32_t row = 0; row < size.height; ++row) {
        for (std::uint32_t column = 0; column < size.width; ++column) {
            noise = noise * 1664525u + 1013904223u;
            const std::uint32_t left = 100 + 24 * static_cast<std::uint32_t>(index);
            const bool square = column >= left && column < left + size.width / 6 && row >= size.height / 3 &&
                                row < size.height / 2;
            const std::uint32_t value = square ? 220 : 16 + (column / 3 + row / 2 + 5 * index) % 200 + (noise >> 29);
            planes.y[std::size_t{row} * size.width + column] = static_cast<std::uint8_t>(value);
        }
    }
    for (std::uint32_t row = 0; row < size.height / 2; ++row) {
        for (std::uint32_t column = 0; column < size.width / 2; ++column) {
            planes.cb[std::size_t{row} * size.width / 2 + column] = static_cast<std::uint8_t>(64 + (column + index) % 128);
            planes.cr[std::size_t{row} * size.width / 2 + column] = static_cast<std::uint8_t>(64 + (row + 2 * index) % 128);
        }
    }
    return planes;
}

std::vector<std::uint8_t> nv12_of(const Planes& planes) {
    std::vector<std::uint8_t> bytes(planes.y);
    for (std::size_t pair = 0; pair < planes.cb.size(); ++pair) {
        bytes.push_back(planes.cb[pair]);
        bytes.push_back(planes.cr[pair]);
    }
    return bytes;
}

using bench::Frame;

Frame frame_of(const Size& size, const Planes& planes) {
    Frame frame(av_frame_alloc());
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = static_cast<int>(size.width);
    frame->height = static_cast<int>(size.height);
    if (av_frame_get_buffer(frame.get(), 0) < 0) std::abort();
    const auto copy = [&](int plane, const std::vector<std::uint8_t>& from, std::uint32_t width, std::uint32_t rows) {
        for (std::uint32_t row = 0; row < rows; ++row) {
            std::copy_n(from.data() + std::size_t{row} * width, width, frame->data[plane] + row * frame->linesize[plane]);
        }
    };
    copy(0, planes.y, size.width, size.height);
    copy(1, planes.cb, size.width / 2, size.height / 2);
    copy(2, planes.cr, size.width / 2, size.height / 2);
    return frame;
}

// libx265 alone: one picture in, its access unit out.
class RawEncoder {
public:
    RawEncoder(const Size& size, const std::vector<Planes>& pictures)
        : context_(bench::open_raw_x265(size.width, size.height, kFps, size.bitrate)), packet_(av_packet_alloc()) {
        for (const auto& planes : pictures) frames_.push_back(frame_of(size, planes));
    }

    void encode(int index) {
        AVFrame* frame = frames_[static_cast<std::size_t>(index % kPictureCycle)].get();
        frame->pts = index;
        if (avcodec_send_frame(context_.get(), frame) < 0) std::abort();
        int got = 0;
        while (avcodec_receive_packet(context_.get(), packet_.get()) == 0) {
            ++got;
            av_packet_unref(packet_.get());
        }
        if (got != 1) std::abort();
    }

private:
    bench::CodecContext context_;
    bench::Packet packet_;
    std::vector<Frame> frames_;
};

// The encoder thread: one picture sent, the next made ready meanwhile, its frame awaited.
class ThreadEncoder {
public:
    ThreadEncoder(const Size& size, std::vector<std::vector<std::uint8_t>> pictures) : pictures_(std::move(pictures)) {
        const EncoderSettings settings{.width = size.width,
                                       .height = size.height,
                                       .fps = kFps,
                                       .bitrate = size.bitrate,
                                       .rate_control = RateControl::Cbr,
                                       .software_only = true};
        auto handle = spawn_test_encoder_thread(settings, [this](EncodedFrame) {
            {
                const std::lock_guard lock(mutex_);
                ++frames_;
            }
            condition_.notify_one();
        });
        if (!handle) {
            std::fprintf(stderr, "no encoder thread: %s\n", handle.error().chain_text().c_str());
            std::exit(1);
        }
        handle_.emplace(std::move(*handle));
        next_ = picture(0);
    }

    ~ThreadEncoder() {
        handle_.reset();
        // The thread lets go of the sink, which points here, as it ends.
        std::unique_lock lock(mutex_);
    }

    void encode(int index) {
        send_frame(handle_->sender, *handle_->in_flight, std::move(next_), index == 0);
        next_ = picture(index + 1);
        std::unique_lock lock(mutex_);
        condition_.wait(lock, [&] { return frames_ >= static_cast<std::size_t>(index) + 1; });
    }

private:
    CapturedFrame picture(int index) const {
        CapturedFrame frame;
        frame.payload.picture = FramePayload::Memory{pictures_[static_cast<std::size_t>(index % kPictureCycle)]};
        frame.made_at = Clock::now();
        return frame;
    }

    std::vector<std::vector<std::uint8_t>> pictures_;
    std::mutex mutex_;
    std::condition_variable condition_;
    std::size_t frames_ = 0;
    std::optional<EncoderHandle> handle_;
    CapturedFrame next_;
};

// Seconds of processor time the whole process has used, on every thread.
double process_cpu_seconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

struct BlockTime {
    double wall = 0;
    double cpu = 0;
};

template <class Encoder>
BlockTime timed_block(Encoder& encoder, int& index, int pictures) {
    const auto start = Clock::now();
    const double cpu_start = process_cpu_seconds();
    for (int done = 0; done < pictures; ++done) encoder.encode(index++);
    return BlockTime{std::chrono::duration<double>(Clock::now() - start).count(), process_cpu_seconds() - cpu_start};
}

}  // namespace

int main(int argc, char** argv) {
    const int blocks = argc > 1 ? std::atoi(argv[1]) : 24;
    const int per_block = argc > 2 ? std::atoi(argv[2]) : 10;
    if (blocks <= 0 || per_block <= 0) {
        std::fprintf(stderr, "usage: bench_hevc_encoder [blocks] [pictures per block]\n");
        return 2;
    }
    std::printf("libx265 ultrafast, zero latency, CBR, %u pictures a second; %d blocks of %d pictures each, "
                "alternating, after %d\n",
                kFps, blocks, per_block, kWarmUp);
    for (const Size size : {Size{1920, 1080, 20'000'000}, Size{1280, 720, 10'000'000}}) {
        std::vector<Planes> planes;
        std::vector<std::vector<std::uint8_t>> nv12;
        for (int index = 0; index < kPictureCycle; ++index) {
            planes.push_back(make_planes(size, index));
            nv12.push_back(nv12_of(planes.back()));
        }
        RawEncoder raw(size, planes);
        ThreadEncoder thread(size, nv12);
        int raw_index = 0;
        int thread_index = 0;
        timed_block(raw, raw_index, kWarmUp);
        timed_block(thread, thread_index, kWarmUp);
        BlockTime raw_total;
        BlockTime thread_total;
        std::vector<double> ratios;
        for (int block = 0; block < blocks; ++block) {
            // Each goes first every other block, so that a change of load meets both alike.
            BlockTime raw_time;
            BlockTime thread_time;
            if (block % 2 == 0) {
                raw_time = timed_block(raw, raw_index, per_block);
                thread_time = timed_block(thread, thread_index, per_block);
            } else {
                thread_time = timed_block(thread, thread_index, per_block);
                raw_time = timed_block(raw, raw_index, per_block);
            }
            raw_total.wall += raw_time.wall;
            raw_total.cpu += raw_time.cpu;
            thread_total.wall += thread_time.wall;
            thread_total.cpu += thread_time.cpu;
            ratios.push_back(raw_time.wall / thread_time.wall);
        }
        std::sort(ratios.begin(), ratios.end());
        const double pictures = static_cast<double>(blocks) * per_block;
        std::printf("%4ux%-4u raw %6.1f pictures/s   thread %6.1f pictures/s   thread/raw %.3f "
                    "(blocks: median %.3f, middle half %.3f to %.3f)\n",
                    size.width, size.height, pictures / raw_total.wall, pictures / thread_total.wall,
                    raw_total.wall / thread_total.wall, ratios[ratios.size() / 2], ratios[ratios.size() / 4],
                    ratios[ratios.size() * 3 / 4]);
        std::printf("          processor time per picture: raw %6.1f ms   thread %6.1f ms   raw/thread %.3f\n",
                    raw_total.cpu / pictures * 1e3, thread_total.cpu / pictures * 1e3,
                    raw_total.cpu / thread_total.cpu);
    }
    return 0;
}
