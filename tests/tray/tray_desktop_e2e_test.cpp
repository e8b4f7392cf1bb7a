// The `tray` command as its own process on a desktop as a person has one (openbox managing the
// windows, trayer as the notification area), fed by a scripted host on a real control pipe: the
// icon at trayer's size, gone with trayer and back with it; a request that brings a minimised
// pairing pane back; a failed removal told in a message box; a menu that fits a small screen at
// 144 DPI; an Arabic name drawn as HarfBuzz shapes it.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include <ft2build.h>
#include <hb-ft.h>
#include <hb.h>
#include FT_FREETYPE_H

#include "corvane/base/utf8.hpp"
#include "corvane/tray/tray_icon_picture.hpp"
#include "nobody_tray_desktop.hpp"
#include "scripted_tray_host.hpp"
#include "support/child_process.hpp"
#include "support/scoped_environment.hpp"
#include "support/trayer.hpp"
#include "support/window_desktop.hpp"
#include "support/xvfb.hpp"
#include "draw/pane_painter.hpp"
#include "tray_messages.hpp"
#include "tray_screen.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace corvane::tray {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Shot;
using testing::TrayScreen;

const std::string kDesktopPipe = "CorvaneHost-0123456789abcdef";
constexpr std::uint32_t kDesktopIconColour = 0x202020;  // no desktop theme: GTK's default, a light one
constexpr std::uint32_t kDesktopPaneBackground = 0xF3F3F3;  // the panes' light scheme
constexpr std::uint32_t kDesktopButtonFace = 0xFBFBFB;
constexpr std::uint32_t kDesktopAccent = 0x0F6CBD;

host::Reply connected_reply() {
    host::Reply reply;
    reply.state.host_name = "desk";
    reply.state.device_id = std::string(64, 'e');
    reply.state.service_connected = true;
    reply.state.may_manage = true;
    return reply;
}

host::Reply pairing_reply() {
    auto reply = connected_reply();
    reply.state.pairing_open = true;
    reply.state.pairing_link = "corvane://pair?v=1&host=" + std::string(64, 'e') + "&secret=s3cr3t&svc=wss%3A%2F%2Fs&name=desk";
    return reply;
}

host::Reply asking_reply(char device, std::string code) {
    auto reply = connected_reply();
    reply.state.request = host::Request{.device_id = std::string(64, device), .name = "Phone", .code = std::move(code), .seconds_left = 50};
    return reply;
}

class TrayDesktopE2e : public ::testing::Test {
protected:
    void SetUp() override { start_desktop(1024, 768); }

    void start_desktop(int width, int height) {
        desktop_.start(width, height, folder_.path() / "home");
        if (IsSkipped() || HasFatalFailure()) return;
        environment_.set("XDG_RUNTIME_DIR", runtime_folder().string());
        screen_ = std::make_unique<TrayScreen>(display());
        ASSERT_TRUE(screen_->ok());
    }

    const std::string& display() const { return desktop_.xvfb->display(); }

    fs::path runtime_folder() const { return folder_.path() / "run"; }

    std::map<std::string, std::string> tray_environment() const {
        return {
            {"PATH", "/usr/bin:/bin"},
            {"HOME", (folder_.path() / "home").string()},
            {"APPDATA", (folder_.path() / "appdata").string()},
            {"XDG_RUNTIME_DIR", runtime_folder().string()},
            {"DISPLAY", display()},
            {"CORVANE_SYSTEM_ROOT", (folder_.path() / "root").string()},
        };
    }

    // A tray for the pipe, tied to a process that stands for its host.
    void start_tray(std::vector<std::string> extra = {}) {
        host_process_ = std::make_unique<test::BackgroundChild>("/bin/sleep", std::vector<std::string>{"600"},
                                                                std::map<std::string, std::string>{});
        std::vector<std::string> words{"tray", "--pipe", kDesktopPipe, "--host-pid", std::to_string(host_process_->pid())};
        words.insert(words.end(), extra.begin(), extra.end());
        tray_ = std::make_unique<test::BackgroundChild>(test::corvane_program(), words, tray_environment());
    }

