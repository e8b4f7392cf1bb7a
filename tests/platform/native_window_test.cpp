// The native window on an X server of the test's own, run in this process: the commands the
// window's code gives reach the X window, screenshots are the frame as drawn, named textures are
// drawn as given and rewritten in place, a repaint asked for from another thread wakes the loop,
// and the user's close can be cancelled.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <utility>
#include <thread>
#include <vector>

#include <imgui.h>

#include "corvane/platform/native_window.hpp"
#include "linux/picture_window.hpp"
#include "linux/scan_code_keys.hpp"
#include "support/display_fixture.hpp"
#include "support/x_drawing.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/XKBlib.h>
#include <X11/keysym.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xdamage.h>

namespace corvane::platform {
namespace {

using namespace std::chrono_literals;

// Runs its step once a frame, asking for the next frame each time, until a step closes the
// window; a window that runs for too many frames closes with a failure.
class ScriptedApp final : public WindowApp {
public:
    using Step = std::function<void(WindowFrame& frame, int index)>;
    ScriptedApp(Step step, std::array<float, 4> clear, bool keep_asking)
        : step_(std::move(step)), clear_(clear), keep_asking_(keep_asking) {}

    void update(WindowFrame& frame) override {
        if (index_ > 2000) {
            ADD_FAILURE() << "the window ran 2000 frames without closing";
            frame.host.close();
            return;
        }
        step_(frame, index_++);
        if (keep_asking_) frame.host.repainter()->request_repaint();
    }
    void on_exit() override { exited_ = true; }
    std::array<float, 4> clear_colour() const override { return clear_; }
    FontAtlasChange update_font_atlas(WindowHost&) override { return change_fonts ? change_fonts() : FontAtlasChange{}; }

