#include "corvane/platform/notification_icon.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "corvane/base/utf8.hpp"
#include "linux/x11_connection.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrender.h>

namespace corvane::platform {

namespace {

// The freedesktop system tray's opcode for docking a window.
constexpr long kSystemTrayRequestDock = 0;
// _XEMBED_INFO: protocol version 0, XEMBED_MAPPED: the embedder shows the window.
constexpr unsigned long kXembedVersion = 0;
constexpr unsigned long kXembedMapped = 1;
// X has no small-icon metric of its own: the size the tray gives the docked icon stands for it,
// and Windows' own at 96 dots per inch until the tray has given one.
constexpr std::uint32_t kSmallIconSize = 16;

std::string utf8_of(const std::u16string& units) {
    std::string text;
    for (std::size_t i = 0; i < units.size(); ++i) {
        const char32_t unit = units[i];
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
            append_utf8(text, 0x10000 + ((unit - 0xD800) << 10) + (units[i + 1] - 0xDC00));
            ++i;
        } else if (unit < 0xD800 || unit > 0xDFFF) {
            append_utf8(text, unit);
        }
        // A surrogate without its partner (a tooltip cut between the two) names no character.
    }
    return text;
}

class XembedNotificationArea final : public NotificationArea {
public:
    XembedNotificationArea(UiLoop& loop, NotificationEvents events, std::unique_ptr<x11::Connection> connection)
        : loop_(loop),
          poster_(loop.poster()),
          events_(std::move(events)),
          connection_(std::move(connection)),
          display_(connection_->get()) {
        const int screen = DefaultScreen(display_);
        selection_ = XInternAtom(display_, fmt::format("_NET_SYSTEM_TRAY_S{}", screen).c_str(), False);
        opcode_ = XInternAtom(display_, "_NET_SYSTEM_TRAY_OPCODE", False);
        manager_ = XInternAtom(display_, "MANAGER", False);
        xembed_info_ = XInternAtom(display_, "_XEMBED_INFO", False);
        tray_visual_ = XInternAtom(display_, "_NET_SYSTEM_TRAY_VISUAL", False);
        net_wm_name_ = XInternAtom(display_, "_NET_WM_NAME", False);
        utf8_string_ = XInternAtom(display_, "UTF8_STRING", False);
        // A tray that starts announces itself to every client with MANAGER on the root window.
        XSelectInput(display_, connection_->root(), StructureNotifyMask);
        XFlush(display_);
        // Before the loop sleeps, what was asked goes out, and events Xlib has already read
        // are handled rather than left until the server sends something more.
        loop_.watch(ConnectionNumber(display_), [this] { pump(); }, [this] { return connection_->events_waiting(); });
    }

    ~XembedNotificationArea() override {
        *alive_ = false;
        loop_.unwatch(ConnectionNumber(display_));
        remove();
    }

    std::uint32_t small_icon_size() const override {
        if (window_ == 0 || owner_ == 0 || docked_side_ == 0) return kSmallIconSize;
        return docked_side_;
    }

    Result<void> add(const IconPicture& picture, const std::u16string& tooltip) override {
        if (connection_->lost()) return fail("the X server {} is gone", connection_->name());
        remove();
        const Window owner = XGetSelectionOwner(display_, selection_);
        if (owner == 0) return fail("no notification area runs on the X server {}", connection_->name());
        keep(picture, tooltip);
        x11::ErrorTrap trap(display_);
        create_window(owner, picture.size);
        docked_side_ = 0;
        // The owner's end means the icon is gone with it, as the taskbar's end takes Windows'.
        XSelectInput(display_, owner, StructureNotifyMask);
        XEvent dock{};
        dock.xclient.type = ClientMessage;
        dock.xclient.window = owner;
        dock.xclient.message_type = opcode_;
        dock.xclient.format = 32;
        dock.xclient.data.l[0] = CurrentTime;
        dock.xclient.data.l[1] = kSystemTrayRequestDock;
        dock.xclient.data.l[2] = static_cast<long>(window_);
        XSendEvent(display_, owner, False, NoEventMask, &dock);
        if (const auto error = trap.error()) {
            remove();
            return fail("the notification area did not take the icon: {}", *error);
        }
        owner_ = owner;
        return {};
    }