    std::optional<Shot> shot_when(const std::string& title, const std::function<bool(const Shot&)>& wanted, bool menu = false) {
        std::optional<Shot> found;
        testing::eventually([&] {
            const auto window = screen_->shown_window(title, menu);
            if (!window) return false;
            auto shot = screen_->shot(*window);
            if (!shot || !wanted(*shot)) return false;
            found = std::move(shot);
            return true;
        });
        return found;
    }

    test::TempFolder folder_;
    test::ScopedEnvironment environment_;
    testing::TrayDesktop desktop_;
    std::unique_ptr<TrayScreen> screen_;
    std::unique_ptr<test::BackgroundChild> host_process_;
    std::unique_ptr<test::BackgroundChild> tray_;
};

TEST_F(TrayDesktopE2e, TheIconTakesTrayersSizeAndLeavesAndComesBackWithIt) {
    testing::ScriptedTrayHost host(kDesktopPipe, connected_reply());
    start_tray();
    const auto icon = screen_->wait_for_docked_icon();
    ASSERT_TRUE(icon) << "no icon docked in trayer";
    // As wide and tall as trayer's place for it, drawn at its smaller side.
    const auto place = screen_->parent_rect(*icon);
    const auto own = screen_->client_rect(*icon);
    ASSERT_TRUE(place && own);
    EXPECT_EQ(own->width(), place->width());
    EXPECT_EQ(own->height(), place->height());
    EXPECT_GE(own->width(), 16);
    EXPECT_TRUE(testing::eventually([&] {
        const auto shot = screen_->shot(*icon);
        return shot && testing::shows_icon(*shot, static_cast<std::uint8_t>(TrayIconKind::Idle), kDesktopIconColour);
    }));

    // trayer crashes: the icon goes with it rather than stand on the desktop on its own.
    desktop_.trayer->kill();
    EXPECT_TRUE(testing::eventually([&] { return screen_->icon_windows().empty(); })) << "a stray icon window stayed";

    std::string why;
    ASSERT_TRUE(desktop_.trayer->restart(why)) << why;
    const auto again = screen_->wait_for_docked_icon();
    ASSERT_TRUE(again) << "the icon did not come back to the new trayer";
    EXPECT_TRUE(testing::eventually([&] {
        const auto shot = screen_->shot(*again);
        return shot && testing::shows_icon(*shot, static_cast<std::uint8_t>(TrayIconKind::Idle), kDesktopIconColour) &&
               screen_->name(*again) == "Corvane Host: connected to the service";
    }));
}

