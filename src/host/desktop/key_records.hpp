#pragma once

#include <cstdint>
#include <set>
#include <vector>

// Keyboard keys as the input injection keeps them, and the records it hands the system.
namespace corvane::host {

// A key: its PC set-1 scan code without the E0 prefix, and a flag byte that is non-zero for an
// extended key (one that carries the E0 prefix).
struct KeyRecord {
    std::uint16_t scan_code = 0;
    std::uint8_t flags = 0;

    friend auto operator<=>(const KeyRecord&, const KeyRecord&) = default;
};

// The keys the injection holds down at the moment.
using HeldKeys = std::set<KeyRecord>;

// The keys to add, in order, without those whose modifier class (Ctrl, Shift, Alt, Win) a held
// key already has: a modifier that is down is not pressed again, whichever side it is on.
std::vector<KeyRecord> filter_modifier_keys(std::vector<KeyRecord> keys, const HeldKeys& held);

// One keyboard record of the system's input call (Windows INPUT of type INPUT_KEYBOARD).
struct KeyboardInput {
    static constexpr std::uint32_t kTypeKeyboard = 1;
    static constexpr std::uint32_t kScanCodeFlag = 8;  // KEYEVENTF_SCANCODE

    std::uint32_t type = kTypeKeyboard;
    std::uint16_t virtual_key = 0;
    std::uint16_t scan_code = 0;
    std::uint32_t flags = 0;
    std::uint32_t time = 0;
    std::uintptr_t extra_info = 0;

    friend bool operator==(const KeyboardInput&, const KeyboardInput&) = default;
};

// One scan-code keyboard record per key, in order: no virtual key, the scan code, and the
// key's flag byte with the scan-code flag.
std::vector<KeyboardInput> keyboard_inputs(const std::vector<KeyRecord>& keys);

}  // namespace corvane::host