    Result<void> modify(const IconPicture& picture, const std::u16string& tooltip) override {
        if (window_ == 0 || owner_ == 0) return fail("the icon is not in the notification area");
        keep(picture, tooltip);
        set_name();
        draw();
        XFlush(display_);
        return {};
    }

    void remove() override {
        // The colormap goes too where the window went without us (destroyed by another client).
        if (window_ != 0) XDestroyWindow(display_, window_);
        if (colormap_ != 0) XFreeColormap(display_, colormap_);
        if (window_ != 0 || colormap_ != 0) XFlush(display_);
        window_ = 0;
        colormap_ = 0;
        owner_ = 0;
        docked_side_ = 0;
    }

private:
    void keep(const IconPicture& picture, const std::u16string& tooltip) {
        picture_size_ = picture.size;
        pixels_.assign(picture.pixels.begin(), picture.pixels.end());
        pixels_.resize(std::size_t{picture_size_} * picture_size_ * 4);
        tooltip_ = utf8_of(tooltip);
    }

    // The visual the tray names for its icons (a 32-bit one lets them be translucent), else the
    // screen's own.
    XVisualInfo tray_visual(Window owner) {
        XVisualInfo chosen{};
        chosen.visual = DefaultVisual(display_, DefaultScreen(display_));
        chosen.visualid = XVisualIDFromVisual(chosen.visual);
        chosen.depth = DefaultDepth(display_, DefaultScreen(display_));
        Atom type = 0;
        int format = 0;
        unsigned long count = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(display_, owner, tray_visual_, 0, 1, False, XA_VISUALID, &type, &format, &count, &after, &data) ==
                Success &&
            data != nullptr && count == 1 && format == 32) {
            XVisualInfo wanted{};
            wanted.visualid = static_cast<VisualID>(*reinterpret_cast<unsigned long*>(data));
            wanted.screen = DefaultScreen(display_);
            int found = 0;
            if (XVisualInfo* infos = XGetVisualInfo(display_, VisualIDMask | VisualScreenMask, &wanted, &found)) {
                if (found > 0) chosen = infos[0];
                XFree(infos);
            }
        }
        if (data != nullptr) XFree(data);
        return chosen;
    }

    void create_window(Window owner, std::uint32_t size) {
        const auto visual = tray_visual(owner);
        depth_ = visual.depth;
        XSetWindowAttributes attributes{};
        unsigned long mask = CWEventMask | CWBorderPixel;
        attributes.event_mask = ExposureMask | ButtonPressMask | StructureNotifyMask;
        attributes.border_pixel = 0;
        if (visual.visualid != XVisualIDFromVisual(DefaultVisual(display_, DefaultScreen(display_)))) {
            colormap_ = XCreateColormap(display_, connection_->root(), visual.visual, AllocNone);
            attributes.colormap = colormap_;
            mask |= CWColormap;
        }
        if (depth_ == 32) {
            // Transparent where the picture is: the tray composes it over its own background.
            attributes.background_pixel = 0;
            mask |= CWBackPixel;
        } else {
            // The tray's own background shows where the picture does not cover it.
            attributes.background_pixmap = ParentRelative;
            mask |= CWBackPixmap;
        }
        const auto side = std::max<std::uint32_t>(size, 1);
        window_ = XCreateWindow(display_, connection_->root(), 0, 0, side, side, 0, depth_, InputOutput, visual.visual, mask,
                                &attributes);
        visual_ = visual.visual;
        width_ = height_ = side;
        const unsigned long info[2] = {kXembedVersion, kXembedMapped};
        XChangeProperty(display_, window_, xembed_info_, xembed_info_, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(info), 2);
        XClassHint hint{const_cast<char*>("corvane"), const_cast<char*>("Corvane")};
        XSetClassHint(display_, window_, &hint);
        // Trays size their icons by these; without them some give the icon no width at all.
        XSizeHints* hints = XAllocSizeHints();
        hints->flags = PMinSize | PBaseSize;
        hints->min_width = hints->min_height = static_cast<int>(side);
        hints->base_width = hints->base_height = static_cast<int>(side);
        XSetWMNormalHints(display_, window_, hints);
        XFree(hints);
        set_name();
    }

