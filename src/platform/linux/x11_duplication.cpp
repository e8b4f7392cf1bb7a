#include "linux/x11_duplication.hpp"

#include <poll.h>
#include <sys/shm.h>

#include <algorithm>
#include <chrono>

#include "linux/x11_connection.hpp"
#include "linux/x11_shared_image.hpp"

#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>

namespace corvane::platform::x11 {
namespace {

using SteadyClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The pointer's position is asked this often while a wait lasts: X11 reports moves only to the
// window under the pointer, so the duplication looks instead of listening.
constexpr auto kPointerLook = 8ms;
// How often the monitor's place and size are compared with what the duplication reads.
constexpr auto kGeometryLook = 1s;

// The image of the area in a shared-memory segment that the server writes into. It owns the image
// record and this process's mapping of the segment: a picture handed on (the converter reads it in
// place) may outlive the duplication, when the X server goes away or the capture starts over, and
// must stay readable until the last holder lets go.
class ShmImage final : public GraphicsTexture {
public:
    ShmImage(XImage* image, int width, int height)
        : image_(image),
          description_{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), TextureFormat::Bgra8} {}
    ~ShmImage() override {
        // A shared image's record is freed alone; its bytes are the segment, unmapped here.
        char* mapped = image_->data;
        image_->data = nullptr;
        XDestroyImage(image_);
        if (mapped) shmdt(mapped);
    }
    ShmImage(const ShmImage&) = delete;
    ShmImage& operator=(const ShmImage&) = delete;

    const TextureDescription& description() const override { return description_; }
    std::size_t row_pitch() const override { return static_cast<std::size_t>(image_->bytes_per_line); }
    std::span<std::uint8_t> bytes() override {
        return {reinterpret_cast<std::uint8_t*>(image_->data), row_pitch() * description_.height};
    }
    std::span<const std::uint8_t> bytes() const override {
        return {reinterpret_cast<const std::uint8_t*>(image_->data), row_pitch() * description_.height};
    }

private:
    XImage* image_;
    TextureDescription description_;
};

bool overlaps(const XRectangle& r, const ScreenArea& area) {
    return r.x < area.x + area.width && area.x < r.x + int(r.width) && r.y < area.y + area.height &&
           area.y < r.y + int(r.height);
}

class X11Duplication final : public DesktopDuplication {
public:
    X11Duplication(std::unique_ptr<Connection> connection, ScreenArea area)
        : connection_(std::move(connection)), area_(std::move(area)) {}

    ~X11Duplication() override {
        ::Display* display = connection_->get();
        // A server that went away took its side of these with it.
        const bool alive = !connection_->lost();
        if (alive && damage_) XDamageDestroy(display, damage_);
        if (alive && parts_) XFixesDestroyRegion(display, parts_);
        if (alive && attached_) XShmDetach(display, &segment_);
        if (alive) XSync(display, False);
    }

    std::expected<void, DuplicationFailure> start();

    std::expected<DuplicatedFrame, AcquireFailure> acquire_next_frame(std::chrono::milliseconds timeout) override {
        return wait(timeout, true);
    }
    void release_frame() override {}
    std::expected<DuplicatedFrame, AcquireFailure> wait_for_change(std::chrono::milliseconds timeout) override {
        return wait(timeout, false);
    }
    bool reads_on_demand() const override { return true; }

private:
    void take_events();
    bool monitor_moved();
    // The damage reported since the last look: true when any of it lies in the area.
    bool area_damaged();
    // The pointer's position and shape against the last look: true when either changed.
    bool pointer_changed();
    std::expected<DuplicatedFrame, AcquireFailure> grab(bool pointer_updated);
    // Waits for a change in the area or of the pointer; a change of the area is read at once with
    // `read`, else left for the next reading wait.
    std::expected<DuplicatedFrame, AcquireFailure> wait(std::chrono::milliseconds timeout, bool read);
    // The failure of a duplication whose X server went away (ended, restarted, the user logged
    // out): a dead connection answers nothing, and what it gives back must not be read.
    std::unexpected<AcquireFailure> server_gone() const {
        return std::unexpected(
            AcquireFailure{AcquireStatus::Failed, Error(fmt::format("the X display {} is gone", connection_->name()))});
    }

    std::unique_ptr<Connection> connection_;
    const ScreenArea area_;
    XShmSegmentInfo segment_{};
    // Owns the image and the mapping; `image_` is its record, for the server's reads.
    std::shared_ptr<ShmImage> texture_;
    XImage* image_ = nullptr;
    bool attached_ = false;
    Damage damage_ = 0;
    XserverRegion parts_ = 0;
    int damage_events_ = 0;
    int fixes_events_ = 0;
    int randr_events_ = 0;

