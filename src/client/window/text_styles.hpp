#pragma once

#include <array>
#include <filesystem>

struct ImFont;

// The window's text styles (heading, body, small, monospace) and the few sizes its panels draw
// at, baked into the GUI toolkit's font atlas at the screen's scale.
namespace corvane::client {

enum class TextStyle { Small, Body, Heading, Monospace };
enum class FontFamily { Proportional, Monospace };

class TextStyles {
public:
    // Loads DejaVu Sans, Sans Bold and Sans Mono from `folder` into the current context's atlas
    // (the toolkit's own font where a file is missing) at `pixels_per_point`, and makes the body
    // the default font. Before the atlas is built: the first frame builds it.
    static TextStyles load(const std::filesystem::path& folder, float pixels_per_point);

    ImFont* font(TextStyle style) const;
    // The baked font that draws best at `size` points in the family.
    ImFont* font_at(FontFamily family, float size) const;
    float size_of(TextStyle style) const;

private:
    struct Baked {
        ImFont* font = nullptr;
        float size = 0;  // points
        FontFamily family = FontFamily::Proportional;
    };
    std::array<Baked, 7> baked_{};
};

// Where Debian's fonts-dejavu-core puts its files.
inline const std::filesystem::path kDejaVuFolder = "/usr/share/fonts/truetype/dejavu";

}  // namespace corvane::client
