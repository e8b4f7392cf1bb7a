// Service frames from arbitrary text: reading must never crash, and every msg frame whose data is
// a message (no key given twice in it) must survive being written as a msg frame and read again.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "corvane/link/service_frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto frame = corvane::link::parse_service_frame(text);
    if (!frame) return 0;
    const auto* msg = std::get_if<corvane::link::Msg>(&*frame);
    if (msg && msg->data.is_discarded() && corvane::link::signal_from_value(msg->data)) __builtin_trap();
    if (msg && !msg->data.is_discarded()) {
        auto again = corvane::link::parse_service_frame(corvane::link::client_msg_frame(msg->data));
        if (!again || !std::holds_alternative<corvane::link::Msg>(*again)) __builtin_trap();
    }
    return 0;
}
