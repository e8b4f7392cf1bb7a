#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "corvane/base/asio.hpp"
#include "corvane/base/runtime.hpp"
#include "corvane/protocol/window_bodies.hpp"
#include "desktop/window_list.hpp"
#include "session/window_session.hpp"

// The session's side of a client browsing the host's windows: the list, selecting a window (it
// comes to the front and the stream follows it to its display), pictures of single windows, and
// minimising or closing one. Everything but `refresh_window_list_soon` blocks and runs on the
// runtime's blocking threads, after moving to the desktop that receives input.
namespace corvane::host {

inline constexpr std::uint32_t kWindowPictureEdge = 320;
inline constexpr std::uint32_t kSmallestWindowPictureEdge = 64;
// Window pictures aim at this many bytes, and are never larger than the hard limit.
inline constexpr std::size_t kWindowJpegBudget = 40000;
inline constexpr std::size_t kWindowJpegLimit = 65536;

// The windows as one `windows` message.
protocol::WindowList window_list_message(const std::vector<WindowEntry>& entries);

// Queues `windows` with the program windows of the desktop.
void send_window_list(WindowSession& session);

// Brings the window to the front, follows it to its display, and logs what happened.
void select_window(WindowSession& session, std::uint64_t id);

// Sends the window list again a little later, once the window order has settled; detached on
// the session's runtime.
void refresh_window_list_soon(Runtime& runtime, std::shared_ptr<WindowSession> session);
asio::awaitable<void> window_list_after_delay(Runtime& runtime, std::shared_ptr<WindowSession> session);

// Brings the window to the front and switches the stream to the display it is on; false when
// the window is not there.
bool follow_window(WindowSession& session, std::uint64_t id);

// A picture of the window at most `max_edge` (64..320, 320 by default) pixels on its longer side,
// as a JPEG within the window budget; without a picture, and 0 x 0, when none could be made.
protocol::WindowPreview window_preview_work(const WindowServices& services, std::uint64_t id,
                                            std::optional<std::int64_t> max_edge);

// What the window-preview task does for one request: the picture, its bytes counted, and
// `windowPreview` queued.
void answer_window_preview(WindowSession& session, const protocol::WindowPreviewRequest& request);

// Minimises or closes the window, logs the outcome, and sends a fresh list after a moment unless
// the session is ending.
void window_action_task(WindowSession& session, std::uint64_t id, protocol::WindowActionKind action);

}  // namespace corvane::host