    bool first_ = true;  // the first wait gives the image at once
    bool unread_ = false;  // a change was reported and the screen not read since
    bool damage_reported_ = false;
    bool shape_changed_ = false;
    bool screen_changed_ = false;
    bool pointer_known_ = false;
    bool pointer_visible_ = false;
    int pointer_x_ = 0;
    int pointer_y_ = 0;
    SteadyClock::time_point next_geometry_look_ = SteadyClock::now() + kGeometryLook;
};

std::expected<void, DuplicationFailure> X11Duplication::start() {
    ::Display* display = connection_->get();
    const auto refuse = [](std::string what) {
        return std::unexpected(DuplicationFailure{true, Error(std::move(what))});
    };
    int major = 0;
    int minor = 0;
    Bool pixmaps = False;
    int error_base = 0;
    if (!XShmQueryVersion(display, &major, &minor, &pixmaps))
        return refuse(fmt::format("the X server {} has no MIT-SHM", connection_->name()));
    if (!XDamageQueryExtension(display, &damage_events_, &error_base))
        return refuse(fmt::format("the X server {} has no DAMAGE", connection_->name()));
    if (!XFixesQueryExtension(display, &fixes_events_, &error_base))
        return refuse(fmt::format("the X server {} has no XFIXES", connection_->name()));
    if (!XRRQueryExtension(display, &randr_events_, &error_base))
        return refuse(fmt::format("the X server {} has no RandR", connection_->name()));
    int damage_major = 0;
    int damage_minor = 0;
    XDamageQueryVersion(display, &damage_major, &damage_minor);
    int fixes_major = 0;
    int fixes_minor = 0;
    XFixesQueryVersion(display, &fixes_major, &fixes_minor);

    const auto failed = [](std::string what) {
        return std::unexpected(DuplicationFailure{false, Error(std::move(what))});
    };
    const int screen = DefaultScreen(display);
    Visual* visual = DefaultVisual(display, screen);
    const int depth = DefaultDepth(display, screen);
    image_ = XShmCreateImage(display, visual, static_cast<unsigned>(depth), ZPixmap, nullptr, &segment_,
                             static_cast<unsigned>(area_.width), static_cast<unsigned>(area_.height));
    if (!image_) return failed(fmt::format("no shared image of {}x{}", area_.width, area_.height));
    texture_ = std::make_shared<ShmImage>(image_, area_.width, area_.height);
    // The capture takes blue, green, red and a spare byte, as an 8-bit Windows desktop is laid out.
    if (image_->bits_per_pixel != 32 || image_->byte_order != LSBFirst || image_->red_mask != 0xFF0000 ||
        image_->green_mask != 0xFF00 || image_->blue_mask != 0xFF)
        return failed(fmt::format("the X server's pixels are not 32-bit BGRX (depth {}, {} bits per pixel)", depth,
                                  image_->bits_per_pixel));
    if (auto shared = share_image(display, *image_, segment_, "the desktop image", connection_->name()); !shared)
        return failed(shared.error().message());
    attached_ = true;

    ErrorTrap trap(display);
    damage_ = XDamageCreate(display, connection_->root(), XDamageReportNonEmpty);
    parts_ = XFixesCreateRegion(display, nullptr, 0);
    XFixesSelectCursorInput(display, connection_->root(), XFixesDisplayCursorNotifyMask);
    XRRSelectInput(display, connection_->root(), RRScreenChangeNotifyMask);
    if (const auto error = trap.error())
        return failed(fmt::format("the X server {} did not report changes: {}", connection_->name(), *error));
    return {};
}

void X11Duplication::take_events() {
    ::Display* display = connection_->get();
    while (XPending(display) > 0) {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type == damage_events_ + XDamageNotify) damage_reported_ = true;
        else if (event.type == fixes_events_ + XFixesCursorNotify) shape_changed_ = true;
        else if (event.type == randr_events_ + RRScreenChangeNotify) screen_changed_ = true;
    }
}

bool X11Duplication::monitor_moved() {
    const auto now = SteadyClock::now();
    if (now < next_geometry_look_) return false;
    next_geometry_look_ = now + kGeometryLook;
    ::Display* display = connection_->get();
    ErrorTrap trap(display);
    int count = 0;
    XRRMonitorInfo* monitors = XRRGetMonitors(display, connection_->root(), True, &count);
    if (connection_->lost()) {
        if (monitors) XRRFreeMonitors(monitors);
        return true;
    }
    bool same = false;
    for (int i = 0; i < count && !same; ++i) {
        char* name = XGetAtomName(display, monitors[i].name);
        same = name && area_.monitor == name && monitors[i].x == area_.x && monitors[i].y == area_.y &&
               monitors[i].width == area_.width && monitors[i].height == area_.height;
        if (name) XFree(name);
    }
    if (monitors) XRRFreeMonitors(monitors);
    return !same || trap.error().has_value();
}

