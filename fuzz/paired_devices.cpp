// paired.json as another process or a damaged disk may leave it: any bytes must give a list or
// an error, never a crash, and a list must write a file that reads back as the same list.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "corvane/host/saved_devices.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto devices = corvane::host::parse_saved_devices(bytes);
    if (!devices) return 0;
    const auto again = corvane::host::parse_saved_devices(corvane::host::saved_devices_text(*devices));
    if (!again || *again != *devices) __builtin_trap();
    return 0;
}