    // X's tray icons have no tooltip of their own; trays show the window's name.
    void set_name() {
        XChangeProperty(display_, window_, net_wm_name_, utf8_string_, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(tooltip_.data()), static_cast<int>(tooltip_.size()));
        XStoreName(display_, window_, tooltip_.c_str());
    }

    // The picture premultiplied by its alpha, as X's pictures with alpha hold it.
    std::vector<std::uint8_t> premultiplied() const {
        std::vector<std::uint8_t> bytes(pixels_.size());
        for (std::size_t i = 0; i + 3 < pixels_.size(); i += 4) {
            const unsigned alpha = pixels_[i + 3];
            for (std::size_t c = 0; c < 3; ++c) bytes[i + c] = static_cast<std::uint8_t>((pixels_[i + c] * alpha + 127) / 255);
            bytes[i + 3] = static_cast<std::uint8_t>(alpha);
        }
        return bytes;
    }

    // The picture centred in the window. A 32-bit window takes it as it is (premultiplied); on
    // a window without alpha it is composed over the tray's background, which the window shows.
    void draw() {
        if (window_ == 0 || picture_size_ == 0) return;
        const int left = (static_cast<int>(width_) - static_cast<int>(picture_size_)) / 2;
        const int top = (static_cast<int>(height_) - static_cast<int>(picture_size_)) / 2;
        auto bytes = premultiplied();
        if (depth_ != 32) {
            XClearWindow(display_, window_);
            if (compose_over_background(bytes, left, top)) return;
        }
        std::vector<std::uint8_t> whole(std::size_t{width_} * height_ * 4, 0);
        for (std::uint32_t y = 0; y < picture_size_; ++y) {
            for (std::uint32_t x = 0; x < picture_size_; ++x) {
                const int wx = left + static_cast<int>(x);
                const int wy = top + static_cast<int>(y);
                if (wx < 0 || wy < 0 || wx >= static_cast<int>(width_) || wy >= static_cast<int>(height_)) continue;
                const auto* in = &bytes[(std::size_t{y} * picture_size_ + x) * 4];
                auto* out = &whole[(static_cast<std::size_t>(wy) * width_ + static_cast<std::size_t>(wx)) * 4];
                std::copy(in, in + 3, out);
                out[3] = depth_ == 32 ? in[3] : 0;
            }
        }
        XImage* image = XCreateImage(display_, visual_, static_cast<unsigned>(depth_), ZPixmap, 0,
                                     reinterpret_cast<char*>(whole.data()), width_, height_, 32, 0);
        if (image == nullptr) return;
        const GC gc = XCreateGC(display_, window_, 0, nullptr);
        XPutImage(display_, window_, gc, image, 0, 0, 0, 0, width_, height_);
        XFreeGC(display_, gc);
        image->data = nullptr;  // the vector owns the bytes
        XDestroyImage(image);
    }

    // XRender's OVER of the premultiplied picture onto the window; false without XRender.
    bool compose_over_background(std::vector<std::uint8_t>& bytes, int left, int top) {
        int event_base = 0;
        int error_base = 0;
        if (!XRenderQueryExtension(display_, &event_base, &error_base)) return false;
        XRenderPictFormat* argb = XRenderFindStandardFormat(display_, PictStandardARGB32);
        XRenderPictFormat* target = XRenderFindVisualFormat(display_, visual_);
        if (argb == nullptr || target == nullptr) return false;
        x11::ErrorTrap trap(display_);
        const Pixmap pixmap = XCreatePixmap(display_, window_, picture_size_, picture_size_, 32);
        XImage* image = XCreateImage(display_, visual_, 32, ZPixmap, 0, reinterpret_cast<char*>(bytes.data()), picture_size_,
                                     picture_size_, 32, 0);
        if (image != nullptr) {
            const GC gc = XCreateGC(display_, pixmap, 0, nullptr);
            XPutImage(display_, pixmap, gc, image, 0, 0, 0, 0, picture_size_, picture_size_);
            XFreeGC(display_, gc);
            image->data = nullptr;  // the vector owns the bytes
            XDestroyImage(image);
            const Picture source = XRenderCreatePicture(display_, pixmap, argb, 0, nullptr);
            const Picture destination = XRenderCreatePicture(display_, window_, target, 0, nullptr);
            XRenderComposite(display_, PictOpOver, source, 0, destination, 0, 0, 0, 0, left, top, picture_size_, picture_size_);
            XRenderFreePicture(display_, destination);
            XRenderFreePicture(display_, source);
        }
        XFreePixmap(display_, pixmap);
        return image != nullptr && !trap.error();
    }

