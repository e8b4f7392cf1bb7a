#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "corvane/protocol/window_bodies.hpp"
#include "session/window_session.hpp"

// Small JPEG pictures of every display for a client that asked for them (while its video is
// paused, say): each round sends the displays whose picture changed since the last one sent.
namespace corvane::host {

// What the client asked of the display previews; absent when they are off.
struct PreviewSettings {
    std::uint32_t max_width = 320;  // 64..640
    std::chrono::milliseconds interval{1000};  // 500..10,000 ms

    friend bool operator==(const PreviewSettings&, const PreviewSettings&) = default;
};

// The settings a `displayPreviews` message asks for, held within their ranges; none when it
// turns previews off.
std::optional<PreviewSettings> preview_settings(const protocol::DisplayPreviewRequest& request);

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
