/*
 * Satisfies the declarations of window_work.hpp without doing any work; a preview request still
 * gets an answer, with its own id, a 0 x 0 size and no JPEG.
 */
#include "session/window_work.hpp"

// Stand-ins: no windows are listed, moved or pictured.
namespace corvane::host {

void send_window_list(HostSession&) {}
void select_window(HostSession&, std::uint64_t) {}
void refresh_window_list_soon(HostSession&) {}
void window_action_task(std::shared_ptr<HostSession>, std::uint64_t, protocol::WindowActionKind) {}

protocol::WindowPreview window_preview_work(HostSession&, const protocol::WindowPreviewRequest& request) {
    return protocol::WindowPreview{.id = request.id, .width = 0, .height = 0, .jpeg = std::nullopt};
}

}  // namespace corvane::host