// WCAG's contrast ratio of two sRGB colours, from their relative luminances.
double contrast_ratio(std::uint32_t a, std::uint32_t b) {
    const auto luminance = [](std::uint32_t colour) {
        const auto linear = [](std::uint32_t byte) {
            const double c = static_cast<double>(byte & 0xFF) / 255.0;
            return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
        };
        return 0.2126 * linear(colour >> 16) + 0.7152 * linear(colour >> 8) + 0.0722 * linear(colour);
    };
    const double la = luminance(a);
    const double lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// A desktop with no GTK settings has GTK's light theme, and trayer its light grey: the icon takes
// the light taskbar's dark colour and stands out from it as a person sees it on the screen.
TEST_F(TrayDesktopE2e, OnADesktopWithoutSettingsTheIconStandsOutOnTrayersBackground) {
    testing::ScriptedTrayHost host(kDesktopPipe, connected_reply());
    start_tray();
    const auto icon = screen_->wait_for_docked_icon();
    ASSERT_TRUE(icon) << "no icon docked in trayer";
    // The icon's own pixels, where its picture covers the tray whole, against the tray's corner;
    // looked at until the icon is drawn, or for half a minute.
    double lowest = 0.0;
    std::uint32_t background = 0;
    testing::eventually([&] {
        const auto shot = screen_->shot(*icon);
        if (!shot) return false;
        const int side = std::min(shot->width, shot->height);
        const auto picture = draw_tray_icon(static_cast<std::uint32_t>(side), static_cast<std::uint8_t>(TrayIconKind::Idle), 0);
        background = shot->at(0, 0);
        lowest = 21.0;
        for (int y = 0; y < side; ++y) {
            for (int x = 0; x < side; ++x) {
                if (picture[(static_cast<std::size_t>(y) * side + x) * 4 + 3] != 255) continue;
                const auto shown = shot->at((shot->width - side) / 2 + x, (shot->height - side) / 2 + y);
                lowest = std::min(lowest, contrast_ratio(shown, background));
            }
        }
        return lowest >= 3.0;
    });
    EXPECT_GE(lowest, 3.0) << fmt::format("the icon on #{:06X}", background);
}

// "Close pairing" hides the pairing pane, and "Show pairing code…" brings it back where it first
// stood: its frame counted, a margin inside the work area's bottom-right corner, not above trayer.
TEST_F(TrayDesktopE2e, ThePairingPaneShownAgainAfterClosePairingStandsWhereItFirstStood) {
    testing::ScriptedTrayHost host(kDesktopPipe, connected_reply());
    start_tray();
    const auto icon = screen_->wait_for_docked_icon();
    ASSERT_TRUE(icon) << "no icon docked in trayer";
    ASSERT_TRUE(testing::eventually([&] { return screen_->name(*icon) == "Corvane Host: connected to the service"; }));
    screen_->click_window(*icon);
    host.set_reply(pairing_reply());
    const auto open = pairing_reply();
    const auto work = screen_->work_area();
    constexpr int kMargin = 16;

    std::vector<platform::ScreenRect> places;
    for (int round = 0; round < 3; ++round) {
        // The status window's one button, "Show pairing code…".
        const auto status = testing::settled_shot(*screen_, "Corvane Host", [](const Shot& s) { return s.centre_of(kDesktopButtonFace).has_value(); });
        ASSERT_TRUE(status) << "no status window with its button, round " << round;
        const auto [bx, by] = *status->centre_of(kDesktopButtonFace);
        screen_->click(bx, by);
        // As tall as the work area lets it be, its frame counted: the QR code gives way.
        std::optional<PanePicture> layout;
        const auto pane = testing::settled_shot(*screen_, "Corvane Host: pairing", [&](const Shot& s) {
            const auto framed = screen_->framed_rect(*screen_->shown_window("Corvane Host: pairing"));
            if (!framed || !s.centre_of(0x000000)) return false;
            const int limit = work.height() - 2 * kMargin - (framed->height() - s.height);
            layout = render_pane_picture({.height_limit = limit, .snapshot = &open.state, .pairing = true}, 1.0, false);
            return layout && s.width == layout->width && s.height == layout->height;
        });
        ASSERT_TRUE(pane) << "no pairing pane with its QR code, round " << round << [&] {
            const auto w = screen_->shown_window("Corvane Host: pairing");
            const auto r = w ? screen_->client_rect(*w) : std::nullopt;
            const auto f = w ? screen_->framed_rect(*w) : std::nullopt;
            return r && f ? fmt::format(": shown {}x{} at {},{}, framed {},{} to {},{}; wanted {}x{}; work area bottom {}", r->width(),
                                        r->height(), r->left, r->top, f->left, f->top, f->right, f->bottom,
                                        layout ? layout->width : 0, layout ? layout->height : 0, work.bottom)
                          : std::string(": none shown");
        }();
        const auto framed = screen_->framed_rect(*screen_->shown_window("Corvane Host: pairing"));
        ASSERT_TRUE(framed);
        EXPECT_EQ(framed->right, work.right - kMargin) << "round " << round;
        EXPECT_EQ(framed->bottom, work.bottom - kMargin) << "round " << round;
        EXPECT_LT(framed->top, pane->y) << "no frame around the pane, round " << round;
        places.push_back(*framed);

        const auto close = std::ranges::find(layout->zones, PaneAction{action::ClosePairing{}}, &HitZone::action);
        ASSERT_NE(close, layout->zones.end());
        screen_->click(pane->x + (close->rect.left + close->rect.right) / 2, pane->y + (close->rect.top + close->rect.bottom) / 2);
        ASSERT_TRUE(testing::eventually([&] { return !screen_->shown_window("Corvane Host: pairing"); }))
            << "Close pairing left the pane, round " << round;
    }
    for (const auto& place : places) EXPECT_EQ(place, places.front());
}

TEST_F(TrayDesktopE2e, ANewRequestBringsTheMinimisedPairingPaneBack) {
    testing::ScriptedTrayHost host(kDesktopPipe, asking_reply('a', "111111"));
    start_tray();
    // The request opens the pairing pane; the person minimises it.
    const auto pane = screen_->wait_for_window("Corvane Host: pairing");
    ASSERT_TRUE(pane) << "the request opened no pairing pane";
    screen_->minimise(*pane);
    ASSERT_TRUE(testing::eventually([&] { return screen_->iconic(*pane); })) << "openbox did not minimise the pane";

    // Another device asks: its pane comes back, and its Approve arms once it is in view.
    host.set_reply(asking_reply('b', "222222"));
    EXPECT_TRUE(testing::eventually([&] { return !screen_->iconic(*pane) && screen_->shown_window("Corvane Host: pairing"); }))
        << "the pane stayed minimised";
    EXPECT_TRUE(shot_when("Corvane Host: pairing", [](const Shot& s) { return s.centre_of(kDesktopAccent).has_value(); }))
        << "Approve never armed";
}

TEST_F(TrayDesktopE2e, AFailedRemovalIsToldInAMessageBoxOnTheScreen) {
    auto refusal = connected_reply();
    refusal.error = "no such device";
    testing::ScriptedTrayHost host(kDesktopPipe, refusal);
    test::BackgroundChild forget(test::corvane_program(), {"tray", "--pipe", kDesktopPipe, "--forget", "abc"}, tray_environment());

    // The box shows the text as the tray's drawing kit draws it, and waits for the person.
    const auto expected = render_message_picture("The device was not removed: no such device.", 1.0, false);
    ASSERT_TRUE(expected);
    // A box is mapped before it is painted: its picture is awaited, not its first frame taken.
    const auto sized = [&](const Shot& s) { return s.width == expected->width && s.height == expected->height; };
    const auto box = shot_when("Corvane Host", [&](const Shot& s) { return sized(s) && s.rgb() == expected->rgb; });
    ASSERT_TRUE(box) << (shot_when("Corvane Host", sized) ? "the box does not show the text" : "no message box");
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(forget.wait_for_exit(0ms).has_value()) << "the tray ended before the box was read";

    // Its OK ends the one-shot tray. The box's place is read again right before the click: the
    // window manager may still have moved it (its frame) after the picture was taken.
    ASSERT_EQ(expected->zones.size(), 1u);
    const auto& ok = expected->zones[0].rect;
    const auto window = screen_->shown_window("Corvane Host");
    ASSERT_TRUE(window) << "the box went away before it was answered";
    const auto place = screen_->client_rect(*window);
    ASSERT_TRUE(place);
    const int x = place->left + (ok.left + ok.right) / 2;
    const int y = place->top + (ok.top + ok.bottom) / 2;
    // One click: a press that Xlib read while it waited for a reply must not wait for the next.
    screen_->click(x, y);
    EXPECT_EQ(forget.wait_for_exit(30s), 0);
    // The tray asks the host's state too, before and after: the removal is among its commands.
    const auto commands = host.commands();
    EXPECT_NE(std::ranges::find(commands, "forget"), commands.end());
}

class TrayDesktopSmallScreenE2e : public TrayDesktopE2e {
protected:
    void SetUp() override { start_desktop(1024, 800); }
};

// Publishes the desktop's DPI as desktops do, in the Xft.dpi resource.
void set_xft_dpi(const std::string& display_name, int dpi) {
    Display* display = XOpenDisplay(display_name.c_str());
    ASSERT_NE(display, nullptr);
    const std::string resources = "Xft.dpi:\t" + std::to_string(dpi) + "\n";
    XChangeProperty(display, DefaultRootWindow(display), XA_RESOURCE_MANAGER, XA_STRING, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(resources.data()), static_cast<int>(resources.size()));
    XCloseDisplay(display);
}

TEST_F(TrayDesktopSmallScreenE2e, TheMenuAt144DpiWithTenHostsFitsTheWorkAreaAndEscClosesIt) {
    set_xft_dpi(display(), 144);
    // Ten paired hosts, one of them with a name of 3,000 characters.
    const auto client = folder_.path() / "appdata" / "Corvane" / "client";
    fs::create_directories(client);
    std::ofstream hosts(client / "hosts.json");
    hosts << "[";
    for (int i = 0; i < 10; ++i) {
        const auto name = i == 3 ? std::string(3000, 'w') : "Host " + std::to_string(i);
        hosts << (i > 0 ? "," : "") << R"({"host_id": ")" << std::string(63, 'a') << i << R"(", "name": ")" << name
              << R"(", "service_url": "wss://s"})";
    }
    hosts << "]";
    hosts.close();
    auto reply = connected_reply();
    reply.state.session = host::SessionInfo{.client_name = "Laptop"};
    testing::ScriptedTrayHost host(kDesktopPipe, reply);
    start_tray();
    const auto icon = screen_->wait_for_docked_icon();
    ASSERT_TRUE(icon);
    ASSERT_TRUE(testing::eventually([&] { return screen_->name(*icon) == "Corvane Host: Laptop is connected"; }));

    screen_->click_window(*icon, 3);
    const auto menu = screen_->wait_for_window("Corvane Host", true);
    ASSERT_TRUE(menu) << "no menu";
    const auto rect = screen_->client_rect(*menu);
    const auto work = screen_->work_area();
    ASSERT_TRUE(rect);
    EXPECT_GE(rect->left, work.left);
    EXPECT_GE(rect->top, work.top);
    EXPECT_LE(rect->right, work.right);
    EXPECT_LE(rect->bottom, work.bottom);
    // Drawn: a menu that could not be drawn would show nothing but its background.
    EXPECT_TRUE(shot_when("Corvane Host", [](const Shot& s) { return s.centre_of(0x1B1B1B).has_value(); }, true));

    screen_->press_key(XK_Escape);
    EXPECT_TRUE(testing::eventually([&] { return !screen_->shown_window("Corvane Host", true); })) << "Esc left the menu open";
}

