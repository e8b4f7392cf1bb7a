#pragma once

#include <map>
#include <optional>
#include <vector>

// Places for glyphs in the rows of a texture below those already taken: shelves whose heights are
// a step apart, each filled from the left. A glyph goes on the open shelf of its height, or on a
// new one below the others. The glyphs of one face and script are much of a height, so few rows go
// unused, and a place once given is never moved: a glyph is drawn into it once.
namespace corvane::client {

class AtlasShelves {
public:
    struct Place {
        int x = 0;
        int y = 0;
        friend bool operator==(const Place&, const Place&) = default;
    };

    // Shelves `width` pixels wide in the rows from `top` to `bottom` (not included).
    AtlasShelves(int width, int top, int bottom);

    // A place for a rectangle of that size; none when none is left above `bottom`.
    std::optional<Place> place(int width, int height);
    // The rows down to `bottom` (further than before) may take shelves too.
    void extend(int bottom) { bottom_ = bottom; }
    // The first row below every shelf.
    int used_bottom() const { return next_top_; }

private:
    struct Shelf {
        int y = 0;
        int height = 0;
        int x = 0;  // where its next glyph goes
    };

    int width_;
    int next_top_;
    int bottom_;
    std::vector<Shelf> shelves_;
    // The shelf still open for each height.
    std::map<int, std::size_t> open_;
};

}  // namespace corvane::client
