// The pairing field as a person may paste into it: any text gives a code, a link or a reason,
// and a link found carries none of the characters that end one and reads again as itself.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include "corvane/client/pairing_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto input = corvane::client::read_pairing_input(text);
    if (!input) return 0;
    if (const auto* code = std::get_if<corvane::client::PairingCode>(&*input)) {
        if (code->six_digits > 999999 || code->five_digits > 99999) __builtin_trap();
        return 0;
    }
    const auto& link = std::get<corvane::client::PairingLinkText>(*input).text;
    if (!link.starts_with("corvane://pair?")) __builtin_trap();
    if (link.find_first_of("\"')<>]` \t\r\n") != std::string::npos) __builtin_trap();
    const auto again = corvane::client::read_pairing_input(link);
    if (!again || std::get<corvane::client::PairingLinkText>(*again).text != link) __builtin_trap();
    return 0;
}
