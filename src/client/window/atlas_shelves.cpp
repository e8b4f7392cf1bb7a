#include "window/atlas_shelves.hpp"

namespace corvane::client {

namespace {

// Shelves' heights are multiples of this: glyphs a few pixels apart in height share a shelf, and a
// shelf leaves fewer than this many rows above a glyph unused.
constexpr int kShelfStep = 4;

int shelf_height_for(int height) { return (height + kShelfStep - 1) / kShelfStep * kShelfStep; }

}  // namespace

AtlasShelves::AtlasShelves(int width, int top, int bottom) : width_(width), next_top_(top), bottom_(bottom) {}

std::optional<AtlasShelves::Place> AtlasShelves::place(int width, int height) {
    if (width <= 0 || height <= 0 || width > width_) return std::nullopt;
    const int shelf_height = shelf_height_for(height);
    const auto open = open_.find(shelf_height);
    if (open == open_.end() || shelves_[open->second].x + width > width_) {
        if (next_top_ + shelf_height > bottom_) return std::nullopt;
        open_[shelf_height] = shelves_.size();
        shelves_.push_back(Shelf{.y = next_top_, .height = shelf_height, .x = 0});
        next_top_ += shelf_height;
    }
    Shelf& shelf = shelves_[open_.at(shelf_height)];
    const Place place{shelf.x, shelf.y};
    shelf.x += width;
    return place;
}

}  // namespace corvane::client