    bool exited() const { return exited_; }
    // After each frame: changes the font atlas, or not (no change).
    std::function<FontAtlasChange()> change_fonts;

private:
    Step step_;
    std::array<float, 4> clear_;
    bool keep_asking_;
    int index_ = 0;
    bool exited_ = false;
};

// The centre pixel of a screenshot, as "r,g,b,a".
std::string centre(const RgbaPicture& picture) {
    const std::size_t at = (std::size_t(picture.height / 2) * picture.width + picture.width / 2) * 4;
    return fmt::format("{},{},{},{}", picture.rgba[at], picture.rgba[at + 1], picture.rgba[at + 2], picture.rgba[at + 3]);
}

std::string x_title(const std::string& display, std::uintptr_t window) {
    Display* x = XOpenDisplay(display.c_str());
    if (!x) return "no display";
    char* name = nullptr;
    std::string title;
    if (XFetchName(x, static_cast<Window>(window), &name) && name) title = name;
    if (name) XFree(name);
    XCloseDisplay(x);
    return title;
}

// A pixel of the window as the X server has it (what the screen shows), as "r,g,b".
std::string x_pixel(const std::string& display, std::uintptr_t window, int x, int y) {
    Display* connection = XOpenDisplay(display.c_str());
    if (!connection) return "no display";
    const auto rgba = test::read_window(connection, window, {x, y, 1, 1}).rgba;
    XCloseDisplay(connection);
    if (rgba.empty()) return "no picture";
    return fmt::format("{},{},{}", rgba[0], rgba[1], rgba[2]);
}

// A part of the window as the X server has it, with what lies in it (the picture's own window),
// as RGB bytes, top row first.
std::vector<std::uint8_t> x_area(const std::string& display, std::uintptr_t window, int x, int y, int width, int height) {
    Display* connection = XOpenDisplay(display.c_str());
    if (!connection) return {};
    auto rgb = test::read_window(connection, window, {x, y, width, height}).rgb();
    XCloseDisplay(connection);
    return rgb;
}

// The same part of an RGBA picture as RGB bytes.
std::vector<std::uint8_t> rgb_part(const std::vector<std::uint8_t>& rgba, int picture_width, int x, int y, int width,
                                   int height) {
    std::vector<std::uint8_t> rgb;
    for (int row = y; row < y + height; ++row) {
        for (int column = x; column < x + width; ++column) {
            const auto at = (std::size_t(row) * std::size_t(picture_width) + std::size_t(column)) * 4;
            rgb.insert(rgb.end(), {rgba[at], rgba[at + 1], rgba[at + 2]});
        }
    }
    return rgb;
}

// Pictures of random pixels, opaque.
// How many bytes of the width × height RGBA `picture` differ from the screenshot's at `left`, `top`.
std::size_t bytes_differing(const RgbaPicture& shot, std::uint32_t left, std::uint32_t top,
                            const std::vector<std::uint8_t>& picture, std::uint32_t width, std::uint32_t height) {
    std::size_t differ = 0;
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x)
            for (std::uint32_t c = 0; c < 4; ++c)
                if (shot.rgba[((top + y) * shot.width + left + x) * 4 + c] != picture[(y * width + x) * 4 + c]) ++differ;
    return differ;
}

std::vector<std::vector<std::uint8_t>> noise_pictures(std::size_t count, std::uint32_t width, std::uint32_t height) {
    std::uint32_t seed = 11;
    std::vector<std::vector<std::uint8_t>> pictures(count);
    for (auto& pixels : pictures) {
        for (std::uint32_t i = 0; i < width * height; ++i) {
            seed = seed * 1664525 + 1013904223;
            pixels.insert(pixels.end(), {static_cast<std::uint8_t>(seed >> 24), static_cast<std::uint8_t>(seed >> 16),
                                         static_cast<std::uint8_t>(seed >> 8), 255});
        }
    }
    return pictures;
}

void ask_to_close(const std::string& display, std::uintptr_t window) {
    Display* x = XOpenDisplay(display.c_str());
    ASSERT_TRUE(x);
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = static_cast<Window>(window);
    event.xclient.message_type = XInternAtom(x, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(x, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(x, static_cast<Window>(window), False, NoEventMask, &event);
    XCloseDisplay(x);
}

// Counts what the window puts on the screen: the X server reports each drawing into the window
// as damage (one report a drawing, with raw rectangles).
class ScreenWrites {
public:
    ScreenWrites(const std::string& display, std::uintptr_t window) : x_(XOpenDisplay(display.c_str())) {
        int error_base = 0;
        if (!x_ || !XDamageQueryExtension(x_, &event_base_, &error_base)) return;
        damage_ = XDamageCreate(x_, static_cast<Window>(window), XDamageReportRawRectangles);
        XSync(x_, False);
    }
    ~ScreenWrites() {
        if (x_) XCloseDisplay(x_);
    }
    ScreenWrites(const ScreenWrites&) = delete;
    ScreenWrites& operator=(const ScreenWrites&) = delete;

    bool ok() const { return damage_ != 0; }

    // The reports so far, each drawing's rectangles counted once. Once the window has gone its
    // connection has been flushed and closed, so every drawing it made has been reported.
    int count() {
        take();
        return writes_;
    }

    // The drawings so far that reached the pixel at `x`, `y` of the window.
    int count_reaching(int x, int y) {
        reaching_ = {x, y};
        take();
        return reached_;
    }

private:
    void take() {
        XSync(x_, False);
        while (XPending(x_) > 0) {
            XEvent event;
            XNextEvent(x_, &event);
            if (event.type != event_base_ + XDamageNotify) continue;
            const auto& notify = reinterpret_cast<const XDamageNotifyEvent&>(event);
            const auto& area = notify.area;
            in_run_reached_ = in_run_reached_ || (reaching_[0] >= area.x && reaching_[0] < area.x + area.width &&
                                                  reaching_[1] >= area.y && reaching_[1] < area.y + area.height);
            // A drawing reported as several rectangles comes as a run with `more` set.
            if (!notify.more) {
                ++writes_;
                if (std::exchange(in_run_reached_, false)) ++reached_;
            }
        }
    }

    Display* x_;
    int event_base_ = 0;
    Damage damage_ = 0;
    int writes_ = 0;
    std::array<int, 2> reaching_{-1, -1};
    bool in_run_reached_ = false;
    int reached_ = 0;
};

class NativeWindow : public test::DisplayFixture {
protected:
    // Runs the window with the app until it closes; false when it could not open.
    bool run(ScriptedApp& app, WindowDescription description = {.title = "Test", .width = 320, .height = 240}) {
        const auto ran = run_native_window(description, [&](WindowHost&) -> std::unique_ptr<WindowApp> {
            return std::make_unique<Borrowed>(app);
        });
        EXPECT_TRUE(ran) << ran.error().chain_text();
        return ran.has_value();
    }

    const std::string& display() const { return server_->display(); }

private:
    // The runner owns its app; the test keeps the scripted one to look at afterwards.
    class Borrowed final : public WindowApp {
    public:
        explicit Borrowed(ScriptedApp& app) : app_(app) {}
        void update(WindowFrame& frame) override { app_.update(frame); }
        void on_exit() override { app_.on_exit(); }
        std::array<float, 4> clear_colour() const override { return app_.clear_colour(); }
        FontAtlasChange update_font_atlas(WindowHost& host) override { return app_.update_font_atlas(host); }

    private:
        ScriptedApp& app_;
    };
};

TEST_F(NativeWindow, CommandsReachTheXWindowAndScreenshotsAreTheFrameAsDrawn) {
    std::string title;
    std::optional<RgbaPicture> picture;
    bool resized = false;
    ScriptedApp app(
        [&](WindowFrame& frame, int index) {
            auto& host = frame.host;
            if (index == 0) {
                host.set_title("Corvane - Den");
                host.set_inner_size(400, 300);
                return;
            }
            const auto state = host.state();
            if (!resized) {
                resized = state.inner_width == 400 && state.inner_height == 300;
                if (resized) {
                    title = x_title(display(), host.native_handle().value_or(0));
                    host.request_screenshot();
                }
                return;
            }
            if (frame.screenshot) {
                picture = std::move(frame.screenshot);
                host.close();
            }
        },
        {1.0f, 0.0f, 0.0f, 1.0f}, true);
    ASSERT_TRUE(run(app));
    EXPECT_TRUE(app.exited());
    EXPECT_EQ(title, "Corvane - Den");
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->width, 400u);
    EXPECT_EQ(picture->height, 300u);
    EXPECT_EQ(centre(*picture), "255,0,0,255");
}

TEST_F(NativeWindow, TexturesAreDrawnAsGivenAndRewrittenInPlace) {
    const auto solid = [](std::uint8_t r, std::uint8_t g, std::uint8_t b) {
        std::vector<std::uint8_t> pixels;
        for (int i = 0; i < 4 * 4; ++i) pixels.insert(pixels.end(), {r, g, b, 255});
        return pixels;
    };
    std::optional<GuiTextureId> first;
    std::optional<GuiTextureId> second;
    std::vector<std::string> seen;
    ScriptedApp app(
        [&](WindowFrame& frame, int index) {
            auto& textures = frame.host.textures();
            if (index == 0) first = textures.put_texture("video", 4, 4, solid(0, 0, 255));
            if (frame.screenshot) {
                seen.push_back(centre(*frame.screenshot));
                if (seen.size() == 2) {
                    frame.host.close();
                    return;
                }
                second = textures.put_texture("video", 4, 4, solid(0, 255, 0));
            }
            if (first) {
                ImGui::GetBackgroundDrawList()->AddImage(*first, ImVec2(0, 0), ImGui::GetIO().DisplaySize);
            }
            if (index == 0 || frame.screenshot) frame.host.request_screenshot();
        },
        {0.0f, 0.0f, 0.0f, 1.0f}, false);
    ASSERT_TRUE(run(app));
    EXPECT_EQ(seen, (std::vector<std::string>{"0,0,255,255", "0,255,0,255"}));
    EXPECT_EQ(first, second) << "rewritten in place, the texture keeps its handle";
}

// The host's picture is drawn by a path of its own (no blending, no filtering one pixel for
// one): the screen must show every pixel as given, the first picture and each rewritten in its
// place, and a tinted or scaled picture as the toolkit draws it.
TEST_F(NativeWindow, AnOpaquePictureShowsEveryPixelAsGiven) {
    constexpr std::uint32_t kWidth = 64;
    constexpr std::uint32_t kHeight = 48;
    std::uint32_t seed = 7;
    const auto noise = [&] {
        std::vector<std::uint8_t> pixels;
        for (std::uint32_t i = 0; i < kWidth * kHeight; ++i) {
            seed = seed * 1664525 + 1013904223;
            pixels.insert(pixels.end(), {static_cast<std::uint8_t>(seed >> 24), static_cast<std::uint8_t>(seed >> 16),
                                         static_cast<std::uint8_t>(seed >> 8), 255});
        }
        return pixels;
    };
    const std::vector<std::vector<std::uint8_t>> pictures{noise(), noise(), noise()};
    std::vector<RgbaPicture> shots;
    std::optional<GuiTextureId> picture;
    ScriptedApp app(
        [&](WindowFrame& frame, int index) {
            if (frame.screenshot) shots.push_back(std::move(*frame.screenshot));
            if (shots.size() == pictures.size()) {
                frame.host.close();
                return;
            }
            // Each picture shown twice: drawn again, it must stay as it was.
            if (index % 2 == 0) {
                picture = frame.host.textures().put_opaque_texture("video", kWidth, kHeight, pictures[shots.size()]);
            }
            auto& draw = *ImGui::GetBackgroundDrawList();
            draw.AddRectFilled(ImVec2(0, 0), ImGui::GetIO().DisplaySize, IM_COL32(20, 20, 20, 255));
            draw.AddImage(*picture, ImVec2(10, 20), ImVec2(10 + kWidth, 20 + kHeight));
            // Half tinted, twice the size: the toolkit's own drawing.
            draw.AddImage(*picture, ImVec2(100, 20), ImVec2(100 + 2 * kWidth, 20 + 2 * kHeight), ImVec2(0, 0),
                          ImVec2(1, 1), IM_COL32(255, 255, 255, 128));
            if (index % 2 == 1) frame.host.request_screenshot();
        },
        {0.0f, 0.0f, 0.0f, 1.0f}, true);
    ASSERT_TRUE(run(app));
    ASSERT_EQ(shots.size(), pictures.size());
    for (std::size_t n = 0; n < shots.size(); ++n) {
        const auto& shot = shots[n];
        const auto& given = pictures[n];
        EXPECT_EQ(bytes_differing(shot, 10, 20, given, kWidth, kHeight), 0u) << "of picture " << n << "'s bytes";
        // The tinted copy lies half way between the ground and the picture.
        const std::size_t at = (20 * shot.width + 100) * 4;
        EXPECT_NEAR(shot.rgba[at], (20 + given[0]) / 2, 3) << "picture " << n;
    }
}

// A session asks for a frame every 16 ms; only a new picture (or any other change of the
// drawing) may cost the renderer a drawing of the whole window.
TEST_F(NativeWindow, FramesThatChangeNothingAreNotDrawnAgain) {
    const auto solid = [](std::uint8_t g) {
        std::vector<std::uint8_t> pixels;
        for (int i = 0; i < 8 * 8; ++i) pixels.insert(pixels.end(), {0, g, 255, 255});
        return pixels;
    };
    std::unique_ptr<ScreenWrites> writes;
    std::optional<GuiTextureId> picture;
    std::string shown_before;
    std::string shown_after;
    ScriptedApp app(
        [&](WindowFrame& frame, int index) {
            const auto window = frame.host.native_handle().value_or(0);
            if (index == 0) {
                writes = std::make_unique<ScreenWrites>(display(), window);
                picture = frame.host.textures().put_texture("video", 8, 8, solid(0));
            }
            // Half way, a new picture in the same texture; what the window shows on the screen,
            // read many frames after each, when its drawing has long reached the server.
            if (index == 29) shown_before = x_pixel(display(), window, 50, 50);
            if (index == 30) frame.host.textures().put_texture("video", 8, 8, solid(255));
            if (index == 59) shown_after = x_pixel(display(), window, 50, 50);
            if (index == 60) frame.host.close();
            ImGui::GetBackgroundDrawList()->AddImage(*picture, ImVec2(10, 10), ImVec2(90, 90));
            ImGui::GetBackgroundDrawList()->AddText(ImVec2(100, 10), IM_COL32(255, 255, 255, 255), "Desk");
        },
        {0.0f, 0.0f, 0.0f, 1.0f}, true);
    ASSERT_TRUE(run(app));
    ASSERT_TRUE(writes && writes->ok()) << "the X server reports no damage";
    // The first frame, the window's first exposure, and the new picture: not one for each of the
    // 61 frames.
    EXPECT_LE(writes->count(), 3);
    EXPECT_EQ(shown_before, "0,0,255");
    EXPECT_EQ(shown_after, "0,255,255") << "the new picture did not reach the screen";
}

// Where nothing of the frame lies over the host's picture, each new picture reaches the screen,
// every pixel as given, without a drawing of the whole frame.
TEST_F(NativeWindow, APictureWithNothingOverItReachesTheScreenWithoutDrawingTheFrame) {
    constexpr std::uint32_t kWidth = 64;
    constexpr std::uint32_t kHeight = 48;
    const auto pictures = noise_pictures(4, kWidth, kHeight);
    std::unique_ptr<ScreenWrites> writes;
    std::vector<std::vector<std::uint8_t>> shown;
    std::optional<GuiTextureId> picture;
    // The window's picture goes over a connection of its own: each is read off the screen frame
    // after frame until it is there (or 300 frames have passed), then the next is given.
    int given_at = 0;
    ScriptedApp app(
        [&](WindowFrame& frame, int index) {
            const auto window = frame.host.native_handle().value_or(0);
            if (index == 0) {
                writes = std::make_unique<ScreenWrites>(display(), window);
                picture = frame.host.textures().put_opaque_texture("video", kWidth, kHeight, pictures[0]);
            } else {
                auto seen = x_area(display(), window, 10, 20, kWidth, kHeight);
                if (seen == rgb_part(pictures[shown.size()], kWidth, 0, 0, kWidth, kHeight) || index - given_at > 300) {
                    shown.push_back(std::move(seen));
                    if (shown.size() == pictures.size()) {
                        frame.host.close();
                        return;
                    }
                    picture = frame.host.textures().put_opaque_texture("video", kWidth, kHeight, pictures[shown.size()]);
                    given_at = index;
                }
            }
            auto& draw = *ImGui::GetBackgroundDrawList();
            draw.AddRectFilled(ImVec2(0, 0), ImGui::GetIO().DisplaySize, IM_COL32(20, 20, 20, 255));
            draw.AddImage(*picture, ImVec2(10, 20), ImVec2(10 + kWidth, 20 + kHeight));
            draw.AddText(ImVec2(100, 10), IM_COL32(255, 255, 255, 255), "Desk");
        },
        {0.0f, 0.0f, 0.0f, 1.0f}, true);
    ASSERT_TRUE(run(app));
    ASSERT_EQ(shown.size(), pictures.size());
    for (std::size_t n = 0; n < shown.size(); ++n) {
        EXPECT_EQ(shown[n], rgb_part(pictures[n], kWidth, 0, 0, kWidth, kHeight)) << "picture " << n;
    }
    ASSERT_TRUE(writes && writes->ok()) << "the X server reports no damage";
    // The frame is drawn as the window opens and is first exposed (three times here), not again
    // for each of the four pictures (six times when each picture is drawn with the frame).
    EXPECT_LE(writes->count_reaching(2, 2), 3) << "of " << writes->count() << " drawings in all";
}

// A picture the app writes into an image the window lent reaches the screen as given, and a
// screenshot (the frame draws it from the same image); one given under another name than the
// picture window's is drawn by the frame in its own colours.
TEST_F(NativeWindow, PicturesWrittenIntoLentImagesReachTheScreenAndScreenshotsAsGiven) {
    constexpr std::uint32_t kWidth = 64;
    constexpr std::uint32_t kHeight = 48;
    const auto pictures = noise_pictures(3, kWidth, kHeight);
    std::optional<GuiTextureId> picture;
    std::optional<GuiTextureId> other;
    std::optional<RgbaPicture> shot;
    std::vector<std::uint8_t> seen;
    int stage = 0;
    int since = 0;
    ScriptedApp app(
        [&](WindowFrame& frame, int index) {
            auto& textures = frame.host.textures();
            const auto window = frame.host.native_handle().value_or(0);
            const auto lender = frame.host.shared_pictures();
            if (!lender || index > 1000) {
                ADD_FAILURE() << (lender ? "the pictures did not come through" : "the window lends no images");
                frame.host.close();
                return;
            }
            const auto lend = [&](const std::vector<std::uint8_t>& rgba) {
                auto lent = lender->take(kWidth, kHeight);
                if (lent) rgba_to_bgrx(rgba.data(), lent->bytes().data(), std::size_t(kWidth) * kHeight);
                return lent;
            };
            if (index == 0) {
                // The window makes the images it lends at the size of its pictures.
                picture = textures.put_opaque_texture("video", kWidth, kHeight, pictures[0]);
            } else if (stage == 0) {
                if (auto lent = lend(pictures[1])) {
                    picture = textures.put_shared_picture("video", std::move(*lent));
                    stage = 1;
                    since = index;
                }
            } else if (stage == 1) {
                seen = x_area(display(), window, 10, 20, kWidth, kHeight);
                if (seen == rgb_part(pictures[1], kWidth, 0, 0, kWidth, kHeight) || index - since > 300) {
                    if (auto lent = lend(pictures[2])) other = textures.put_shared_picture("other", std::move(*lent));
                    frame.host.request_screenshot();
                    stage = 2;
                }
            } else if (frame.screenshot) {
                shot = std::move(*frame.screenshot);
                frame.host.close();
                return;
            }
            auto& draw = *ImGui::GetBackgroundDrawList();
            draw.AddRectFilled(ImVec2(0, 0), ImGui::GetIO().DisplaySize, IM_COL32(20, 20, 20, 255));
            if (picture) draw.AddImage(*picture, ImVec2(10, 20), ImVec2(10 + kWidth, 20 + kHeight));
            if (other) draw.AddImage(*other, ImVec2(100, 20), ImVec2(100 + kWidth, 20 + kHeight));
            draw.AddText(ImVec2(100, 100), IM_COL32(255, 255, 255, 255), "Desk");
        },
        {0.0f, 0.0f, 0.0f, 1.0f}, true);
    ASSERT_TRUE(run(app));
    EXPECT_EQ(seen, rgb_part(pictures[1], kWidth, 0, 0, kWidth, kHeight)) << "the lent picture on the screen";
    ASSERT_TRUE(other) << "no image was lent for the picture under another name";
    ASSERT_TRUE(shot);
    for (const auto& [left, given] : {std::pair{10u, &pictures[1]}, std::pair{100u, &pictures[2]}}) {
        EXPECT_EQ(bytes_differing(*shot, left, 20, *given, kWidth, kHeight), 0u)
            << "of the screenshot's bytes of the picture at " << left;
    }
}

// A part of the frame over the picture (a translucent panel) is drawn over each new picture, by
// a window of its own when small, by the frame when large; once the panel goes, the picture shows
// there again.
TEST_F(NativeWindow, APanelOverThePictureIsDrawnOverEachNewPictureAndLeavesNothingBehind) {
    constexpr std::uint32_t kWidth = 600;
    constexpr std::uint32_t kHeight = 400;
    const auto pictures = noise_pictures(3, kWidth, kHeight);
    const struct {
        const char* what;
        ImVec2 high;
    } panels[] = {
        {"a small panel", ImVec2(40, 50)},
        {"a large panel", ImVec2(340, 350)},
    };
    for (const auto& panel : panels) {
        std::vector<std::uint8_t> beside_panel;
        std::vector<std::uint8_t> under_panel;
        std::vector<std::uint8_t> after_panel;
        std::optional<GuiTextureId> picture;
        const auto newest_under = rgb_part(pictures[1], kWidth, 20, 20, 10, 10);
        const auto darkened = [&](const std::vector<std::uint8_t>& seen) {
            std::size_t off = seen.size() == newest_under.size() ? 0 : 1;
            for (std::size_t i = 0; i < seen.size() && i < newest_under.size(); ++i) {
                if (std::abs(int(seen[i]) - int(newest_under[i]) * 127 / 255) > 2) ++off;
            }
            return off;
        };
        // The screen is read frame after frame until it shows what is due (or 300 frames have
        // passed): the picture's windows take their pixels over a connection of their own.
        bool panel_shown = true;
        int phase_from = 20;
        ScriptedApp app(
            [&](WindowFrame& frame, int index) {
                const auto window = frame.host.native_handle().value_or(0);
                auto& textures = frame.host.textures();
                if (index == 0) picture = textures.put_opaque_texture("video", kWidth, kHeight, pictures[0]);
                if (index == 20) picture = textures.put_opaque_texture("video", kWidth, kHeight, pictures[1]);
                if (index > 20 && panel_shown) {
                    beside_panel = x_area(display(), window, 10, 20, 10, 10);
                    under_panel = x_area(display(), window, 30, 40, 10, 10);
                    if ((beside_panel == rgb_part(pictures[1], kWidth, 0, 0, 10, 10) && darkened(under_panel) == 0) ||
                        index - phase_from > 300) {
                        panel_shown = false;
                        phase_from = index;
                        picture = textures.put_opaque_texture("video", kWidth, kHeight, pictures[2]);
                    }
                } else if (index > phase_from + 1 && !panel_shown) {
                    after_panel = x_area(display(), window, 30, 40, 10, 10);
                    if (after_panel == rgb_part(pictures[2], kWidth, 20, 20, 10, 10) || index - phase_from > 300) {
                        frame.host.close();
                        return;
                    }
                }
                auto& draw = *ImGui::GetBackgroundDrawList();
                draw.AddImage(*picture, ImVec2(10, 20), ImVec2(10 + kWidth, 20 + kHeight));
                // Black at half strength over the picture from its pixel 20, 20 on.
                if (panel_shown) draw.AddRectFilled(ImVec2(30, 40), panel.high, IM_COL32(0, 0, 0, 128));
            },
            {0.0f, 0.0f, 0.0f, 1.0f}, true);
        ASSERT_TRUE(run(app, {.title = "Test", .width = 640, .height = 480})) << panel.what;
        EXPECT_EQ(beside_panel, rgb_part(pictures[1], kWidth, 0, 0, 10, 10))
            << panel.what << ": the picture beside the panel is not the newest";
        EXPECT_EQ(darkened(under_panel), 0u)
            << panel.what << ": of the bytes under the panel are not the newest picture darkened by half";
        EXPECT_EQ(after_panel, rgb_part(pictures[2], kWidth, 20, 20, 10, 10))
            << panel.what << ": the panel's place does not show the picture";
    }
}

// A font atlas changed after a frame shows at once, over the picture too: the part of the frame
// over the picture, drawn from the same places of the atlas, is drawn again with what they hold
// now. So it is whether the atlas was made anew or only the rows of its new glyphs were written.
TEST_F(NativeWindow, AFontAtlasChangedShowsOverThePictureToo) {
    for (const bool in_place : {false, true}) {
        SCOPED_TRACE(in_place ? "rows written in place" : "made anew");
        constexpr std::uint32_t kWidth = 64;
        constexpr std::uint32_t kHeight = 48;
        const auto pictures = noise_pictures(1, kWidth, kHeight);
        std::optional<GuiTextureId> picture;
        // A square of the atlas of the app's own, clear at first and then white, drawn over the
        // picture.
        int square = -1;
        std::uint8_t coverage = 0;
        bool build_due = true;
        std::vector<std::uint8_t> seen;
        int built_at = -1;
        ScriptedApp app(
            [&](WindowFrame& frame, int index) {
                const auto window = frame.host.native_handle().value_or(0);
                if (index == 0) picture = frame.host.textures().put_opaque_texture("video", kWidth, kHeight, pictures[0]);
                if (index == 20) {
                    coverage = 255;
                    build_due = true;
                    built_at = index;
                }
                if (built_at > 0 && index > built_at) {
                    seen = x_area(display(), window, 30, 40, 8, 8);
                    if (seen == std::vector<std::uint8_t>(8 * 8 * 3, 255) || index - built_at > 300) {
                        frame.host.close();
                        return;
                    }
                }
                auto& draw = *ImGui::GetBackgroundDrawList();
                draw.AddImage(*picture, ImVec2(10, 20), ImVec2(10 + kWidth, 20 + kHeight));
                if (square >= 0) {
                    ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
                    ImVec2 uv0;
                    ImVec2 uv1;
                    atlas.CalcCustomRectUV(atlas.GetCustomRectByIndex(square), &uv0, &uv1);
                    draw.AddImage(atlas.TexID, ImVec2(30, 40), ImVec2(38, 48), uv0, uv1);
                }
            },
            {0.0f, 0.0f, 0.0f, 1.0f}, true);
        app.change_fonts = [&]() -> FontAtlasChange {
            if (!std::exchange(build_due, false)) return {};
            ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
            const bool anew = square < 0 || !in_place;
            if (anew) {
                atlas.Clear();
                atlas.AddFontDefault();
                square = atlas.AddCustomRectRegular(8, 8);
                atlas.Build();
            }
            // Both of the atlas's pixels: a renderer uploads the RGBA ones.
            unsigned char* alpha = nullptr;
            unsigned char* rgba = nullptr;
            int width = 0;
            int height = 0;
            atlas.GetTexDataAsAlpha8(&alpha, &width, &height);
            atlas.GetTexDataAsRGBA32(&rgba, &width, &height);
            const ImFontAtlasCustomRect& rect = *atlas.GetCustomRectByIndex(square);
            for (int y = 0; y < 8; ++y) {
                for (int x = 0; x < 8; ++x) {
                    const int at = (rect.Y + y) * width + rect.X + x;
                    alpha[at] = coverage;
                    rgba[at * 4 + 3] = coverage;
                }
            }
            if (anew) return {.whole = true};
            return {.first_row = rect.Y, .rows = 8};
        };
        ASSERT_TRUE(run(app));
        EXPECT_EQ(seen, std::vector<std::uint8_t>(8 * 8 * 3, 255)) << "the square over the picture is not the new atlas's";
    }
}

// The picture's own window takes no input: a click on it and the pointer over it reach the
// frame, in the window's points.
TEST_F(NativeWindow, ThePointerAndClicksOverThePictureReachTheFrame) {
    constexpr std::uint32_t kWidth = 64;
    constexpr std::uint32_t kHeight = 48;
    const auto pictures = noise_pictures(1, kWidth, kHeight);
    std::optional<GuiTextureId> picture;
    std::optional<std::array<float, 2>> pointer;
    std::optional<input::Button> pressed;
    ScriptedApp app(
        [&](WindowFrame& frame, int index) {
            const auto window = frame.host.native_handle().value_or(0);
            if (index == 0) picture = frame.host.textures().put_opaque_texture("video", kWidth, kHeight, pictures[0]);
            if (index == 20) {
                Display* x = XOpenDisplay(display().c_str());
                ASSERT_TRUE(x);
                int root_x = 0;
                int root_y = 0;
                Window child = 0;
                XTranslateCoordinates(x, static_cast<Window>(window), DefaultRootWindow(x), 30, 40, &root_x, &root_y,
                                      &child);
                XTestFakeMotionEvent(x, -1, root_x, root_y, CurrentTime);
                XTestFakeButtonEvent(x, 1, True, CurrentTime);
                XTestFakeButtonEvent(x, 1, False, CurrentTime);
                XCloseDisplay(x);
            }
            for (const auto& event : frame.input.events) {
                if (const auto* button = std::get_if<input::Button>(&event); button && button->pressed) pressed = *button;
            }
            if (pressed) pointer = frame.input.pointer;
            if (pressed || index == 300) {
                frame.host.close();
                return;
            }
            ImGui::GetBackgroundDrawList()->AddImage(*picture, ImVec2(10, 20), ImVec2(10 + kWidth, 20 + kHeight));
        },
        {0.0f, 0.0f, 0.0f, 1.0f}, true);
    ASSERT_TRUE(run(app));
    ASSERT_TRUE(pressed) << "the click over the picture did not reach the frame";
    EXPECT_EQ(pressed->button, PointerButton::Primary);
    EXPECT_EQ(pressed->x, 30.0f);
    EXPECT_EQ(pressed->y, 40.0f);
    ASSERT_TRUE(pointer) << "the pointer over the picture is not over the window";
    EXPECT_EQ((*pointer)[0], 30.0f);
    EXPECT_EQ((*pointer)[1], 40.0f);
}

// Keys typed on the server through XTest, with the focus handed about as a window manager does,
// from a connection of the test's own.
class FocusAndKeys {
public:
    explicit FocusAndKeys(const std::string& display) : x_(XOpenDisplay(display.c_str())) {
        if (!x_) return;
        other_ = XCreateSimpleWindow(x_, DefaultRootWindow(x_), 400, 0, 100, 100, 0, 0, 0);
        XMapWindow(x_, other_);
        // Auto-repeat soon and often, so that a short hold repeats many times.
        XkbSetAutoRepeatRate(x_, XkbUseCoreKbd, 150, 20);
        XSync(x_, False);
    }
    ~FocusAndKeys() {
        if (x_) XCloseDisplay(x_);
    }
    FocusAndKeys(const FocusAndKeys&) = delete;
    FocusAndKeys& operator=(const FocusAndKeys&) = delete;

    bool ok() const { return x_ != nullptr; }
    unsigned keycode(KeySym keysym) { return XKeysymToKeycode(x_, keysym); }
    void focus_other() { focus(other_); }
    void focus(std::uintptr_t window) {
        XSetInputFocus(x_, static_cast<Window>(window), RevertToParent, CurrentTime);
        XSync(x_, False);
    }
    void key(unsigned keycode, bool down) {
        XTestFakeKeyEvent(x_, keycode, down ? True : False, CurrentTime);
        XSync(x_, False);
    }

private:
    Display* x_;
    Window other_ = 0;
};

// A key held down while another window had the focus repeats into the window once it gets the
// focus, and X gives the window no press of it, only those repeats: the frames see none of it,
// nor of its release. A key held the same way but let go before it repeated is the window's
// again at its next press, and so is a key pressed after the focus came.
TEST_F(NativeWindow, KeysHeldDownBeforeTheFocusCameGiveTheFrameNothing) {
    FocusAndKeys keys(display());
    ASSERT_TRUE(keys.ok());
    const unsigned held = keys.keycode(XK_z);
    const unsigned let_go = keys.keycode(XK_y);
    const unsigned typed = keys.keycode(XK_x);
    const auto place_of = [](unsigned keycode) {
        const auto key = key_of_x_keycode(keycode);
        return KeyPlace{.scan_code = key->scan_code, .extended = key->extended};
    };
    std::vector<std::pair<unsigned, bool>> seen;
    std::optional<std::chrono::steady_clock::time_point> focused_at;
    bool typed_after = false;
    ScriptedApp app(
        [&](WindowFrame& frame, int index) {
            for (const auto& event : frame.input.events) {
                const auto* key = std::get_if<input::Key>(&event);
                if (!key || !key->place) continue;
                for (const unsigned keycode : {held, let_go, typed}) {
                    if (*key->place == place_of(keycode)) seen.emplace_back(keycode, key->pressed);
                }
            }
            frame.host.repainter()->request_repaint_after(20ms);
            if (index == 0) {
                keys.focus_other();
                keys.key(let_go, true);
                // Last, so that it is the key X repeats.
                keys.key(held, true);
                // Long past the first repeat, which goes to the other window.
                std::this_thread::sleep_for(400ms);
                keys.focus(frame.host.native_handle().value_or(0));
                keys.key(let_go, false);
                focused_at = std::chrono::steady_clock::now();
                return;
            }
            if (!typed_after && std::chrono::steady_clock::now() - *focused_at > 600ms) {
                keys.key(held, false);
                keys.key(let_go, true);
                keys.key(let_go, false);
                keys.key(typed, true);
                keys.key(typed, false);
                typed_after = true;
                return;
            }
            const bool typed_seen = std::ranges::count(seen, std::pair{typed, false}) == 1;
            if (typed_seen || std::chrono::steady_clock::now() - *focused_at > 20s) frame.host.close();
        },
        {0.0f, 0.0f, 0.0f, 1.0f}, false);
    ASSERT_TRUE(run(app));
    const std::vector<std::pair<unsigned, bool>> expected{{let_go, true}, {let_go, false}, {typed, true}, {typed, false}};
    EXPECT_EQ(seen, expected);
}

TEST_F(NativeWindow, ARepaintAskedForFromAnotherThreadWakesTheWindow) {
    std::thread other;
    std::atomic<bool> asked{false};
    std::chrono::steady_clock::time_point first_frame;
    std::optional<std::chrono::steady_clock::duration> woken_after;
    ScriptedApp app(
        [&](WindowFrame& frame, int) {
            if (!woken_after && asked) {
                woken_after = std::chrono::steady_clock::now() - first_frame;
                frame.host.close();
                return;
            }
            if (other.joinable()) return;
            first_frame = std::chrono::steady_clock::now();
            // Should the wake-up go unheard, the window still comes back, much later.
            frame.host.repainter()->request_repaint_after(120s);
            other = std::thread([&asked, repainter = frame.host.repainter()] {
                std::this_thread::sleep_for(100ms);
                asked = true;
                repainter->request_repaint();
            });
        },
        {0.0f, 0.0f, 0.0f, 1.0f}, false);
    ASSERT_TRUE(run(app));
    other.join();
    ASSERT_TRUE(woken_after);
    EXPECT_LT(*woken_after, 60s) << "the loop slept through the other thread's request";
}

TEST_F(NativeWindow, TheUsersCloseReachesTheFrameWhichMayCancelIt) {
    int close_requests = 0;
    int frames_after_cancel = 0;
    ScriptedApp app(
        [&](WindowFrame& frame, int index) {
            if (index == 0) ask_to_close(display(), frame.host.native_handle().value_or(0));
            if (frame.close_requested) {
                ++close_requests;
                frame.host.cancel_close();
                return;
            }
            if (close_requests > 0 && ++frames_after_cancel == 3) frame.host.close();
        },
        {0.0f, 0.0f, 0.0f, 1.0f}, true);
    ASSERT_TRUE(run(app));
    EXPECT_EQ(close_requests, 1);
    EXPECT_EQ(frames_after_cancel, 3) << "the window stayed open after the cancelled close";
}

TEST(NativeWindowWithoutDisplay, SaysWhyItCannotOpen) {
    test::ScopedEnvironment environment;
    environment.unset("DISPLAY");
    environment.unset("WAYLAND_DISPLAY");
    bool made = false;
    const auto ran = run_native_window({.title = "Test"}, [&](WindowHost&) -> std::unique_ptr<WindowApp> {
        made = true;
        return nullptr;
    });
    ASSERT_FALSE(ran);
    EXPECT_FALSE(ran.error().chain_text().empty());
    EXPECT_FALSE(made);
}

}  // namespace
}  // namespace corvane::platform
