// A request line from any local process on the control pipe: any bytes must give a Command or an
// error, never a crash, and a Command must write a line that reads back as the same Command.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "control/control_command.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto command = corvane::host::parse_command(bytes);
    if (!command) return 0;
    const auto line = corvane::host::write_command(*command);
    if (line.find('\n') != std::string::npos) __builtin_trap();
    const auto again = corvane::host::parse_command(line + "\n");
    if (!again || *again != *command) __builtin_trap();
    return 0;
}
