#pragma once

#include <filesystem>
#include <string>

namespace corvane::host {

// The virtual display driver as the host found it: its device and the folder its settings live
// in. A session that has one can offer the client a display of its window's size.
struct VirtualDisplayDriver {
    std::string instance_id{};
    std::filesystem::path folder{};

    friend bool operator==(const VirtualDisplayDriver&, const VirtualDisplayDriver&) = default;
};

}  // namespace corvane::host
