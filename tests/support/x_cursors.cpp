/*
 * Makes ARGB cursors on an X server and shows them over the root window through a connection of
 * its own. Pixels go from client memory to a server pixmap, then through a Render picture into a
 * cursor, whose id the caller passes on to be shown. Each change ends with XSync, so the server
 * has processed it when the call returns.
 */
#include "support/x_cursors.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/Xrender.h>

namespace corvane::test {

std::unique_ptr<XCursors> XCursors::open(const std::string& display) {
    ::Display* opened = XOpenDisplay(display.c_str());
    if (!opened) return nullptr;
    return std::unique_ptr<XCursors>(new XCursors(opened));
}

XCursors::~XCursors() {
    // The ids belong to this connection, so they are freed before it closes.
    for (const auto cursor : cursors_) XFreeCursor(display_, cursor);
    XCloseDisplay(display_);
}

unsigned long XCursors::make(int width, int height, std::vector<std::uint32_t> premultiplied, int hot_x, int hot_y) {
    const ::Window root = DefaultRootWindow(display_);
    const ::Pixmap pixmap = XCreatePixmap(display_, root, width, height, 32);
    // Rows are packed at four bytes a pixel: a 24-pixel-wide shape has 96 bytes per row.
    XImage* image = XCreateImage(display_, DefaultVisual(display_, DefaultScreen(display_)), 32, ZPixmap, 0,
                                 reinterpret_cast<char*>(premultiplied.data()), width, height, 32, width * 4);
    const GC gc = XCreateGC(display_, pixmap, 0, nullptr);
    XPutImage(display_, pixmap, gc, image, 0, 0, 0, 0, width, height);
    image->data = nullptr;  // the vector owns the pixels
    XDestroyImage(image);
    XFreeGC(display_, gc);
    const XRenderPictFormat* format = XRenderFindStandardFormat(display_, PictStandardARGB32);
    const ::Picture picture = XRenderCreatePicture(display_, pixmap, format, 0, nullptr);
    const ::Cursor cursor = XRenderCreateCursor(display_, picture, hot_x, hot_y);
    // The cursor keeps its own image, so the picture and pixmap it was made from can go.
    XRenderFreePicture(display_, picture);
    XFreePixmap(display_, pixmap);
    XSync(display_, False);
    cursors_.push_back(cursor);
    return cursor;
}

void XCursors::show(unsigned long cursor) {
    XDefineCursor(display_, DefaultRootWindow(display_), cursor);
    XSync(display_, False);
}

void XCursors::move_pointer(int x, int y) {
    // With no source window the move is unconditional, and x and y are positions on the root
    // window rather than offsets.
    XWarpPointer(display_, 0, DefaultRootWindow(display_), 0, 0, 0, 0, x, y);
    XSync(display_, False);
}

}  // namespace corvane::test
