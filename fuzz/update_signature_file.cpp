// Update signature files and the service's answer file: any bytes are refused or read, and a
// file that reads writes back into one that reads the same.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "corvane/update/signature_file.hpp"
#include "corvane/update/update_folder.hpp"

using namespace corvane::update;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    if (const auto parsed = parse_signature_file(bytes)) {
        if (size > kMostSignatureBytes || parsed->sha256.size() != 64) __builtin_trap();
    }
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)parse_update_key(text);
    if (const auto outcome = read_outcome(text)) {
        if (read_outcome(outcome_text(*outcome)) != outcome) __builtin_trap();
    }
    return 0;
}
