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

// Frees the textures the session's pointer shapes and previews hold, all but the texture `keep`
// (the put-away window's picture, which outlives its session); gives the name of the one kept.
std::optional<std::string> release_session_textures(SessionView& view, platform::GuiTextures& textures,
                                                    std::optional<platform::GuiTextureId> keep = std::nullopt);

// Whether the session holds a texture of that name.
bool owns_texture(const SessionView& view, std::string_view name);

}  // namespace corvane::client
