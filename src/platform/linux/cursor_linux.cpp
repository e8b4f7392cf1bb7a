#include "corvane/platform/cursor.hpp"

#include <algorithm>

#include "linux/x11_connection.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

namespace corvane::platform {
namespace {

// XFixes hands the picture premultiplied, as Render draws it; a shape's colour bitmap holds its
// colours as they are.
std::uint32_t straight_alpha(std::uint32_t premultiplied) {
    const std::uint32_t alpha = premultiplied >> 24;
    if (alpha == 0) return 0;
    if (alpha == 255) return premultiplied;
    const auto channel = [&](int shift) {
        const std::uint32_t value = (premultiplied >> shift) & 0xFF;
        return std::min<std::uint32_t>(255, (value * 255 + alpha / 2) / alpha) << shift;
    };
    return (alpha << 24) | channel(16) | channel(8) | channel(0);
}

// X has shapes in colour only: a server draws the two-colour core cursors into colour pictures
// as well. The mask is made from the alpha, black where the picture covers the screen, so that
// a picture with no alpha anywhere stays transparent, as a shape's mask keeps it.
CursorIcon icon_from_image(const XFixesCursorImage& image) {
    CursorIcon icon;
    icon.hot_x = image.xhot;
    icon.hot_y = image.yhot;
    CursorBitmap colour{image.width, image.height, {}};
    CursorBitmap mask{image.width, image.height, {}};
    const std::size_t count = std::size_t(image.width) * image.height;
    colour.pixels.reserve(count);
    mask.pixels.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        // Xlib widens each 32-bit pixel to an unsigned long.
        const auto pixel = static_cast<std::uint32_t>(image.pixels[i]);
        colour.pixels.push_back(straight_alpha(pixel));
        mask.pixels.push_back((pixel >> 24) != 0 ? 0xFF000000u : 0xFFFFFFFFu);
    }
    icon.colour = std::move(colour);
    icon.mask = std::move(mask);
    return icon;
}

// The pointer of the server DISPLAY names. The shape's serial number serves as its handle: the
// server numbers each cursor once, so a shape shown again comes back with its number. Cursor
// change events keep the number current without fetching the picture on every tick.
class X11CursorSource final : public CursorSource {
public:
    Result<CursorInfo> cursor_info() override {
        if (auto ready = connect(); !ready) return std::unexpected(ready.error());
        read_events();
        const auto place = connection_->pointer_position();
        if (!place) return fail("the pointer is on another screen of the X display");
        // An X client cannot see whether another client hid the pointer: it counts as showing.
        return CursorInfo{true, CursorHandle{serial_}, place->first, place->second};
    }

    std::optional<CursorIcon> cursor_icon(CursorHandle handle) override {
        if (!connect() || handle.value == 0) return std::nullopt;
        XFixesCursorImage* image = XFixesGetCursorImage(connection_->get());
        if (!image) return std::nullopt;
        std::optional<CursorIcon> icon;
        // The server keeps the picture of the current shape only.
        if (image->cursor_serial == handle.value && image->width > 0 && image->height > 0)
            icon = icon_from_image(*image);
        serial_ = image->cursor_serial;
        XFree(image);
        return icon;
    }

private:
    Result<void> connect() {
        // A server that went away leaves its connection dead; a new one may come.
        if (connection_ && connection_->lost()) connection_.reset();
        if (connection_) return {};
        auto opened = x11::Connection::open();
        if (!opened) return std::unexpected(opened.error());
        auto* display = (*opened)->get();
        int error_base = 0;
        if (!XFixesQueryExtension(display, &event_base_, &error_base))
            return fail("the X display {} has no XFixes extension", (*opened)->name());
        int major = 5;
        int minor = 0;
        XFixesQueryVersion(display, &major, &minor);
        XFixesSelectCursorInput(display, (*opened)->root(), XFixesDisplayCursorNotifyMask);
        if (XFixesCursorImage* image = XFixesGetCursorImage(display)) {
            serial_ = image->cursor_serial;
            XFree(image);
        }
        connection_ = std::move(*opened);
        return {};
    }

    void read_events() {
        auto* display = connection_->get();
        while (XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type == event_base_ + XFixesCursorNotify)
                serial_ = reinterpret_cast<const XFixesCursorNotifyEvent&>(event).cursor_serial;
        }
    }

    std::unique_ptr<x11::Connection> connection_;
    int event_base_ = 0;
    std::uint64_t serial_ = 0;
};

}  // namespace

std::unique_ptr<CursorSource> system_cursor_source() { return std::make_unique<X11CursorSource>(); }

}  // namespace corvane::platform
