#pragma once

// A busy desktop on an X server, for the picture benchmarks' real-display rounds: an X client
// that changes most of the screen 60 times a second (or at a period given) as a person's desktop
// does when it is busy
// (a page of text scrolling, a moving colour picture, rectangles sliding about, a changing line
// of text along the top), far harder to encode than the host's test pattern. Each change carries
// a counter in frame_stamp.hpp's blocks (at the top left and the bottom left of the screen), and
// the CLOCK_MONOTONIC time the server had drawn it (after XSync) is kept, so that a viewer that
// reads the counter from its decoded pictures gives the time from a change on the screen to its
// decoded picture, and a reader of the screen a window shows the picture on, the time to the
// picture shown.
//
// Xlib's macros rewrite names after it: include this header last.

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "frame_stamp.hpp"

namespace corvane::bench {

inline std::int64_t monotonic_ns() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

class BusyDesktop {
public:
    struct Change {
        std::uint16_t counter = 0;
        std::int64_t drawn_ns = 0;
    };

    // A change 60 times a second.
    static constexpr std::chrono::nanoseconds kRefresh{1'000'000'000 / 60};

    // Draws on `display` (":N") from a thread of its own until the object goes, a change every
    // `period`; `ok()` says whether it reached the server.
    BusyDesktop(const std::string& display, int width, int height, std::chrono::nanoseconds period = kRefresh)
        : width_(width), height_(height), period_(period) {
        display_ = XOpenDisplay(display.c_str());
        if (!display_) return;
        prepare();
        thread_ = std::thread([this] { draw_loop(); });
    }
    ~BusyDesktop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (display_) XCloseDisplay(display_);
    }
    BusyDesktop(const BusyDesktop&) = delete;
    BusyDesktop& operator=(const BusyDesktop&) = delete;

    bool ok() const { return display_ != nullptr; }

    // Every change drawn so far.
    std::vector<Change> changes() {
        std::lock_guard lock(mutex_);
        return changes_;
    }

private:
    static constexpr int kBarHeight = 40;
    static constexpr int kLine = 15;

    unsigned long colour(int red, int green, int blue) const {
        // Xvfb's 24-bit TrueColor: the channels sit in the pixel as the visual's masks say.
        return (static_cast<unsigned long>(red) << 16) | (static_cast<unsigned long>(green) << 8) |
               static_cast<unsigned long>(blue);
    }

