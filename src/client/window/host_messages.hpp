#pragma once

#include "corvane/client/client_event.hpp"
#include "corvane/platform/window_host.hpp"
#include "window/app.hpp"

namespace corvane::client {

// How many of the host's pointer shapes and display previews the window keeps as textures: a
// host that names ever new ones cannot make the window keep them all.
inline constexpr std::size_t kMostCursorShapes = 32;
inline constexpr std::size_t kMostPreviews = 16;

// Applies one event of the running session (every kind but Wake and Ended, which the event pump
// keeps) to the session's state: the host's welcome and the set-up and first requests that follow
// it, the stream, video frames for the decoder, pointer shapes and the host's pointer, displays
// and their previews, windows, statistics, the host's clipboard, goodbye and notices.
void handle_host_event(SessionView& view, platform::WindowHost& host, ClientEvent event);

// Frees the textures the session's pointer shapes and previews hold.
void release_session_textures(SessionView& view, platform::GuiTextures& textures);

}  // namespace corvane::client
