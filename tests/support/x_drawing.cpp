#include "support/x_drawing.hpp"

#include <X11/Xlib.h>

namespace corvane::test {

std::unique_ptr<XDrawing> XDrawing::open(const std::string& display) {
    ::Display* connection = XOpenDisplay(display.c_str());
    if (!connection) return nullptr;
    return std::unique_ptr<XDrawing>(new XDrawing(connection));
}

XDrawing::~XDrawing() { XCloseDisplay(display_); }

void XDrawing::fill(int x, int y, int width, int height, std::uint8_t red, std::uint8_t green, std::uint8_t blue) {
    const Window root = DefaultRootWindow(display_);
    GC gc = XCreateGC(display_, root, 0, nullptr);
    // A 24-bit TrueColor screen: the pixel value is the colour itself.
    XSetForeground(display_, gc, (static_cast<unsigned long>(red) << 16) | (static_cast<unsigned long>(green) << 8) | blue);
    XFillRectangle(display_, root, gc, x, y, static_cast<unsigned>(width), static_cast<unsigned>(height));
    XFreeGC(display_, gc);
    XSync(display_, False);
}

void XDrawing::move_pointer(int x, int y) {
    XWarpPointer(display_, None, DefaultRootWindow(display_), 0, 0, 0, 0, x, y);
    XSync(display_, False);
}

}  // namespace corvane::test
