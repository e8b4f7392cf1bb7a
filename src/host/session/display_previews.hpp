#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "corvane/protocol/window_bodies.hpp"
#include "session/preview_settings.hpp"
#include "session/window_session.hpp"

// Small JPEG pictures of every display for a client that asked for them (while its video is
// paused, say): each round sends the displays whose picture changed since the last one sent.
namespace corvane::host {

// What one round hands to the next.
struct DisplayPreviewState {
    std::optional<PreviewSettings> settings;
    // The RGB picture last sent for each display id.
    std::map<std::uint32_t, std::vector<std::uint8_t>> pictures;
};

// Sends the display list when it changed, then, with previews on, `displayPreview` for each
// display whose picture changed (every display the first time). Blocks; runs on a blocking
// thread.
DisplayPreviewState display_previews_round(WindowSession& session, DisplayPreviewState state);

}  // namespace corvane::host
