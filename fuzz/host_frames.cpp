// Arbitrary room frames and host operations fed to the host core, one per line ("!" and a letter
// for an operation, anything else a frame from the service). Checks that nothing crashes, that
// every frame the host sends is JSON the service reads, and that no device is ever admitted that
// is neither paired nor the claimant of the pairing window.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "corvane/link/signal.hpp"
#include "host/host_core.hpp"

using namespace corvane::link;
using namespace std::chrono_literals;

namespace {

// The host is RFC 8032's first test key; the second is paired.
constexpr std::uint8_t kHostSeed[32] = {0x9d, 0x61, 0xb1, 0x9d, 0xef, 0xfd, 0x5a, 0x60, 0xba, 0x84, 0x4a,
                                        0xf4, 0x92, 0xec, 0x2c, 0xc4, 0x44, 0x49, 0xc5, 0x69, 0x7b, 0x32,
                                        0x69, 0x19, 0x70, 0x3b, 0xac, 0x03, 0x1c, 0xae, 0x7f, 0x60};
constexpr std::string_view kPairedKey = "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c";

struct Room {
    Room()
        : host(*identity_from_secret(kHostSeed)),
          core(host, {.host_name = "Fuzz host", .service_url = "https://signal.example"},
               load_paired_devices({{std::string(kPairedKey), "Paired"}})) {}

    Identity host;
    HostCore core;
    HostNow now{1'700'000'000'000, std::chrono::steady_clock::time_point(1000s)};
    std::vector<HostTimer> timers;
};

void operate(Room& room, char op, std::string_view argument, HostEffects& out) {
    switch (op) {
        case 'o': room.core.open_pairing(room.now, out); break;
        case 'c': room.core.close_pairing(room.now, out); break;
        case 'a': room.core.approve_pairing(argument, out); break;
        case 'd': room.core.deny_pairing(argument, room.now, out); break;
        case 'f': room.core.forget_room(out); break;
        case 's': room.core.shutdown(out); break;
        case 'p': room.core.set_paired_devices({}, out); break;
        case 'w': room.now.monotonic += 10min; room.now.unix_ms += 600'000; break;
        case 'e': {
            // The accept path takes a connection for every entry waiting.
            std::vector<std::uint64_t> placeholders;
            for (const auto& entry : room.core.admissions()) placeholders.push_back(entry.placeholder);
            for (const auto placeholder : placeholders) (void)room.core.claim_admission(placeholder);
            break;
        }
        case 't': {
            const auto due = std::move(room.timers);
            room.timers.clear();
            for (const auto& timer : due) room.core.on_timer(timer, room.now, out);
            break;
        }
        default: break;
    }
}

void check(Room& room, const std::vector<std::uint64_t>& before, const HostEffects& out) {
    for (const auto& frame : out.frames) {
        const auto value = parse_json_text(host_frame_text(frame));
        if (!value || !value->is_object() || !value->contains("peer")) __builtin_trap();
    }
    const auto& window = room.core.pairing_window();
    for (const auto& entry : room.core.admissions()) {
        if (std::ranges::find(before, entry.placeholder) != before.end()) continue;
        const bool paired = room.core.paired().contains(entry.key);
        const bool claimant = entry.pairing && window && window->claimed_by == entry.key;
        if (!paired && !claimant) __builtin_trap();
    }
    for (const auto& start : out.timers) room.timers.push_back(start.timer);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Room room;
    std::string_view input(reinterpret_cast<const char*>(data), size);
    while (!input.empty()) {
        const auto end = input.find('\n');
        const auto line = input.substr(0, end);
        input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);

        std::vector<std::uint64_t> before;
        for (const auto& entry : room.core.admissions()) before.push_back(entry.placeholder);
        HostEffects out;
        if (line.size() >= 2 && line[0] == '!') {
            operate(room, line[1], line.substr(2), out);
        } else {
            room.core.on_room_input(read_room_frame(line, room.host.device_id(), room.now.unix_ms), room.now, out);
        }
        check(room, before, out);
    }
    return 0;
}
