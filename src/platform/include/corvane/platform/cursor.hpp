#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "corvane/base/error.hpp"

// The pointer as the system shows it: where it is, whether it shows, and the picture of its
// shape. The host's cursor thread asks for the pointer every tick and for a shape's picture only
// when the shape changed.
namespace corvane::platform {

// A cursor shape as the system names it. The same shape shown again has the same handle; 0 is
// no cursor at all.
struct CursorHandle {
    std::uint64_t value = 0;

    friend bool operator==(const CursorHandle&, const CursorHandle&) = default;
    friend auto operator<=>(const CursorHandle&, const CursorHandle&) = default;
};

// The pointer now.
struct CursorInfo {
    bool showing = false;
    CursorHandle handle{};
    // On the virtual desktop, in pixels.
    std::int32_t x = 0;
    std::int32_t y = 0;

    friend bool operator==(const CursorInfo&, const CursorInfo&) = default;
};

// One bitmap of a shape, as the system keeps it.
struct CursorBitmap {
    std::int32_t width = 0;
    std::int32_t height = 0;
    // Top-down rows of 0xAARRGGBB values with straight (not premultiplied) alpha; empty when
    // the bits could not be read, short when only the first rows could.
    std::vector<std::uint32_t> pixels{};

    friend bool operator==(const CursorBitmap&, const CursorBitmap&) = default;
};

// A shape's picture. A colour shape has a colour bitmap and, as a rule, a mask of the same size
// (black where the colour shows). A monochrome shape has only the mask, twice as high as the
// shape: the AND mask above the XOR mask.
struct CursorIcon {
    std::uint32_t hot_x = 0;
    std::uint32_t hot_y = 0;
    std::optional<CursorBitmap> mask{};
    std::optional<CursorBitmap> colour{};

    friend bool operator==(const CursorIcon&, const CursorIcon&) = default;
};

// Used by one thread at a time.
class CursorSource {
public:
    virtual ~CursorSource() = default;

    virtual Result<CursorInfo> cursor_info() = 0;
    // None when the system has no picture for the handle (a shape that no longer shows on a
    // system that keeps only the current one, or a handle it never gave).
    virtual std::optional<CursorIcon> cursor_icon(CursorHandle handle) = 0;
};

// The machine's pointer. On X11, the pointer of the server that DISPLAY names, through XFixes.
std::unique_ptr<CursorSource> system_cursor_source();

}  // namespace corvane::platform