    // The page that scrolls (three screens of text lines) and the colour picture that moves,
    // drawn once on the server.
    void prepare() {
        const int screen = DefaultScreen(display_);
        root_ = RootWindow(display_, screen);
        const int depth = DefaultDepth(display_, screen);
        gc_ = XCreateGC(display_, root_, 0, nullptr);
        page_width_ = width_ * 3 / 5;
        page_height_ = height_ * 3;
        page_ = XCreatePixmap(display_, root_, static_cast<unsigned>(page_width_), static_cast<unsigned>(page_height_),
                              static_cast<unsigned>(depth));
        XSetForeground(display_, gc_, colour(250, 250, 246));
        XFillRectangle(display_, page_, gc_, 0, 0, static_cast<unsigned>(page_width_), static_cast<unsigned>(page_height_));
        std::mt19937 random(51);
        static const char* const kWords[] = {"the", "picture", "path", "encoder", "frame", "display", "latency",
                                             "session", "capture", "decoded", "window", "desktop", "colour",
                                             "moves", "quickly", "across", "screen", "while", "text", "scrolls"};
        for (int y = kLine; y < page_height_; y += kLine) {
            const bool heading = random() % 11 == 0;
            XSetForeground(display_, gc_, heading ? colour(30, 70, 170) : colour(20, 20, 20));
            std::string line;
            const int words = 6 + static_cast<int>(random() % 14);
            for (int w = 0; w < words; ++w) line += std::string(kWords[random() % std::size(kWords)]) + " ";
            XDrawString(display_, page_, gc_, 8 + static_cast<int>(random() % 40), y, line.c_str(),
                        static_cast<int>(line.size()));
            if (heading) XDrawString(display_, page_, gc_, 9, y, line.c_str(), static_cast<int>(line.size()));
        }
        art_width_ = (width_ - page_width_) * 2;
        art_height_ = height_;
        art_ = XCreatePixmap(display_, root_, static_cast<unsigned>(art_width_), static_cast<unsigned>(art_height_),
                             static_cast<unsigned>(depth));
        std::vector<std::uint32_t> pixels(static_cast<std::size_t>(art_width_) * static_cast<std::size_t>(art_height_));
        for (int y = 0; y < art_height_; ++y)
            for (int x = 0; x < art_width_; ++x) {
                const double u = x / 97.0;
                const double v = y / 61.0;
                const auto channel = [](double value) { return static_cast<std::uint32_t>(127.5 + 127.5 * value); };
                pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(art_width_) + static_cast<std::size_t>(x)] =
                    (channel(std::sin(u + std::sin(v))) << 16) | (channel(std::cos(v * 1.3 - u * 0.4)) << 8) |
                    channel(std::sin((u + v) * 0.7));
            }
        XImage* image = XCreateImage(display_, DefaultVisual(display_, screen), static_cast<unsigned>(depth), ZPixmap, 0,
                                     reinterpret_cast<char*>(pixels.data()), static_cast<unsigned>(art_width_),
                                     static_cast<unsigned>(art_height_), 32, 0);
        XPutImage(display_, art_, gc_, image, 0, 0, 0, 0, static_cast<unsigned>(art_width_),
                  static_cast<unsigned>(art_height_));
        image->data = nullptr;  // the vector owns the pixels
        XDestroyImage(image);
        XSync(display_, False);
    }

    void draw(std::uint32_t frame) {
        const auto counter = static_cast<std::uint16_t>(frame);
        // The page scrolls four pixels a change, as a page does under a wheel held down.
        const int scroll = static_cast<int>((frame * 4) % static_cast<std::uint32_t>(page_height_ - height_));
        XCopyArea(display_, page_, root_, gc_, 0, scroll, static_cast<unsigned>(page_width_),
                  static_cast<unsigned>(height_ - kBarHeight), 0, kBarHeight);
        // The colour picture drifts diagonally over the upper right.
        const int right = width_ - page_width_;
        const int art_shown = height_ * 3 / 5 - kBarHeight;
        const int drift = static_cast<int>((frame * 5) % static_cast<std::uint32_t>(art_width_ - right));
        XCopyArea(display_, art_, root_, gc_, drift, static_cast<int>((frame * 3) % static_cast<std::uint32_t>(art_height_ - art_shown)),
                  static_cast<unsigned>(right), static_cast<unsigned>(art_shown), page_width_, kBarHeight);
        // Rectangles slide over a plain ground in the lower right.
        const int box_top = kBarHeight + art_shown;
        const int box_height = height_ - box_top;
        XSetForeground(display_, gc_, colour(46, 52, 64));
        XFillRectangle(display_, root_, gc_, page_width_, box_top, static_cast<unsigned>(right),
                       static_cast<unsigned>(box_height));
        for (int index = 0; index < 12; ++index) {
            const int size = 40 + index * 9;
            const int span_x = std::max(1, right - size);
            const int span_y = std::max(1, box_height - size);
            const int x = static_cast<int>((frame * static_cast<std::uint32_t>(3 + index) + static_cast<std::uint32_t>(index * 71)) %
                                           static_cast<std::uint32_t>(span_x));
            const int y = static_cast<int>((frame * static_cast<std::uint32_t>(2 + index % 5) + static_cast<std::uint32_t>(index * 37)) %
                                           static_cast<std::uint32_t>(span_y));
            XSetForeground(display_, gc_, colour(60 + index * 15, 200 - index * 12, 90 + (index * 40) % 160));
            XFillRectangle(display_, root_, gc_, page_width_ + x, box_top + y, static_cast<unsigned>(size),
                           static_cast<unsigned>(size));
        }
        // The top bar: a changing line of text beside the stamp.
        XSetForeground(display_, gc_, colour(36, 36, 40));
        XFillRectangle(display_, root_, gc_, peer::kStampWidth, 0, static_cast<unsigned>(width_ - peer::kStampWidth),
                       kBarHeight);
        XFillRectangle(display_, root_, gc_, 0, peer::kStampHeight, peer::kStampWidth,
                       kBarHeight - peer::kStampHeight);
        XSetForeground(display_, gc_, colour(230, 230, 230));
        const std::string bar = "change " + std::to_string(frame) + "   build " + std::to_string(frame * 7919 % 100000);
        XDrawString(display_, root_, gc_, peer::kStampWidth + 16, 26, bar.c_str(), static_cast<int>(bar.size()));
        // The stamp at the top left, and again at the bottom left, where a window that shows the
        // picture under its own title bar still shows it.
        for (const int top : {0, height_ - peer::kStampHeight}) {
            for (int index = 0; index < peer::kStampBlocks; ++index) {
                XSetForeground(display_, gc_,
                               peer::stamp_block_white(counter, index) ? colour(255, 255, 255) : colour(0, 0, 0));
                XFillRectangle(display_, root_, gc_, index * peer::kStampBlock, top, peer::kStampBlock,
                               peer::kStampBlock);
            }
        }
        XSync(display_, False);
    }