    void pump() {
        while (!connection_->lost() && XPending(display_) > 0) {
            XEvent event{};
            XNextEvent(display_, &event);
            handle(event);
        }
        if (connection_->lost()) {
            loop_.unwatch(ConnectionNumber(display_));
            window_ = 0;
            owner_ = 0;
            if (events_.desktop_ended) events_.desktop_ended();
        }
    }

    void handle(const XEvent& event) {
        switch (event.type) {
            case ClientMessage:
                if (event.xclient.message_type == manager_ && static_cast<Atom>(event.xclient.data.l[1]) == selection_) {
                    // A tray takes the selection first and announces it after: an icon docked
                    // between the two is in the tray that announces. Docking it again would take
                    // it out of that tray for a moment, and the tray may keep the first window.
                    const auto announced = static_cast<Window>(event.xclient.data.l[2]);
                    if (window_ != 0 && owner_ != 0 && announced == owner_) break;
                    if (events_.area_created) events_.area_created();
                }
                break;
            case DestroyNotify:
                if (owner_ != 0 && event.xdestroywindow.window == owner_) {
                    // No tray holds the icon now: it goes, rather than stand on the desktop as a
                    // window of its own, until a tray announces itself again.
                    remove();
                } else if (window_ != 0 && event.xdestroywindow.window == window_) {
                    window_ = 0;
                }
                break;
            case ReparentNotify:
                // The tray that held the icon ended and the server handed the window back to
                // the root window, shown.
                if (window_ != 0 && event.xreparent.window == window_ && event.xreparent.parent == connection_->root()) remove();
                break;
            case ConfigureNotify:
                if (event.xconfigure.window == window_) {
                    width_ = static_cast<std::uint32_t>(std::max(event.xconfigure.width, 1));
                    height_ = static_cast<std::uint32_t>(std::max(event.xconfigure.height, 1));
                    // The tray's size for its icons: the picture is drawn again at it.
                    const auto side = std::min(width_, height_);
                    if (side != docked_side_) {
                        docked_side_ = side;
                        if (events_.icon_resized) events_.icon_resized();
                    }
                }
                break;
            case Expose:
                if (event.xexpose.window == window_ && event.xexpose.count == 0) draw();
                break;
            case ButtonPress:
                if (event.xbutton.window != window_ || !events_.icon_event) break;
                if (event.xbutton.button == Button1) events_.icon_event(IconEvent::Select);
                if (event.xbutton.button == Button3) events_.icon_event(IconEvent::ContextMenu);
                break;
            default:
                break;
        }
    }

    UiLoop& loop_;
    std::shared_ptr<UiPoster> poster_;
    NotificationEvents events_;
    std::unique_ptr<x11::Connection> connection_;
    Display* display_;
    Atom selection_ = 0, opcode_ = 0, manager_ = 0, xembed_info_ = 0, tray_visual_ = 0, net_wm_name_ = 0, utf8_string_ = 0;
    Window window_ = 0;
    Window owner_ = 0;
    Colormap colormap_ = 0;
    Visual* visual_ = nullptr;
    int depth_ = 24;
    std::uint32_t width_ = 0, height_ = 0;
    std::uint32_t docked_side_ = 0;  // the smaller side the tray gave the window; 0 before it did
    std::uint32_t picture_size_ = 0;
    std::vector<std::uint8_t> pixels_;
    std::string tooltip_;
    // Cleared at the end, so that a pump still posted finds nothing to do.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace

Result<std::unique_ptr<NotificationArea>> NotificationArea::open(UiLoop& loop, NotificationEvents events) {
    auto connection = x11::Connection::open();
    if (!connection) return fail(Error(connection.error()).context("there is no desktop to show the tray icon on"));
    return std::unique_ptr<NotificationArea>(
        std::make_unique<XembedNotificationArea>(loop, std::move(events), std::move(*connection)));
}

}  // namespace corvane::platform
