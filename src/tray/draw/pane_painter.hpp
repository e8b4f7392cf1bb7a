#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/base/error.hpp"
#include "corvane/host/snapshot.hpp"
#include "corvane/platform/service_manager.hpp"
#include "draw/pane_action.hpp"
#include "draw/pane_canvas.hpp"
#include "draw/pane_text.hpp"

// The drawing kit both panes share: lengths in device-independent pixels (DIPs) turned into
// pixels by the scale, six fonts, two colour schemes, and the painter's operations. The same
// code runs in a drawing pass and in a measuring pass that draws nothing but records the same
// positions and zones.
namespace corvane::tray {

// n DIPs in pixels: n × scale, halves away from zero, within the 32-bit range.
int dip_pixels(double dips, double scale);

// max(dpi, 48) / 96.
double scale_for_dpi(int dpi);

// The panes' six fonts at one scale: DejaVu Sans for body, bold, heading and small; DejaVu Sans
// Mono for mono and the pairing code.
struct PaneFonts {
    double scale = 1.0;
    std::unique_ptr<FontFace> body{};
    std::unique_ptr<FontFace> body_bold{};
    std::unique_ptr<FontFace> heading{};
    std::unique_ptr<FontFace> small{};
    std::unique_ptr<FontFace> mono{};
    std::unique_ptr<FontFace> code{};
};

Result<PaneFonts> make_pane_fonts(double scale);

struct Palette {
    std::uint32_t background;
    std::uint32_t text;
    std::uint32_t secondary;
    std::uint32_t divider;
    std::uint32_t accent;
    std::uint32_t on_accent;
    std::uint32_t card;
    std::uint32_t button;
    std::uint32_t button_hover;
    std::uint32_t button_pressed;
    std::uint32_t button_border;
    std::uint32_t error;
    std::uint32_t warning;
    std::uint32_t good;
    std::uint32_t off;
};

Palette make_palette(bool dark);

// A button's place, as drawn (scroll applied), and whether it takes clicks.
struct HitZone {
    PaneAction action;
    PixelRect rect;
    bool enabled = true;
    friend bool operator==(const HitZone&, const HitZone&) = default;
};

struct ButtonSpec {
    PaneAction action;
    std::string label;
    bool enabled = true;
    bool primary = false;
};

struct ButtonColours {
    std::uint32_t fill;
    std::uint32_t border;
    std::uint32_t label;
    friend bool operator==(const ButtonColours&, const ButtonColours&) = default;
};

// A button's face, border and label: a primary one darkens by a quarter when pressed and
// lightens by 0.12 of the way to white when only hovered.
ButtonColours button_colours(const Palette& palette, bool enabled, bool primary, bool hovered, bool pressed);

// What one pane drawing needs.
struct PaneView {
    std::optional<int> height_limit{};
    const host::Snapshot* snapshot = nullptr;
    std::optional<std::string> error_note{};
    std::optional<std::string> paired_note{};
    // Why no host answers, where something knows it.
    std::optional<std::string> why_no_host{};
    // Since when the host that holds its pipe has not answered, while it does not (the time as
    // shown); and whether it is the service's host, which the service starts again once it ends.
    std::optional<std::string> silent_since{};
    bool service_host = false;
    // How the service manager starts the service, where it is known.
    std::optional<platform::ServiceStarting> service_starting{};
    std::optional<PaneAction> hover{};
    std::optional<PaneAction> pressed{};
    int scroll = 0;
    bool pairing = false;  // the pairing pane rather than the status window
    bool waiting = false;  // no answer from the host yet
    bool approve_ready = false;
};

// The context of one pass.
struct Painter {
    PaneFonts& fonts;
    const Palette& palette;
    Canvas* canvas = nullptr;  // none in a measuring pass
    double scale = 1.0;
    const std::optional<PaneAction>* hover = nullptr;
    const std::optional<PaneAction>* pressed = nullptr;
    int left = 0;
    int width = 0;
    int y = 0;
    bool drawing = false;
    std::vector<HitZone> zones{};
    std::vector<std::string>* drawn_texts = nullptr;  // every text drawn, in order, when asked

    int px(double dips) const { return dip_pixels(dips, scale); }

    TextSize measure(FontFace& font, std::string_view text, int limit, unsigned format) const;
    void text(std::string_view text, FontFace& font, std::uint32_t colour, PixelRect rect, unsigned format);
    void round_rect(PixelRect rect, std::uint32_t fill, std::uint32_t border, int radius_dips);
    void fill_rect(PixelRect rect, std::uint32_t colour);

    void text_block(std::string_view text, FontFace& font, std::uint32_t colour, int gap_dips);
    void paragraph(std::string_view text, FontFace& font, std::uint32_t colour) { text_block(text, font, colour, 4); }
    void heading(std::string_view text);
    void divider();
    PixelRect button(std::string_view label, const PaneAction& action, bool enabled, bool primary, int x, int top,
                     bool left_anchored);
    void button_row(std::span<const ButtonSpec> specs);
    void status_line(bool good, std::string_view text, std::string_view detail);
};

struct PaneDrawing {
    int content_height = 0;
    std::vector<HitZone> zones;
};

// The frame of every pane drawing: margins, the error line, then the pane's content. With no
// canvas it measures.
PaneDrawing draw_pane(Canvas* canvas, double scale, PaneFonts& fonts, const Palette& palette, const PaneView& view,
                      std::vector<std::string>* drawn_texts = nullptr);

// The pane's width in pixels at a scale: 600 DIPs for the pairing pane, 520 for the status window.
int pane_width(bool pairing, double scale);

struct PanePicture {
    std::vector<std::uint8_t> rgb;
    int width = 0;
    int height = 0;
    std::vector<HitZone> zones;
};

// The whole pane as a picture as tall as its content.
std::optional<PanePicture> render_pane_picture(const PaneView& view, double scale, bool dark);

// "MMM d, yyyy h:mm AM" of the local time, or none when the time is out of range.
std::optional<std::string> format_local_date(std::int64_t unix_seconds);

// The first 16 bytes of a device id when it is longer and byte 16 begins a character, else the
// whole id.
std::string short_device_id(std::string_view id);

}  // namespace corvane::tray
