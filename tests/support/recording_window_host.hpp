#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "corvane/platform/window_host.hpp"

struct ImGuiContext;

namespace corvane::test {

// Asks for frames the way the window's threads do, and remembers what was asked.
class RecordingRepainter final : public platform::Repainter {
public:
    void request_repaint() override;
    void request_repaint_after(std::chrono::milliseconds delay) override;

    std::size_t requests() const;
    // The shortest delay asked for since the last look, and forgets the requests.
    std::optional<std::chrono::milliseconds> take_shortest();

private:
    mutable std::mutex mutex_;
    std::size_t requests_ = 0;
    std::optional<std::chrono::milliseconds> shortest_;
};

// A window without a window system, for the window's panels run on a headless Dear ImGui: its
// state is what the test sets, its commands are recorded in order, and its textures are kept as
// the bytes they were given.
class RecordingWindowHost final : public platform::WindowHost, public platform::GuiTextures {
public:
    struct Texture {
        platform::GuiTextureId id = nullptr;
        platform::RgbaPicture picture{};
        std::size_t writes = 0;
    };

    platform::WindowState window_state{.inner_width = 1280, .inner_height = 720, .pixels_per_point = 1.0f};
    std::optional<std::uintptr_t> handle{0x4a0000};
    // Every command as a line, e.g. "title Corvane - Den", "full_screen on", "close".
    std::vector<std::string> commands;
    std::map<std::string, Texture, std::less<>> textures_made;

    platform::WindowState state() const override { return window_state; }
    std::optional<std::uintptr_t> native_handle() const override { return handle; }
    void set_title(std::string_view title) override;
    void set_decorations(bool on) override;
    void set_full_screen(bool on) override;
    void set_maximised(bool on) override;
    void minimise() override;
    void begin_drag() override;
    void begin_resize(platform::ResizeEdge edge) override;
    void set_position(float x, float y) override;
    void set_inner_size(float width, float height) override;
    void set_min_inner_size(float width, float height) override;
    void close() override;
    void cancel_close() override;
    void set_cursor_grab(bool on) override;
    void set_cursor_visible(bool visible) override;
    void warp_cursor(float x, float y) override;
    void request_screenshot() override;
    std::shared_ptr<platform::Repainter> repainter() override { return repainter_; }
    platform::GuiTextures& textures() override { return *this; }

    std::optional<platform::GuiTextureId> put_texture(std::string_view name, std::uint32_t width, std::uint32_t height,
                                                      std::span<const std::uint8_t> rgba) override;
    void release_texture(std::string_view name) override;

    RecordingRepainter& recorded_repaints() { return *repainter_; }
    bool has_command(std::string_view line) const;

private:
    std::shared_ptr<RecordingRepainter> repainter_ = std::make_shared<RecordingRepainter>();
    std::uintptr_t next_texture_ = 1;
};

// One glyph the last frame drew: its character and its place, in points.
struct DrawnGlyph {
    char32_t character = 0;
    float left = 0;
    float top = 0;
    float right = 0;
    float bottom = 0;
};

// The glyphs' characters in drawing order, as UTF-8 (white space draws no glyph).
std::string glyph_text(const std::vector<DrawnGlyph>& glyphs);

// Dear ImGui without a window: a context of its own (made current while the object lives) with
// its display size, the font atlas built, and frames run on demand.
class HeadlessGui {
public:
    explicit HeadlessGui(float width = 1280, float height = 720);
    ~HeadlessGui();
    HeadlessGui(const HeadlessGui&) = delete;
    HeadlessGui& operator=(const HeadlessGui&) = delete;

    // Builds the font atlas (after the fonts were added) and takes its texture, the way a renderer
    // does on its first frame.
    void build_fonts();
    // One frame: the toolkit's frame start, `update` as the window's frame, then its rendering;
    // when the app then changes its font atlas, the changed rows of its texture are taken (all of
    // it when it grew) and the next frame runs at once, as the runner does.
    void frame(platform::WindowApp& app, platform::WindowFrame& frame);
    // How many times the app changed its font atlas after a frame.
    std::size_t font_builds() const { return font_builds_; }
    // Whether the atlas's texture as taken, rows by the changes the app told, is the atlas as it
    // is: no glyph written where no change said.
    bool uploaded_fonts_are_the_atlas() const;
    // As a user clicking it: the item of that id answers as clicked in the next frame.
    void click(unsigned int id);
    // The id of an item of a toolkit window, from its label and the ids pushed before it.
    static unsigned int item_id(std::string_view window, const std::vector<int>& pushed, std::string_view label);
    // The text the last frame drew, read back from its glyphs (whole ones: a glyph cut at a clip
    // edge is not read), in drawing order.
    std::vector<DrawnGlyph> drawn_glyphs() const;
    // How many vertices of the last frame have this colour (Dear ImGui's packed ABGR): whether a
    // fill of a colour was drawn.
    std::size_t vertices_of_colour(std::uint32_t colour) const;

private:
    void upload_fonts(const platform::FontAtlasChange& change);

    ImGuiContext* context_;
    ImGuiContext* previous_;
    std::size_t font_builds_ = 0;
    std::vector<std::uint8_t> uploaded_;  // the atlas's texture as a renderer took it, RGBA
};

}  // namespace corvane::test
