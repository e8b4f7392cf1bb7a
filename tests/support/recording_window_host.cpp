/*
 * Stands in for a window and its renderer, so that panels can run on Dear ImGui without a display
 * and be checked afterwards. Window calls become lines of text, textures are kept as bytes under
 * their names, and repaint requests are counted under a lock. The headless part owns an ImGui
 * context, runs an app's update between NewFrame and Render, and repeats the frame while the app
 * reports font atlas changes. What was drawn is read back from ImGui's draw data, so a frame must
 * have run before there is anything to find.
 */
#include "support/recording_window_host.hpp"

#include <algorithm>
#include <array>
#include <map>

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "corvane/base/utf8.hpp"

namespace corvane::test {

void RecordingRepainter::request_repaint() { request_repaint_after(std::chrono::milliseconds(0)); }

void RecordingRepainter::request_repaint_after(std::chrono::milliseconds delay) {
    std::lock_guard lock(mutex_);
    ++requests_;
    // Only the smallest delay is kept: requests for 50, 0 and 16 ms leave 0. An empty value means
    // nothing was asked since the last take.
    if (!shortest_ || delay < *shortest_) shortest_ = delay;
}

std::size_t RecordingRepainter::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

// Count and delay are cleared under one lock, so a request from another thread falls wholly before
// or wholly after the take.
std::optional<std::chrono::milliseconds> RecordingRepainter::take_shortest() {
    std::lock_guard lock(mutex_);
    requests_ = 0;
    return std::exchange(shortest_, std::nullopt);
}

namespace {

std::string on_off(bool on) { return on ? "on" : "off"; }

}  // namespace

void RecordingWindowHost::set_title(std::string_view title) { commands.push_back(fmt::format("title {}", title)); }
void RecordingWindowHost::set_decorations(bool on) { commands.push_back("decorations " + on_off(on)); }
void RecordingWindowHost::set_full_screen(bool on) { commands.push_back("full_screen " + on_off(on)); }
void RecordingWindowHost::set_maximised(bool on) { commands.push_back("maximised " + on_off(on)); }
void RecordingWindowHost::minimise() { commands.push_back("minimise"); }
void RecordingWindowHost::begin_drag() { commands.push_back("drag"); }
void RecordingWindowHost::begin_resize(platform::ResizeEdge edge) {
    // The edge is written as its enumerator's number, so an expected line has to use that number
    // as well.
    commands.push_back(fmt::format("resize {}", static_cast<int>(edge)));
}
void RecordingWindowHost::set_position(float x, float y) { commands.push_back(fmt::format("position {},{}", x, y)); }
void RecordingWindowHost::set_inner_size(float width, float height) {
    commands.push_back(fmt::format("inner_size {}x{}", width, height));
}
void RecordingWindowHost::set_min_inner_size(float width, float height) {
    commands.push_back(fmt::format("min_inner_size {}x{}", width, height));
}
void RecordingWindowHost::close() { commands.push_back("close"); }
void RecordingWindowHost::cancel_close() { commands.push_back("cancel_close"); }
void RecordingWindowHost::set_cursor_grab(bool on) { commands.push_back("cursor_grab " + on_off(on)); }
void RecordingWindowHost::set_cursor_visible(bool visible) { commands.push_back("cursor_visible " + on_off(visible)); }
void RecordingWindowHost::warp_cursor(float x, float y) { commands.push_back(fmt::format("warp {},{}", x, y)); }
void RecordingWindowHost::request_screenshot() { commands.push_back("screenshot"); }

bool RecordingWindowHost::has_command(std::string_view line) const {
    return std::ranges::find(commands, line) != commands.end();
}

std::optional<platform::GuiTextureId> RecordingWindowHost::put_texture(std::string_view name, std::uint32_t width,
                                                                        std::uint32_t height,
                                                                        std::span<const std::uint8_t> rgba) {
    // Exactly four bytes a pixel are required, so a 2x3 picture needs 24. The width is widened
    // before multiplying, so that the product is not computed in 32 bits. A refused picture leaves
    // an earlier texture of that name as it was.
    if (width == 0 || height == 0 || rgba.size() != std::size_t(width) * height * 4) return std::nullopt;
    auto found = textures_made.find(name);
    if (found == textures_made.end()) {
        found = textures_made.emplace(std::string(name), Texture{}).first;
        // Ids count up from 1, so a texture that was made never has the null id of a default
        // Texture.
        found->second.id = reinterpret_cast<platform::GuiTextureId>(next_texture_++);
    }
    // Writing to a known name replaces the picture, which may have another size, but keeps the id,
    // so ids already handed out stay good.
    found->second.picture = platform::RgbaPicture{width, height, {rgba.begin(), rgba.end()}};
    found->second.writes += 1;
    return found->second.id;
}

void RecordingWindowHost::release_texture(std::string_view name) {
    // An unknown name is ignored. Making a released name again gives it a new id and restarts its
    // write count.
    if (const auto found = textures_made.find(name); found != textures_made.end()) textures_made.erase(found);
}

HeadlessGui::HeadlessGui(float width, float height)
    : context_(ImGui::CreateContext()), previous_(nullptr) {
    ImGui::SetCurrentContext(context_);
    auto& io = ImGui::GetIO();
    // Without a file name ImGui neither loads nor saves window settings, so one test's layout
    // cannot reach another.
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(width, height);
    // A fixed step makes ImGui's timing depend on the number of frames, not on the machine's
    // speed.
    io.DeltaTime = 1.0f / 60.0f;
}

HeadlessGui::~HeadlessGui() { ImGui::DestroyContext(context_); }

void HeadlessGui::build_fonts() { upload_fonts({.whole = true}); }

void HeadlessGui::upload_fonts(const platform::FontAtlasChange& change) {
    unsigned char* pixels = nullptr;
    int width = 0;
    int height = 0;
    // The pixels belong to the atlas, so they are copied here. ImGui builds the atlas first if
    // that has not been done.
    ImGui::GetIO().Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
    const std::size_t row_bytes = std::size_t(width) * 4;
    // A changed size forces a full copy whatever the change says, because the old rows no longer
    // lie at the same offsets.
    if (change.whole || uploaded_.size() != row_bytes * std::size_t(height)) {
        uploaded_.assign(pixels, pixels + row_bytes * std::size_t(height));
        return;
    }
    // The rows are cut to the atlas: with a height of 64, first row 60 and 10 rows copy rows 60 to
    // 63. Rows outside the change stay as they were, which lets uploaded_fonts_are_the_atlas()
    // notice a glyph written without being reported.
    const auto first = std::size_t(std::clamp(change.first_row, 0, height));
    const auto last = std::min(first + std::size_t(std::max(change.rows, 0)), std::size_t(height));
    std::copy(pixels + first * row_bytes, pixels + last * row_bytes, uploaded_.begin() + std::ptrdiff_t(first * row_bytes));
}

bool HeadlessGui::uploaded_fonts_are_the_atlas() const {
    const ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
    if (!atlas.TexPixelsAlpha8 || uploaded_.size() != std::size_t(atlas.TexWidth) * std::size_t(atlas.TexHeight) * 4)
        return false;
    for (std::size_t i = 0; i < uploaded_.size() / 4; ++i) {
        // Only alpha is compared, as the atlas keeps one coverage byte a pixel: pixel 5 is matched
        // with byte 23 of the copy.
        if (uploaded_[i * 4 + 3] != atlas.TexPixelsAlpha8[i]) return false;
    }
    return true;
}

void HeadlessGui::frame(platform::WindowApp& app, platform::WindowFrame& frame) {
    // NewFrame needs a built atlas, so the first frame builds it if the test has not.
    if (!ImGui::GetIO().Fonts->IsBuilt()) build_fonts();
    ImGui::NewFrame();
    app.update(frame);
    ImGui::Render();
    // As the runner: a frame that wanted glyphs the atlas lacked is followed at once by another,
    // without its input, on the atlas the app drew them into.
    for (auto change = app.update_font_atlas(frame.host); change.any(); change = app.update_font_atlas(frame.host)) {
        ++font_builds_;
        upload_fonts(change);
        // Only the host is carried over, so input in the caller's frame is not acted on twice. The
        // draw data left at the end is that of the last repeat.
        platform::WindowFrame again{.host = frame.host};
        ImGui::NewFrame();
        app.update(again);
        ImGui::Render();
    }
}

void HeadlessGui::click(unsigned int id) { ImGui::ActivateItem(id); }

std::vector<DrawnGlyph> HeadlessGui::drawn_glyphs() const {
    // A glyph is four vertices whose texture corners are that glyph's in the font atlas, in the
    // order the fonts write them: top left, top right, bottom right, bottom left.
    std::map<std::array<float, 4>, char32_t> atlas;
    for (const ImFont* font : ImGui::GetIO().Fonts->Fonts) {
        for (const ImFontGlyph& glyph : font->Glyphs) {
            // Glyphs are looked up by their exact texture corners. Where two share the same
            // corners, the first one met names them both.
            if (glyph.Visible) atlas.emplace(std::array<float, 4>{glyph.U0, glyph.V0, glyph.U1, glyph.V1}, glyph.Codepoint);
        }
    }
    std::vector<DrawnGlyph> glyphs;
    const ImDrawData* data = ImGui::GetDrawData();
    if (!data) return glyphs;
    for (int list = 0; list < data->CmdListsCount; ++list) {
        const auto& vertices = data->CmdLists[list]->VtxBuffer;
        // Other shapes share the vertex buffer, so the search moves on one vertex at a time until
        // four fit a glyph, then skips those four: a match at 6 resumes at 10.
        for (int i = 0; i + 3 < vertices.Size; ++i) {
            const ImDrawVert& a = vertices[i];
            const ImDrawVert& c = vertices[i + 2];
            const auto found = atlas.find({a.uv.x, a.uv.y, c.uv.x, c.uv.y});
            if (found == atlas.end() || vertices[i + 1].uv.x != c.uv.x || vertices[i + 1].uv.y != a.uv.y ||
                vertices[i + 3].uv.x != a.uv.x || vertices[i + 3].uv.y != c.uv.y) {
                continue;
            }
            glyphs.push_back({found->second, a.pos.x, a.pos.y, c.pos.x, c.pos.y});
            i += 3;
        }
    }
    return glyphs;
}

std::size_t HeadlessGui::vertices_of_colour(std::uint32_t colour) const {
    std::size_t count = 0;
    const ImDrawData* data = ImGui::GetDrawData();
    if (!data) return count;
    for (int list = 0; list < data->CmdListsCount; ++list) {
        // All 32 bits must match, so the transparent rim vertices of an antialiased shape are not
        // counted with its fill.
        for (const ImDrawVert& vertex : data->CmdLists[list]->VtxBuffer) count += vertex.col == colour ? 1 : 0;
    }
    return count;
}

std::string glyph_text(const std::vector<DrawnGlyph>& glyphs) {
    std::string text;
    for (const DrawnGlyph& glyph : glyphs) append_utf8(text, glyph.character);
    return text;
}

unsigned int HeadlessGui::item_id(std::string_view window, const std::vector<int>& pushed, std::string_view label) {
    ImGuiWindow* found = ImGui::FindWindowByName(std::string(window).c_str());
    // ImGui knows a window only after a frame has begun it; before that the answer is 0, which is
    // no item's id.
    if (!found) return 0;
    ImGuiID seed = found->ID;
    // Each pushed number is hashed with the previous result as seed, as ImGui's id stack does, so
    // the order counts: {3, 7} and {7, 3} give different ids.
    for (const int id : pushed) seed = ImHashData(&id, sizeof(id), seed);
    return ImHashStr(label.data(), label.size(), seed);
}

}  // namespace corvane::test
