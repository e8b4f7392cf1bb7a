/*
 * Turns a pane's view into pixels, or into the same positions without pixels. draw_pane sets up a
 * Painter whose y runs down the pane; its operations measure their text, draw where there is a
 * canvas, and move y on by the same amount either way. Buttons leave hit zones in both passes.
 * render_pane_picture relies on this: it runs draw_pane without a canvas to learn the height, then
 * again on a canvas that tall with the same fonts. The rest prepares what a pass needs: fonts
 * opened for one scale, palettes, and dates in the user's time locale.
 */
#include "draw/pane_painter.hpp"

#include <algorithm>
#include <cmath>
#include <clocale>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <map>
#include <memory>
#include <mutex>

#include <langinfo.h>

#include <fmt/format.h>
#include <ft2build.h>
#include FT_FREETYPE_H

#include "draw/pane_content.hpp"

namespace corvane::tray {

namespace {

// Ends in a slash because open_font appends the file name directly.
constexpr std::string_view kFontFolder = "/usr/share/fonts/truetype/dejavu/";

struct FontSpec {
    std::string_view file;
    int size;
};

// Sizes in DIPs; the weights 600 take the bold faces.
constexpr FontSpec kBody{"DejaVuSans.ttf", 14};
constexpr FontSpec kBodyBold{"DejaVuSans-Bold.ttf", 14};
constexpr FontSpec kHeading{"DejaVuSans-Bold.ttf", 15};
constexpr FontSpec kSmall{"DejaVuSans.ttf", 12};
constexpr FontSpec kMono{"DejaVuSansMono.ttf", 12};
constexpr FontSpec kCode{"DejaVuSansMono-Bold.ttf", 36};

constexpr int kButtonHeight = 30;
// Added once to the label's width, so it covers both sides: 14 DIPs left and 14 right of the
// centred label.
constexpr int kButtonPadding = 28;
constexpr int kButtonRadius = 5;
constexpr int kButtonGap = 8;
// From the top of a button row to what follows it: the button's 30 and a gap of 4.
constexpr int kRowAdvance = 34;
// Passed to measure as it stands, in pixels, without the scale.
constexpr int kPainterLabelLimit = 4000;
constexpr int kPaneMargin = 20;
constexpr int kPaneTop = 16;
constexpr int kPaneBottom = 14;

std::uint8_t channel(std::uint32_t colour, int shift) { return static_cast<std::uint8_t>((colour >> shift) & 0xFF); }

// Changes the three bytes of a packed colour independently. The clamp comes before the shift, so a
// result above 255 cannot spill into the neighbouring channel; bits above the lowest 24 come out
// as zero.
std::uint32_t map_channels(std::uint32_t colour, auto&& change) {
    std::uint32_t out = 0;
    for (const int shift : {16, 8, 0}) {
        const double value = std::round(change(static_cast<double>(channel(colour, shift))));
        out |= static_cast<std::uint32_t>(std::clamp(value, 0.0, 255.0)) << shift;
    }
    return out;
}

// The user's locale for times (LC_ALL, LC_TIME, LANG), for month names and the clock's form.
// Without one, or with the plain C locale, dates read as in the program's own English.
class UserTimeLocale {
public:
    // The first variable with a non-empty value decides, in the order in which the C library ranks
    // them. The constructor ends with the C locale wherever no other could be made.
    UserTimeLocale() {
        const char* name = nullptr;
        for (const char* variable : {"LC_ALL", "LC_TIME", "LANG"}) {
            name = std::getenv(variable);
            if (name != nullptr && name[0] != '\0') break;
            // A variable that is set but empty counts as unset. Without this reset, an empty LANG
            // would leave name pointing at its empty value after the loop.
            name = nullptr;
        }
        const std::string_view chosen = name == nullptr ? "C" : name;
        if (chosen != "C" && chosen != "POSIX" && !chosen.starts_with("C.")) {
            // Loads the time category alone; the other categories stay as in the C locale. For a
            // name that is not installed newlocale gives null, and the next step falls back to C.
            locale_ = newlocale(LC_TIME_MASK, name, static_cast<locale_t>(nullptr));
        }
        if (locale_ == static_cast<locale_t>(nullptr)) locale_ = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    }
    ~UserTimeLocale() {
        if (locale_ != static_cast<locale_t>(nullptr)) freelocale(locale_);
    }
    // The destructor frees locale_, so a copy would free the same handle a second time.
    UserTimeLocale(const UserTimeLocale&) = delete;
    UserTimeLocale& operator=(const UserTimeLocale&) = delete;