// A text's ink, left to right, as HarfBuzz shapes it in a face of DejaVu Sans at a pixel size
// and FreeType draws its glyphs: which pixels of a box a line's height tall any glyph touches.
struct Ink {
    int width = 0;
    int height = 0;
    std::vector<bool> touched;
    bool at(int x, int y) const { return touched[static_cast<std::size_t>(y) * width + x]; }
};

Ink ink_of(const std::string& text, int pixels, bool shaped) {
    FT_Library library = nullptr;
    FT_Face face = nullptr;
    FT_Init_FreeType(&library);
    FT_New_Face(library, "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", 0, &face);
    FT_Set_Pixel_Sizes(face, 0, static_cast<FT_UInt>(pixels));
    const int ascent = static_cast<int>((face->size->metrics.ascender + 63) >> 6);
    const int height = ascent + static_cast<int>((-face->size->metrics.descender + 63) >> 6);
    struct Placed {
        unsigned glyph;
        hb_position_t x;
        hb_position_t y;
    };
    std::vector<Placed> placed;
    hb_position_t pen = 0;
    if (shaped) {
        hb_font_t* font = hb_ft_font_create_referenced(face);
        hb_ft_font_set_load_flags(font, FT_LOAD_DEFAULT);
        hb_buffer_t* buffer = hb_buffer_create();
        hb_buffer_add_utf8(buffer, text.data(), static_cast<int>(text.size()), 0, -1);
        hb_buffer_set_direction(buffer, HB_DIRECTION_RTL);
        hb_buffer_guess_segment_properties(buffer);
        hb_shape(font, buffer, nullptr, 0);
        unsigned count = 0;
        const auto* infos = hb_buffer_get_glyph_infos(buffer, &count);
        const auto* positions = hb_buffer_get_glyph_positions(buffer, nullptr);
        for (unsigned i = 0; i < count; ++i) {
            placed.push_back({infos[i].codepoint, pen + positions[i].x_offset, -positions[i].y_offset});
            pen += positions[i].x_advance;
        }
        hb_buffer_destroy(buffer);
        hb_font_destroy(font);
    } else {
        // The letters one by one from the left, unjoined: how a name was drawn before.
        for (std::size_t at = 0; at < text.size();) {
            const auto c = decode_utf8(text, at);
            at += c.length;
            const auto glyph = FT_Get_Char_Index(face, c.value);
            FT_Load_Glyph(face, glyph, FT_LOAD_DEFAULT);
            placed.push_back({glyph, pen, 0});
            pen += static_cast<hb_position_t>(face->glyph->advance.x);
        }
    }
    Ink ink{.width = static_cast<int>(std::lround(pen / 64.0)) + 4, .height = height, .touched = {}};
    ink.touched.assign(static_cast<std::size_t>(ink.width) * ink.height, false);
    for (const auto& p : placed) {
        if (FT_Load_Glyph(face, p.glyph, FT_LOAD_DEFAULT) != 0 || FT_Render_Glyph(face->glyph, FT_RENDER_MODE_NORMAL) != 0) continue;
        const auto& bitmap = face->glyph->bitmap;
        const int left = static_cast<int>(std::lround(p.x / 64.0)) + face->glyph->bitmap_left;
        const int top = ascent + static_cast<int>(std::lround(p.y / 64.0)) - face->glyph->bitmap_top;
        for (unsigned row = 0; row < bitmap.rows; ++row) {
            for (unsigned column = 0; column < bitmap.width; ++column) {
                const int x = left + static_cast<int>(column);
                const int y = top + static_cast<int>(row);
                if (bitmap.buffer[row * bitmap.pitch + column] == 0 || x < 0 || y < 0 || x >= ink.width || y >= ink.height) continue;
                ink.touched[static_cast<std::size_t>(y) * ink.width + x] = true;
            }
        }
    }
    FT_Done_Face(face);
    FT_Done_FreeType(library);
    return ink;
}

