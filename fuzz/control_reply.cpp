// A reply line from whatever answers on the control pipe: any bytes must give a Reply or an
// error, never a crash, and a Reply must write a line that reads back as the same Reply.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "control/control_reply.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto reply = corvane::host::parse_reply(bytes);
    if (!reply) return 0;
    const auto again = corvane::host::parse_reply(corvane::host::write_reply(*reply));
    if (!again || *again != *reply) __builtin_trap();
    return 0;
}
