#include "window/scripted_actions.hpp"

#include <algorithm>
#include <fstream>

#include "corvane/base/log.hpp"
#include "corvane/platform/rgba_png.hpp"

namespace corvane::client {

namespace {

bool due(const std::optional<double>& after, double seconds) { return after && seconds >= *after; }

void deliver_screenshot(const App& app, platform::WindowFrame& frame) {
    if (!frame.screenshot || !app.options.screenshot_after) return;
    const auto& path = app.options.screenshot_after->path;
    const bool saved = write_screenshot(path, *frame.screenshot);
    log::info(kWindowLog, "screenshot {}: {}", path, saved ? "saved" : "failed");
}

void exit_window(App& app, platform::WindowHost& host) {
    say_goodbye(app);
    app.closing = true;
    host.close();
}

}  // namespace

bool write_screenshot(const std::filesystem::path& path, const platform::RgbaPicture& picture) {
    const auto png = platform::encode_rgba_png(picture.width, picture.height, picture.rgba);
    if (!png) return false;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    // Through a buffer of 8 KiB, as a stream writes a file.
    constexpr std::size_t kBuffer = 8 * 1024;
    for (std::size_t at = 0; at < png->size(); at += kBuffer) {
        const std::size_t length = std::min(kBuffer, png->size() - at);
        out.write(reinterpret_cast<const char*>(png->data() + at), static_cast<std::streamsize>(length));
    }
    out.close();
    return static_cast<bool>(out);
}

void run_scripted_actions(App& app, platform::WindowFrame& frame, double seconds) {
    const WindowOptions& options = app.options;
    platform::WindowHost& host = frame.host;
    if (options.screenshot_after && !app.screenshot_done && seconds >= options.screenshot_after->after) {
        app.screenshot_done = true;
        host.request_screenshot();
    }
    if (options.resize_after && !app.resize_done && seconds >= options.resize_after->after) {
        app.resize_done = true;
        host.set_inner_size(options.resize_after->width, options.resize_after->height);
    }
    deliver_screenshot(app, frame);
    if (due(options.exit_after, seconds)) exit_window(app, host);
}

bool any_scripted_action(const WindowOptions& o) {
    return o.open_tray_after || o.open_menu_after || o.show_quality_after || o.quality_after || o.screenshot_after ||
           o.resize_after || o.press_after || o.capture_after || o.zoom_after || o.mic_after || o.hdr_off_after ||
           o.close_after || o.resume_after || o.exit_after;
}

std::vector<std::string_view> scripted_actions_not_built(const WindowOptions& o) {
    std::vector<std::string_view> words;
    const auto note = [&](bool given, std::string_view word) {
        if (given) words.push_back(word);
    };
    note(o.open_tray_after.has_value(), "--open-tray-after");
    note(o.open_menu_after.has_value(), "--open-menu-after");
    note(o.show_quality_after.has_value(), "--show-quality-after");
    note(o.quality_after.has_value(), "--quality-after");
    note(o.press_after.has_value(), "--press-after");
    note(o.capture_after.has_value(), "--capture-after");
    note(o.zoom_after.has_value(), "--zoom-after");
    note(o.mic_after.has_value(), "--mic-after");
    note(o.hdr_off_after.has_value(), "--hdr-off-after");
    note(o.close_after.has_value(), "--close-after");
    note(o.resume_after.has_value(), "--resume-after");
    return words;
}

}  // namespace corvane::client
