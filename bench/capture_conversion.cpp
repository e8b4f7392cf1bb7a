// Capturing and converting a 1920x1080 display on Xvfb, against reading the same screen plainly
// in the same run.
//
// An X server of its own (Xvfb, 1920x1080x24) with one monitor; a second X client draws a small
// rectangle before every frame, so that every read has a change to find. Measured, each over the
// same number of frames:
// - plain: XShmGetImage of the whole screen into a shared-memory image and a memcpy of its 8 MB
//   out of it (what any screen reader has to do);
// - capture + conversion: the host's desktop duplication waits for the change (XDamage) and reads
//   the image (XShmGetImage), the capture copies it, and the video processor converts it to NV12
//   (FFmpeg's scaler, BT.709 limited range), read back into memory; and the same with an encoder
//   device (pictures stay in the device's textures);
// - HDR: the same capture converted to P010 by our own PQ code;
// - the capture thread at 60 fps with the drawing client changing the screen all the time:
//   pictures per second delivered to the sink.
// The figure is the ratio of capture + conversion to plain, per frame.
//
// Usage: bench_capture_conversion [frames]

#include <sys/ipc.h>
#include <sys/shm.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "corvane/platform/monitors.hpp"
#include "linux/memory_graphics_device.hpp"
#include "support/x_drawing.hpp"
#include "support/xvfb.hpp"
#include "video/capture_thread.hpp"
#include "video/desktop_conversion.hpp"
#include "video/duplication.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>

namespace {

using namespace corvane;
using namespace corvane::host;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

double ms_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

void report(const char* what, int frames, double total_ms, double baseline_ms) {
    const double per_frame = total_ms / frames;
    std::printf("%-44s %8.1f frames/s %8.3f ms/frame", what, 1000.0 / per_frame, per_frame);
    if (baseline_ms > 0) std::printf("   x%.2f of plain", per_frame / baseline_ms);
    std::printf("\n");
}

// XShmGetImage of the whole screen and a copy of its bytes, as any screen reader does.
double plain_read(const std::string& display_name, test::XDrawing& drawing, int frames) {
    ::Display* display = XOpenDisplay(display_name.c_str());
    if (!display) {
        std::fprintf(stderr, "cannot open %s\n", display_name.c_str());
        std::exit(1);
    }
    const int screen = DefaultScreen(display);
    XShmSegmentInfo segment{};
    XImage* image = XShmCreateImage(display, DefaultVisual(display, screen), DefaultDepth(display, screen), ZPixmap,
                                    nullptr, &segment, kWidth, kHeight);
    const std::size_t size = std::size_t(image->bytes_per_line) * kHeight;
    segment.shmid = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    segment.shmaddr = image->data = static_cast<char*>(shmat(segment.shmid, nullptr, 0));
    XShmAttach(display, &segment);
    XSync(display, False);
    shmctl(segment.shmid, IPC_RMID, nullptr);
    std::vector<std::uint8_t> copy(size);

    const auto start = Clock::now();
    for (int i = 0; i < frames; ++i) {
        drawing.fill(i % 1800, i % 1000, 64, 64, std::uint8_t(i), 128, 200);
        XShmGetImage(display, DefaultRootWindow(display), image, 0, 0, AllPlanes);
        std::memcpy(copy.data(), image->data, size);
    }
    const double total = ms_between(start, Clock::now());
    XShmDetach(display, &segment);
    XDestroyImage(image);
    shmdt(segment.shmaddr);
    XCloseDisplay(display);
    return total;
}

// The host's duplication, copy and conversion, frame by frame (no pacing).
double capture_and_convert(const platform::Monitor& display, test::XDrawing& drawing, int frames, bool hdr,
                           std::shared_ptr<GpuDevice> encoder_device) {
    auto duplication = setup_duplication(platform::system_displays(), display, kWidth, kHeight, 60,
                                         std::move(encoder_device), nullptr, hdr, system_capture_clock());
    if (!duplication) {
        std::fprintf(stderr, "set-up failed: %s\n", duplication.error().chain_text().c_str());
        std::exit(1);
    }
    auto& clock = system_capture_clock();
    std::size_t bytes = 0;
    const auto one = [&](int i) {
        drawing.fill(i % 1800, i % 1000, 64, 64, std::uint8_t(i), 128, 200);
        for (;;) {
            auto frame = duplication->duplication->acquire_next_frame(1000ms);
            if (!frame) {
                std::fprintf(stderr, "no frame: %s\n", frame.error().reason.chain_text().c_str());
                std::exit(1);
            }
            if (!frame->image) continue;
            if (auto copied = copy_desktop_image(*duplication, *frame->image); !copied) {
                std::fprintf(stderr, "copy failed: %s\n", copied.error().chain_text().c_str());
                std::exit(1);
            }
            duplication->duplication->release_frame();
            break;
        }
        auto converted = convert_frame(*duplication, std::nullopt, clock, clock.now());
        auto* picture = std::get_if<ConvertedPicture>(&converted);
        if (!picture) {
            std::fprintf(stderr, "conversion failed\n");
            std::exit(1);
        }
        if (auto* memory = std::get_if<FramePayload::Memory>(&picture->payload.picture)) bytes += memory->bytes.size();
    };
    one(0);  // the first image builds the converter
    const auto start = Clock::now();
    for (int i = 1; i <= frames; ++i) one(i);
    const double total = ms_between(start, Clock::now());
    if (bytes == 0 && !duplication->encoder_device) std::exit(1);
    return total;
}

// The capture thread at 60 fps on a screen that changes all the time.
void capture_thread_rate(const platform::Monitor& display, const std::string& display_name) {
    std::atomic<int> frames{0};
    CaptureSettings settings;
    settings.display = display;
    settings.output_width = kWidth;
    settings.output_height = kHeight;
    settings.frame_rate = 60;
    settings.frame_sink = [&](CapturedFrame) { frames.fetch_add(1); };
    std::atomic<bool> drawing_on{true};
    std::thread drawer([&] {
        auto drawing = test::XDrawing::open(display_name);
        for (int i = 0; drawing_on.load(); ++i) {
            drawing->fill(i % 1800, i % 1000, 64, 64, std::uint8_t(i), 64, 32);
            std::this_thread::sleep_for(2ms);
        }
    });
    auto handle = spawn_test_capture_thread(std::move(settings));
    if (!handle) {
        std::fprintf(stderr, "capture failed: %s\n", handle.error().chain_text().c_str());
        std::exit(1);
    }
    std::this_thread::sleep_for(1s);
    const int before = frames.load();
    const auto start = Clock::now();
    std::this_thread::sleep_for(5s);
    const int delivered = frames.load() - before;
    const double seconds = ms_between(start, Clock::now()) / 1000;
    handle->stop();
    drawing_on.store(false);
    drawer.join();
    std::printf("%-44s %8.1f frames/s (asked 60; the pacer lets up to 66 out)\n", "capture thread, 60 fps, busy screen",
                delivered / seconds);
}

}  // namespace