    locale_t get() const { return locale_; }

    // The locale's time of day without its seconds; "h:mm AM" in the program's own English.
    std::string short_time() const {
        if (!is_users()) return "%-I:%M %p";
        // Expanding first matters: with a T_FMT of "%r" there is no "%S" to find until T_FMT_AMPM,
        // say "%I:%M:%S %p", has taken its place; the result is then "%I:%M %p".
        return without_seconds(expanded(nl_langinfo_l(T_FMT, locale_)));
    }

private:
    // Asks the locale that was made, not the environment, so a name that could not be loaded and
    // fell back to C also answers false.
    bool is_users() const {
        const char* name = nl_langinfo_l(_NL_LOCALE_NAME(LC_TIME), locale_);
        return name != nullptr && std::string_view(name) != "C" && std::string_view(name) != "POSIX";
    }

    // %r, %T and %X written out, so that their seconds can go.
    std::string expanded(std::string_view format) const {
        std::string out;
        for (std::size_t i = 0; i < format.size(); ++i) {
            if (format[i] != '%' || i + 1 == format.size()) {
                out.push_back(format[i]);
                continue;
            }
            // The character after '%' is consumed together with it, so "%%T" stays a literal
            // percent sign and a T rather than being taken for "%T".
            const char conversion = format[++i];
            if (conversion == 'r') {
                out += nl_langinfo_l(T_FMT_AMPM, locale_);
            } else if (conversion == 'T' || conversion == 'X') {
                // strftime's %X is T_FMT itself, the very format being expanded, so it is written
                // out here as a plain 24-hour time.
                out += "%H:%M:%S";
            } else {
                out += '%';
                out += conversion;
            }
        }
        return out;
    }

    // The seconds and the separator before them go: "%H:%M:%S" gives "%H:%M".
    static std::string without_seconds(std::string format) {
        const auto seconds = format.find("%S");
        if (seconds == std::string::npos) return format;
        // Walks back from "%S" over the separator to the M of "%M" or to a space. In "%H:%M:%S"
        // the seconds start at 6, the walk stops at 5 behind the M, and three characters go.
        std::size_t from = seconds;
        while (from > 0 && format[from - 1] != 'M' && format[from - 1] != ' ') --from;
        // One space before the seconds goes as well: "%H:%M %S" gives "%H:%M" with no space left
        // at the end.
        if (from > 0 && format[from - 1] == ' ') --from;
        format.erase(from, seconds + 2 - from);
        return format;
    }