    // Changes on an absolute schedule, so a slow change does not slow the rate.
    void draw_loop() {
        const std::int64_t period = period_.count();
        timespec next{};
        ::clock_gettime(CLOCK_MONOTONIC, &next);
        for (std::uint32_t frame = 1; !stop_; ++frame) {
            draw(frame);
            const Change change{static_cast<std::uint16_t>(frame), monotonic_ns()};
            {
                std::lock_guard lock(mutex_);
                changes_.push_back(change);
            }
            next.tv_nsec += period;
            while (next.tv_nsec >= 1'000'000'000) {
                next.tv_nsec -= 1'000'000'000;
                ++next.tv_sec;
            }
            while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) != 0) {
            }
        }
    }

    const int width_;
    const int height_;
    const std::chrono::nanoseconds period_;
    Display* display_ = nullptr;
    Window root_ = 0;
    GC gc_{};
    Pixmap page_ = 0;
    Pixmap art_ = 0;
    int page_width_ = 0;
    int page_height_ = 0;
    int art_width_ = 0;
    int art_height_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<Change> changes_;
    std::thread thread_;
};

// `count` screens of `display`, a change apart while the busy desktop draws, as BGRA rows.
inline std::vector<std::vector<std::uint8_t>> grab_screens(const std::string& display, int width, int height,
                                                           int count) {
    std::vector<std::vector<std::uint8_t>> screens;
    Display* connection = XOpenDisplay(display.c_str());
    if (!connection) return screens;
    const Window root = DefaultRootWindow(connection);
    for (int index = 0; index < count; ++index) {
        XImage* image = XGetImage(connection, root, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height),
                                  AllPlanes, ZPixmap);
        if (!image) break;
        std::vector<std::uint8_t> bgra(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
        for (int y = 0; y < height; ++y)
            std::copy_n(reinterpret_cast<const std::uint8_t*>(image->data) + static_cast<std::size_t>(y) *
                                                                              static_cast<std::size_t>(image->bytes_per_line),
                        static_cast<std::size_t>(width) * 4, bgra.data() + static_cast<std::size_t>(y) * width * 4);
        XDestroyImage(image);
        screens.push_back(std::move(bgra));
        std::this_thread::sleep_for(std::chrono::microseconds(16'667));
    }
    XCloseDisplay(connection);
    return screens;
}

}  // namespace corvane::bench