bool X11Duplication::area_damaged() {
    if (!damage_reported_) return false;
    damage_reported_ = false;
    ::Display* display = connection_->get();
    XDamageSubtract(display, damage_, None, parts_);
    int count = 0;
    XRectangle* rectangles = XFixesFetchRegion(display, parts_, &count);
    if (connection_->lost()) {
        if (rectangles) XFree(rectangles);
        return false;
    }
    bool inside = false;
    for (int i = 0; i < count && !inside; ++i) inside = overlaps(rectangles[i], area_);
    if (rectangles) XFree(rectangles);
    return inside;
}

bool X11Duplication::pointer_changed() {
    ::Display* display = connection_->get();
    Window root = 0;
    Window child = 0;
    int x = 0;
    int y = 0;
    int window_x = 0;
    int window_y = 0;
    unsigned mask = 0;
    const bool on_screen =
        XQueryPointer(display, connection_->root(), &root, &child, &x, &y, &window_x, &window_y, &mask) &&
        !connection_->lost();
    const bool visible = on_screen && x >= area_.x && x < area_.x + area_.width && y >= area_.y &&
                         y < area_.y + area_.height;
    const bool changed = !pointer_known_ || x != pointer_x_ || y != pointer_y_ || visible != pointer_visible_ ||
                         (shape_changed_ && visible);
    shape_changed_ = false;
    pointer_known_ = true;
    pointer_x_ = x;
    pointer_y_ = y;
    pointer_visible_ = visible;
    return changed;
}

std::expected<DuplicatedFrame, AcquireFailure> X11Duplication::grab(bool pointer_updated) {
    ::Display* display = connection_->get();
    ErrorTrap trap(display);
    const bool read = XShmGetImage(display, connection_->root(), image_, area_.x, area_.y, AllPlanes);
    // Outside the screen (it shrank under the monitor): the area is gone as it was.
    if (const auto error = trap.error(); error || !read)
        return std::unexpected(
            AcquireFailure{AcquireStatus::AccessLost, Error(fmt::format("the X server {} gave no image: {}",
                                                                        connection_->name(), error.value_or("refused")))});
    return DuplicatedFrame{SteadyClock::now(), pointer_updated, pointer_visible_, texture_};
}

std::expected<DuplicatedFrame, AcquireFailure> X11Duplication::wait(std::chrono::milliseconds timeout, bool read) {
    ::Display* display = connection_->get();
    const auto deadline = SteadyClock::now() + timeout;
    for (;;) {
        // Each look at the server is followed by a look at the connection: once it broke, every
        // reply reads as empty or failed, and nothing more is asked of it.
        if (connection_->lost()) return server_gone();
        take_events();
        if (connection_->lost()) return server_gone();
        const bool moved = screen_changed_ || monitor_moved();
        if (connection_->lost()) return server_gone();
        if (moved)
            return std::unexpected(AcquireFailure{
                AcquireStatus::AccessLost, Error(fmt::format("the monitor {} changed", area_.monitor))});
        const bool pointer = pointer_changed();
        // The damage is taken before the image is read, so a change made meanwhile counts again.
        const bool damaged = area_damaged();
        if (connection_->lost()) return server_gone();
        if (!read && (damaged || first_)) {
            // Reading the screen is the X server's dearest work: it waits for the capture to want
            // the picture, and then reads every change up to that moment in one go.
            first_ = false;
            unread_ = true;
            return DuplicatedFrame{SteadyClock::now(), pointer, pointer_visible_, nullptr};
        }
        if (damaged || first_ || unread_) {
            first_ = false;
            unread_ = false;
            auto grabbed = grab(pointer);
            if (connection_->lost()) return server_gone();
            return grabbed;
        }
        if (pointer) return DuplicatedFrame{std::nullopt, true, pointer_visible_, nullptr};
        const auto now = SteadyClock::now();
        if (now >= deadline) return std::unexpected(AcquireFailure{AcquireStatus::WaitTimeout, Error("no change")});
        const auto wait = std::min<SteadyClock::duration>(deadline - now, kPointerLook);
        XFlush(display);
        if (XPending(display) > 0) continue;
        pollfd watched{ConnectionNumber(display), POLLIN, 0};
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
        ::poll(&watched, 1, static_cast<int>(ms));
    }
}

}  // namespace

std::expected<std::unique_ptr<DesktopDuplication>, DuplicationFailure> duplicate_screen_area(const ScreenArea& area) {
    if (area.width <= 0 || area.height <= 0)
        return std::unexpected(
            DuplicationFailure{false, Error(fmt::format("the monitor {} has no area", area.monitor))});
    auto connection = Connection::open(area.display_name);
    if (!connection) return std::unexpected(DuplicationFailure{false, std::move(connection.error())});
    auto duplication = std::make_unique<X11Duplication>(std::move(*connection), area);
    if (auto started = duplication->start(); !started) return std::unexpected(std::move(started.error()));
    return duplication;
}

}  // namespace corvane::platform::x11