    locale_t locale_ = static_cast<locale_t>(nullptr);
};

// Lets the library live in a shared_ptr<void>. Every FontFace opened from it keeps a copy of that
// pointer, so the library outlasts make_pane_fonts and ends with its last holder.
struct FtLibraryDeleter {
    void operator()(void* library) const { FT_Done_FreeType(static_cast<FT_Library>(library)); }
};

Result<std::unique_ptr<FontFace>> open_font(const std::shared_ptr<void>& library, FontSpec spec, double scale) {
    return FontFace::open(library, std::string(kFontFolder) + std::string(spec.file), dip_pixels(spec.size, scale));
}

}  // namespace

int dip_pixels(double dips, double scale) {
    const double value = std::round(dips * scale);
    // std::clamp would let a NaN through, and converting a NaN to int is undefined. The clamp
    // below does the same service for values beyond the int range.
    if (std::isnan(value)) return 0;
    return static_cast<int>(std::clamp(value, static_cast<double>(std::numeric_limits<int>::min()),
                                       static_cast<double>(std::numeric_limits<int>::max())));
}

// The floor of 48 keeps the scale at 0.5 or more even for a zero or negative dpi; 144 gives 1.5.
double scale_for_dpi(int dpi) { return std::max(dpi, 48) / 96.0; }

// All six fonts or an error: the first one that fails ends the loop, and those already opened are
// released with the local fonts.
Result<PaneFonts> make_pane_fonts(double scale) {
    FT_Library raw = nullptr;
    if (FT_Init_FreeType(&raw) != 0) return fail("the font library does not start");
    const std::shared_ptr<void> library(raw, FtLibraryDeleter{});
    PaneFonts fonts{.scale = scale};
    // Pairs the address of each member with its specification; the addresses point into the local
    // fonts, which must stay in place until the loop is done.
    const std::pair<std::unique_ptr<FontFace>*, FontSpec> table[] = {
        {&fonts.body, kBody}, {&fonts.body_bold, kBodyBold}, {&fonts.heading, kHeading},
        {&fonts.small, kSmall}, {&fonts.mono, kMono},        {&fonts.code, kCode},
    };
    for (const auto& [slot, spec] : table) {
        auto font = open_font(library, spec, scale);
        if (!font) return std::unexpected(std::move(font.error()));
        *slot = std::move(*font);
    }
    return fonts;
}

// The values are matched to Palette's fields by position alone, from background to off. Reordering
// the fields without reordering both lists would compile and swap colours.
Palette make_palette(bool dark) {
    if (dark) {
        return {0x202020, 0xF2F2F2, 0xABABAB, 0x3A3A3A, 0x2B88D8, 0xFFFFFF, 0x1F3347, 0x2D2D2D,
                0x383838, 0x272727, 0x484848, 0xFF99A4, 0xF2C661, 0x6CCB5F, 0x717171};
    }
    return {0xF3F3F3, 0x1B1B1B, 0x5C5C5C, 0xDCDCDC, 0x0F6CBD, 0xFFFFFF, 0xDFEBF8, 0xFBFBFB,
            0xEFEFEF, 0xE4E4E4, 0xCCCCCC, 0xC42B1C, 0x9D5D00, 0x0F7B0F, 0xA0A0A0};
}

ButtonColours button_colours(const Palette& palette, bool enabled, bool primary, bool hovered, bool pressed) {
    // Being disabled outranks everything else, so a disabled primary button shows no accent even
    // while it is held.
    if (!enabled) return {palette.button, palette.divider, palette.off};
    if (!primary) {
        const auto fill = pressed ? palette.button_pressed : hovered ? palette.button_hover : palette.button;
        return {fill, palette.button_border, palette.text};
    }
    auto fill = palette.accent;
    if (pressed) {
        // 0x0F6CBD becomes 0x0B518E: 15 to 11.25, 108 to 81 and 189 to 141.75, each then rounded.
        fill = map_channels(fill, [](double v) { return v - v / 4; });
    } else if (hovered) {
        // 0x0F6CBD becomes 0x2C7EC5: 15 + 240 × 0.12 is 43.8, rounded to 44, and so on for the
        // other two channels.
        fill = map_channels(fill, [](double v) { return v + (255 - v) * 0.12; });
    }
    // The border keeps the plain accent, so a hovered or held button still shows its original
    // outline.
    return {fill, palette.accent, palette.on_accent};
}

TextSize Painter::measure(FontFace& font, std::string_view text, int limit, unsigned format) const {
    return measure_text(font, text, limit, format);
}

// The guard stands before the recording, so a measuring pass and empty texts add nothing to
// drawn_texts. What is recorded is the full text, even where drawing cuts it with an ellipsis.
void Painter::text(std::string_view text, FontFace& font, std::uint32_t colour, PixelRect rect, unsigned format) {
    if (!drawing || text.empty() || canvas == nullptr) return;
    if (drawn_texts != nullptr) drawn_texts->emplace_back(text);
    draw_text(*canvas, font, text, colour, rect, format);
}

void Painter::round_rect(PixelRect rect, std::uint32_t fill, std::uint32_t border, int radius_dips) {
    if (!drawing || canvas == nullptr) return;
    const int radius = px(radius_dips);
    // A plain rectangle does only when there is neither a corner to round nor a border of another
    // colour.
    if (radius == 0 && fill == border) {
        canvas->fill_rect(rect, fill);
    } else {
        canvas->round_rect(rect, fill, border, radius);
    }
}

void Painter::fill_rect(PixelRect rect, std::uint32_t colour) {
    if (drawing && canvas != nullptr) canvas->fill_rect(rect, colour);
}

// Measures and draws with the same width and format, so the lines break alike in both. Empty
// content still moves y by one line, because measure_text measures a space in its place.
void Painter::text_block(std::string_view content, FontFace& font, std::uint32_t colour, int gap_dips) {
    const auto size = measure(font, content, width, kWrapped);
    text(content, font, colour, {left, y, left + width, y + size.height}, kWrapped);
    y += size.height + px(gap_dips);
}

void Painter::heading(std::string_view content) {
    text_block(content, *fonts.heading, palette.text, 4);
    y += px(2);
}

void Painter::divider() {
    y += px(10);
    // One pixel thick at any scale; its thickness is part of the 12 DIPs added below it.
    fill_rect({left, y, left + width, y + 1}, palette.divider);
    y += px(12);
}

// x is the left edge when left_anchored, otherwise the right edge. y is left alone, so the caller
// makes room for the row.
PixelRect Painter::button(std::string_view label, const PaneAction& action, bool enabled, bool primary, int x, int top,
                          bool left_anchored) {
    const int w = measure(*fonts.body, label, kPainterLabelLimit, kOneLine).width + px(kButtonPadding);
    const int h = px(kButtonHeight);
    const PixelRect rect = left_anchored ? PixelRect{x, top, x + w, top + h} : PixelRect{x - w, top, x, top + h};
    // Hover and press are matched by action, not by position, so two buttons with equal actions
    // would light up together.
    const bool hovered = hover != nullptr && *hover == action;
    const bool held = pressed != nullptr && *pressed == action;
    const auto colours = button_colours(palette, enabled, primary, hovered, held);
    round_rect(rect, colours.fill, colours.border, kButtonRadius);
    text(label, *fonts.body, colours.label, rect, kCenter | kVCenter | kSingleLine);
    zones.push_back(HitZone{action, rect, enabled});
    return rect;
}

// Works from the last button to the first, each ending a gap left of its neighbour. With a right
// edge of 500 at scale 1, a label 60 wide makes a button from 412 to 500, and the next one ends at
// 404. The zones are therefore added right to left.
void Painter::button_row(std::span<const ButtonSpec> specs) {
    int right = left + width;
    for (auto spec = specs.rbegin(); spec != specs.rend(); ++spec) {
        const auto rect = button(spec->label, spec->action, spec->enabled, spec->primary, right, y, false);
        right = rect.left - px(kButtonGap);
    }
    y += px(kRowAdvance);
}

void Painter::status_line(bool good, std::string_view content, std::string_view detail) {
    const int h = measure(*fonts.body, content, width, kOneLine).height;
    const int d = px(8);
    if (drawing && canvas != nullptr) {
        // Centres the dot in the line and sets it one pixel lower: a line of 17 with a dot of 8
        // puts it 5 below y.
        const int t = y + (h - d) / 2 + 1;
        canvas->ellipse({left, t, left + d, t + d}, good ? palette.good : palette.off);
    }
    const int tw = measure(*fonts.body, content, width, kOneLine).width;
    text(content, *fonts.body, palette.text, {left + 2 * d, y, left + 2 * d + tw, y + h}, kOneLine);
    text(detail, *fonts.body, palette.secondary, {left + 2 * d + tw + px(6), y, left + width, y + h}, kOneLineCut);
    y += h + px(4);
}

int pane_width(bool pairing, double scale) { return dip_pixels(pairing ? 600 : 520, scale); }

PaneDrawing draw_pane(Canvas* canvas, double scale, PaneFonts& fonts, const Palette& palette, const PaneView& view,
                      std::vector<std::string>* drawn_texts) {
    Painter painter{.fonts = fonts, .palette = palette, .canvas = canvas, .scale = scale};
    painter.hover = &view.hover;
    painter.pressed = &view.pressed;
    painter.drawing = canvas != nullptr;
    painter.drawn_texts = drawn_texts;
    const int margin = painter.px(kPaneMargin);
    painter.left = margin;
    painter.width = pane_width(view.pairing, scale) - 2 * margin;
    // Scrolling shifts the start upwards, so everything after it, zones included, lands in window
    // positions.
    painter.y = painter.px(kPaneTop) - view.scroll;
    if (view.error_note) {
        painter.text_block(*view.error_note, *fonts.body, palette.error, 4);
        painter.y += painter.px(6);
    }
    if (view.pairing) {
        draw_pairing_content(painter, view);
    } else {
        draw_status_content(painter, view);
    }
    // Adding the scroll back makes the height independent of it: at scale 1 with a scroll of 100,
    // content 400 tall runs y from -84 to 316, and 100 + 316 + 14 is 430, as with no scroll.
    return {view.scroll + painter.y + painter.px(kPaneBottom), std::move(painter.zones)};
}

// For the whole pane view.scroll must be 0: another value shifts the drawing but not the picture's
// height.
std::optional<PanePicture> render_pane_picture(const PaneView& view, double scale, bool dark) {
    auto fonts = make_pane_fonts(scale);
    if (!fonts) return std::nullopt;
    const auto palette = make_palette(dark);
    const auto measured = draw_pane(nullptr, scale, *fonts, palette, view);
    const int width = pane_width(view.pairing, scale);
    auto canvas = Canvas::make(width, std::max(measured.content_height, 1));
    if (!canvas) return std::nullopt;
    // Glyphs are blended over what the canvas already holds, so the background has to be there
    // first.
    canvas->fill(palette.background);
    auto drawn = draw_pane(&*canvas, scale, *fonts, palette, view);
    return PanePicture{canvas->rgb_bytes(), canvas->width(), canvas->height(), std::move(drawn.zones)};
}

// The time locale for the environment as it is now, made once per set of the variables that
// choose it: every paint dates its rows, and glibc's newlocale keeps a little of what it reads
// from LOCPATH for good each time it is called.
std::shared_ptr<const UserTimeLocale> user_time_locale() {
    constexpr std::size_t kKept = 16;  // far more than the environments a tray sees
    static std::mutex guard;
    static std::map<std::string, std::shared_ptr<const UserTimeLocale>> kept;
    std::string key;
    for (const char* variable : {"LC_ALL", "LC_TIME", "LANG", "LOCPATH"}) {
        const char* value = std::getenv(variable);
        // "-" for unset and "=" before a value keep an unset variable apart from an empty one; the
        // zero byte after each keeps neighbouring values from running together.
        key += value == nullptr ? "-" : fmt::format("={}", value);
        key += '\0';
    }
    // Held while the locale is made too, so two threads with the same environment do not both call
    // newlocale for it.
    const std::scoped_lock lock(guard);
    if (const auto found = kept.find(key); found != kept.end()) return found->second;
    auto made = std::make_shared<const UserTimeLocale>();
    // Once 16 are kept, a further environment's locale goes to the caller alone and is made anew
    // on each call; nothing is evicted.
    if (kept.size() < kKept) kept.emplace(std::move(key), made);
    return made;
}

std::optional<std::string> format_local_date(std::int64_t unix_seconds) {
    // The range of the system's file times: 100-nanosecond steps since 1601 in 63 bits.
    constexpr std::int64_t kSince1601 = 11644473600;
    // 922337203685 - 11644473600, which is 910692730085.
    constexpr std::int64_t kLastSecond = std::numeric_limits<std::int64_t>::max() / 10'000'000 - kSince1601;
    if (unix_seconds < -kSince1601 || unix_seconds > kLastSecond) return std::nullopt;
    const auto time = static_cast<std::time_t>(unix_seconds);
    std::tm local{};
    if (localtime_r(&time, &local) == nullptr) return std::nullopt;
    const auto locale = user_time_locale();
    char date[80];
    char clock[40];
    // Zero means that the text did not fit, and the buffer's content is then unspecified. The
    // order of month, day and year is fixed; the locale supplies the month's name. In UTC and the
    // C locale, 0 gives "Jan 1, 1970 12:00 AM".
    if (::strftime_l(date, sizeof date, "%b %-d, %Y", &local, locale->get()) == 0) return std::nullopt;
    if (::strftime_l(clock, sizeof clock, locale->short_time().c_str(), &local, locale->get()) == 0) return std::nullopt;
    return fmt::format("{} {}", date, clock);
}

std::string short_device_id(std::string_view id) {
    // UTF-8 continuation bytes have 10 as their top bits. When byte 16 is one, a cut there would
    // split a character, so the id stays whole.
    if (id.size() > 16 && (static_cast<unsigned char>(id[16]) & 0xC0) != 0x80) return std::string(id.substr(0, 16));
    return std::string(id);
}

}  // namespace corvane::tray
