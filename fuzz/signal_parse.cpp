// Signal reading over arbitrary text: no crash, and every Signal that reads is written back to a
// text that reads as the same Signal. The client's check of a host answer must take whatever reads.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "corvane/link/signal.hpp"
#include "identity/signed_hello.hpp"

using namespace corvane::link;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto signal = signal_from_text(text);
    if (!signal) return 0;

    const auto value = signal_to_value(*signal);
    if (signal_from_value(value) != signal) __builtin_trap();
    if (signal_from_text(value.dump()) != signal) __builtin_trap();

    DeviceId host;
    DeviceId client;
    const Nonce nonce{};
    const auto answer = verify_host_answer(host, client, nonce, *signal);
    // Nothing here is signed by the all-zero key, so nothing may pass.
    if (answer.kind != HostAnswer::Kind::Invalid) __builtin_trap();
    return 0;
}
