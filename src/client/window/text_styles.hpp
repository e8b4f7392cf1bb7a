#pragma once

#include <array>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "window/window_fonts.hpp"

struct ImFont;

// The window's text styles (heading, body, small, monospace) and the few sizes its panels draw
// at, baked into the GUI toolkit's font atlas at the screen's scale, and the text they draw: in
// any script, each line in the order it is drawn.
namespace corvane::client {

enum class TextStyle { Small, Body, Heading, Monospace };
enum class FontFamily { Proportional, Monospace };

class TextStyles {
public:
    // Loads DejaVu Sans, Sans Bold and Sans Mono from `folder` into the current context's atlas
    // (the toolkit's own font where a file is missing) at `pixels_per_point`, builds the atlas
    // with Latin-1 and the window's own symbols, and makes the body the default font.
    static TextStyles load(const std::filesystem::path& folder, float pixels_per_point,
                           WindowFonts::Bounds bounds = {});

    ImFont* font(TextStyle style) const;
    // The baked font that draws best at `size` points in the family.
    ImFont* font_at(FontFamily family, float size) const;
    float size_of(TextStyle style) const;

    // The text as the window draws it (every text from elsewhere, and the sentences around it):
    // each line in the order it is drawn, right-to-left runs turned round and Arabic letters
    // joined; its characters noted for the font atlas.
    std::string shown(std::string_view text) const;
    // Notes the characters of a text the toolkit draws as it is (an input field's).
    void note(std::string_view text) const;

    // Between frames: the characters the frame showed and the atlas lacked drawn into it.
    WindowFonts::Outcome update_fonts(std::chrono::steady_clock::time_point now) const;
    WindowFonts& fonts() const { return *fonts_; }

private:
    struct Baked {
        std::size_t face = 0;
        float size = 0;  // points
        FontFamily family = FontFamily::Proportional;
    };
    std::array<Baked, 7> baked_{};
    std::shared_ptr<WindowFonts> fonts_;
};

// Where Debian's fonts-dejavu-core puts its files.
inline const std::filesystem::path kDejaVuFolder = "/usr/share/fonts/truetype/dejavu";

}  // namespace corvane::client
