// hosts.json and put-away.json as a damaged disk or another program may leave them: any bytes
// must give a list (or a corner) or an error, never a crash, and what is read must write a file
// that reads back the same.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "corvane/client/corner.hpp"
#include "corvane/client/host_list.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (const auto hosts = corvane::client::parse_host_list(bytes)) {
        const auto text = corvane::client::host_list_to_json(*hosts);
        const auto again = corvane::client::parse_host_list(text);
        if (!again || *again != *hosts) __builtin_trap();
        if (corvane::client::host_list_to_json(*again) != text) __builtin_trap();
    }
    if (const auto corner = corvane::client::parse_corner(bytes)) {
        const auto again = corvane::client::parse_corner(corvane::client::corner_to_json(*corner));
        if (!again || *again != *corner) __builtin_trap();
    }
    return 0;
}
