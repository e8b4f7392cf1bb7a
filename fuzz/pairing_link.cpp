// Pairing link reading over arbitrary text: no crash, and every link that reads is written back
// to a text that reads as the same link.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "corvane/link/pairing_link.hpp"

using namespace corvane::link;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto link = parse_pairing_link(text);
    if (!link) {
        if (link.error().kind() != ConnectError::Kind::Invalid) __builtin_trap();
        return 0;
    }
    const auto again = parse_pairing_link(
        pairing_link_text(link->host, link->secret.view(), link->service_url.buffer(), link->host_name));
    if (!again) __builtin_trap();
    if (again->host != link->host || !(again->secret == link->secret) || again->host_name != link->host_name ||
        again->service_url.buffer() != link->service_url.buffer()) {
        __builtin_trap();
    }
    return 0;
}
