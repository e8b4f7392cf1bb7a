#pragma once

#include <chrono>
#include <cstdint>

namespace corvane::host {

// The display previews a client asked for; absent while they are off.
struct PreviewSettings {
    std::uint32_t max_width = 320;             // 64..640 pixels
    std::chrono::milliseconds interval{1000};  // 500 ms .. 10 s

    friend bool operator==(const PreviewSettings&, const PreviewSettings&) = default;
};

}  // namespace corvane::host