// Whether the shot shows exactly that ink, its left end at column `left`, at some height.
bool shows_ink(const Shot& shot, const Ink& ink, int left) {
    for (int top = 0; top + ink.height <= shot.height; ++top) {
        bool same = true;
        for (int y = 0; same && y < ink.height; ++y) {
            for (int x = 0; same && x < ink.width && left + x < shot.width; ++x) {
                same = ink.at(x, y) == (shot.at(left + x, top + y) != kDesktopPaneBackground);
            }
        }
        if (same) return true;
    }
    return false;
}

TEST_F(TrayDesktopE2e, AnArabicNameIsDrawnRightToLeftAsHarfBuzzShapesIt) {
    const std::string name = "\u0647\u0627\u062A\u0641 \u0633\u0644\u0645\u0649";  // "Salma's phone"
    auto reply = connected_reply();
    reply.state.paired.push_back(host::Device{.device_id = std::string(64, 'f'), .name = name});
    testing::ScriptedTrayHost host(kDesktopPipe, reply);
    start_tray();
    const auto icon = screen_->wait_for_docked_icon();
    ASSERT_TRUE(icon);
    screen_->click_window(*icon);
    // The status window with its list: "Show pairing code…" and the device's Remove.
    // The name's row starts at the content's left edge (20 pixels at 96 DPI), in the body font
    // (14 pixels): its letters joined and running right to left, as HarfBuzz shapes them. The
    // pane may be shown before the host's list reaches it: the row is awaited, not the first frame.
    constexpr int kLeft = 20;
    constexpr int kBodyPixels = 14;
    const auto shaped = ink_of(name, kBodyPixels, true);
    const auto status = shot_when("Corvane Host", [&](const Shot& s) {
        return s.centre_of(kDesktopButtonFace).has_value() && shows_ink(s, shaped, kLeft);
    });
    ASSERT_TRUE(status) << (shot_when("Corvane Host", [](const Shot& s) { return s.centre_of(kDesktopButtonFace).has_value(); })
                                ? "the name is not drawn as HarfBuzz shapes it"
                                : "no status window");
    EXPECT_FALSE(shows_ink(*status, ink_of(name, kBodyPixels, false), kLeft)) << "the name's letters stand unjoined";
}

}  // namespace
}  // namespace corvane::tray
