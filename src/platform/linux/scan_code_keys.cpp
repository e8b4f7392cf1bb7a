#include "linux/scan_code_keys.hpp"

#include <algorithm>
#include <array>

namespace corvane::platform {
namespace {

// From linux/input-event-codes.h. The set-1 codes of F13 to F24 are those Windows gives them, and
// so are those of the Japanese keys, which Linux numbers apart from their codes.
constexpr std::array kIrregular{
    ScanCodeKey{0x64, false, 183},  // F13
    ScanCodeKey{0x65, false, 184},  // F14
    ScanCodeKey{0x66, false, 185},  // F15
    ScanCodeKey{0x67, false, 186},  // F16
    ScanCodeKey{0x68, false, 187},  // F17
    ScanCodeKey{0x69, false, 188},  // F18
    ScanCodeKey{0x6A, false, 189},  // F19
    ScanCodeKey{0x6B, false, 190},  // F20
    ScanCodeKey{0x6C, false, 191},  // F21
    ScanCodeKey{0x6D, false, 192},  // F22
    ScanCodeKey{0x6E, false, 193},  // F23
    ScanCodeKey{0x76, false, 194},  // F24
    ScanCodeKey{0x70, false, 93},   // Katakana/Hiragana
    ScanCodeKey{0x73, false, 89},   // Ro
    ScanCodeKey{0x79, false, 92},   // Henkan
    ScanCodeKey{0x7B, false, 94},   // Muhenkan
    ScanCodeKey{0x7D, false, 124},  // Yen
    ScanCodeKey{0x1C, true, 96},    // keypad Enter
    ScanCodeKey{0x1D, true, 97},    // right Ctrl
    ScanCodeKey{0x35, true, 98},    // keypad /
    ScanCodeKey{0x37, true, 99},    // Print Screen (SysRq)
    ScanCodeKey{0x38, true, 100},   // right Alt
    ScanCodeKey{0x47, true, 102},   // Home
    ScanCodeKey{0x48, true, 103},   // Up
    ScanCodeKey{0x49, true, 104},   // Page Up
    ScanCodeKey{0x4B, true, 105},   // Left
    ScanCodeKey{0x4D, true, 106},   // Right
    ScanCodeKey{0x4F, true, 107},   // End
    ScanCodeKey{0x50, true, 108},   // Down
    ScanCodeKey{0x51, true, 109},   // Page Down
    ScanCodeKey{0x52, true, 110},   // Insert
    ScanCodeKey{0x53, true, 111},   // Delete
    ScanCodeKey{0x5B, true, 125},   // left Windows key (left Meta)
    ScanCodeKey{0x5C, true, 126},   // right Windows key (right Meta)
    ScanCodeKey{0x5D, true, 127},   // Application (Compose)
};

}  // namespace

std::span<const ScanCodeKey> irregular_scan_code_keys() { return kIrregular; }

std::optional<std::uint16_t> evdev_code(std::uint16_t scan_code, bool extended) {
    // evdev numbered the keys of the PC keyboard by their set-1 codes.
    if (!extended && scan_code >= 0x01 && scan_code <= 0x58) return scan_code;
    const auto found = std::ranges::find_if(kIrregular, [&](const ScanCodeKey& key) {
        return key.scan_code == scan_code && key.extended == extended;
    });
    if (found == kIrregular.end()) return std::nullopt;
    return found->evdev;
}

std::optional<ScanCodeKey> key_of_evdev(std::uint16_t evdev) {
    if (evdev >= 0x01 && evdev <= 0x58) return ScanCodeKey{evdev, false, evdev};
    const auto found = std::ranges::find(kIrregular, evdev, &ScanCodeKey::evdev);
    if (found == kIrregular.end()) return std::nullopt;
    return *found;
}

std::optional<ScanCodeKey> key_of_x_keycode(unsigned keycode) {
    if (keycode < kX11KeycodeOffset || keycode > 0xFF) return std::nullopt;
    return key_of_evdev(static_cast<std::uint16_t>(keycode - kX11KeycodeOffset));
}

}  // namespace corvane::platform
