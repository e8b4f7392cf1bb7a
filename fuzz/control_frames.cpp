// Control stream bytes from a peer, in pieces of any size: the reader never takes more than a
// message's announced size, and what it gives back is the stream without its length prefixes.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <variant>
#include <span>
#include <vector>

#include "transport/control_frames.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t piece = 1 + data[0] % 16;
    std::span<const std::uint8_t> stream(data + 1, size - 1);
    corvane::link::ControlFrameReader reader;
    std::vector<std::uint8_t> rebuilt;
    bool refused = false;
    while (!stream.empty()) {
        std::span<const std::uint8_t> input = stream.first(std::min(piece, stream.size()));
        stream = stream.subspan(input.size());
        while (!input.empty() && !refused) {
            const auto step = reader.read(input);
            if (const auto* message = std::get_if<corvane::link::ControlMessage>(&step)) {
                if (message->bytes.size() > corvane::link::kMaxControlMessage) std::abort();
                const auto prefix = corvane::link::control_length_prefix(static_cast<std::uint32_t>(message->bytes.size()));
                rebuilt.insert(rebuilt.end(), prefix.begin(), prefix.end());
                rebuilt.insert(rebuilt.end(), message->bytes.begin(), message->bytes.end());
            }
            refused = std::holds_alternative<corvane::link::ControlTooLarge>(step);
        }
    }
    if (!std::equal(rebuilt.begin(), rebuilt.end(), data + 1)) std::abort();
    return 0;
}
