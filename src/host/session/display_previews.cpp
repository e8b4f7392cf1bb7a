/*
 * Runs one preview round: the display list first, then for each monitor a scaled screen copy, a
 * comparison with the picture last sent, a JPEG and a queued message. The state passes in and back
 * out, so the pictures it holds decide what the next round counts as changed.
 */
#include "session/display_previews.hpp"

#include <algorithm>

#include "corvane/base/log.hpp"
#include "desktop/jpeg.hpp"
#include "desktop/window_pictures.hpp"
#include "session/session_log.hpp"

namespace corvane::host {

DisplayPreviewState display_previews_round(WindowSession& session, DisplayPreviewState state) {
    session.send_display_list(false);
    if (!state.settings) return state;
    const auto& services = session.window_services();
    auto listed = services.list_monitors();
    const auto monitors = listed ? std::move(*listed) : std::vector<platform::Monitor>{};
    // Forgets displays that are gone, so one returning under the same id is sent afresh. A failed
    // listing counts as no monitors and so clears every picture.
    std::erase_if(state.pictures, [&](const auto& entry) {
        return std::none_of(monitors.begin(), monitors.end(), [&](const auto& m) { return m.id == entry.first; });
    });

    for (const auto& monitor : monitors) {
        const platform::ScreenRect rect{monitor.left, monitor.top, monitor.right, monitor.bottom};
        const auto size = display_picture_size(rect, state.settings->max_width);
        auto rgb = copy_screen_rect(*services.windows, rect, size.width, size.height);
        if (!rgb) {
            log::debug(kSessionLog, "preview: display {}: {}", monitor.id, rgb.error());
            continue;
        }
        const auto before = state.pictures.find(monitor.id);
        if (before != state.pictures.end() && !picture_changed(*rgb, before->second)) continue;
        auto jpeg = encode_jpeg(*rgb, size.width, size.height);
        if (!jpeg) continue;
        session.add_preview_bytes(jpeg->size());
        protocol::DisplayPreview preview{.id = monitor.id, .width = size.width, .height = size.height, .jpeg = std::move(*jpeg)};
        session.queue_control_message(std::move(preview));
        // Kept only after queueing: when the copy or the encoding fails, the older picture stays
        // and the next round tries again.
        state.pictures[monitor.id] = std::move(*rgb);
    }
    return state;
}

}  // namespace corvane::host
