#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "corvane/platform/monitors.hpp"
#include "corvane/protocol/control_message.hpp"
#include "desktop/input_display.hpp"

// The display a session streams: switching to another one (the client's choice, the window-sized
// display coming and going, the window in use or the pointer moving over), going back from the
// window-sized display, and the display list the client is sent.
namespace corvane::host {

struct HostSession;

// Makes the display the streamed one and asks the pipeline for a rebuild with the stream's
// description and the display list; opens the switch's timing. An unknown display, the display
// already streamed and paused video get the display list alone. `center` puts the pointer in the
// display's middle even when it already lies on it; `reason` ends the log line. Never waits for
// the pipeline. Gives the stream switch's ticket.
std::uint64_t switch_display(HostSession& session, std::uint32_t display, bool center, std::string_view reason);

// Goes back to the display streamed before the window-sized one, waits until the stream has
// moved and turns the virtual display off; with `notify`, answers `virtualDisplay` off. Blocks:
// never on the pipeline thread.
void drop_window_sized_display(HostSession& session, bool notify);

// Lists the displays anew and keeps the list; a client that takes `displays` is sent it when
// `always`, or when it or the streamed display changed since the list last sent.
void send_display_list(HostSession& session, bool always);

// The displays as the client sees them (positions and sizes in its points).
std::vector<protocol::DisplayInfo> display_infos(const std::vector<platform::Monitor>& displays,
                                                 std::optional<std::uint32_t> virtual_display);

InputDisplay input_display(const platform::Monitor& monitor);

}  // namespace corvane::host