int main(int argc, char** argv) {
    const int frames = argc > 1 ? std::atoi(argv[1]) : 300;
    std::string why;
    auto server = test::Xvfb::start({.width = kWidth, .height = kHeight}, why);
    if (!server) {
        std::fprintf(stderr, "no X server: %s\n", why.c_str());
        return 1;
    }
    setenv("DISPLAY", server->display().c_str(), 1);
    auto drawing = test::XDrawing::open(server->display());
    auto monitors = platform::list_monitors();
    if (!drawing || !monitors || monitors->empty()) {
        std::fprintf(stderr, "no monitor on %s\n", server->display().c_str());
        return 1;
    }
    const auto display = monitors->front();
    std::printf("%dx%d on Xvfb %s, %d frames each\n", kWidth, kHeight, server->display().c_str(), frames);

    const double plain = plain_read(server->display(), *drawing, frames) / frames;
    report("plain: XShmGetImage + memcpy", frames, plain * frames, 0);
    const double sdr = capture_and_convert(display, *drawing, frames, false, nullptr);
    report("capture + conversion to NV12 (memory)", frames, sdr, plain);
    auto device = std::make_shared<GpuDevice>(
        GpuDevice{"Xvfb", std::make_unique<platform::MemoryGraphicsDevice>(platform::AdapterLuid{}), {}});
    const double texture = capture_and_convert(display, *drawing, frames, false, device);
    report("capture + conversion to NV12 (texture)", frames, texture, plain);
    const int hdr_frames = std::max(frames / 5, 10);
    const double hdr = capture_and_convert(display, *drawing, hdr_frames, true, nullptr);
    report("capture + conversion to P010 (memory)", hdr_frames, hdr, plain);
    capture_thread_rate(display, server->display());
    return 0;
}
