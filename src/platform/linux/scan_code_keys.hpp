#pragma once

#include <cstdint>
#include <optional>
#include <span>

// PC set-1 scan codes as Linux names keys: the evdev code of each key, which X servers on Linux
// (Xorg with evdev or libinput, Xvfb) offset by 8 to make their keycodes.
namespace corvane::platform {

struct ScanCodeKey {
    std::uint16_t scan_code = 0;  // without the E0 prefix
    bool extended = false;        // the E0 prefix
    std::uint16_t evdev = 0;
};

// Every key with an evdev code beyond those equal to their scan code (0x01 to 0x58, not
// extended): the extended keys, F13 to F24 and the Japanese keys.
std::span<const ScanCodeKey> irregular_scan_code_keys();

// The evdev code of a key, or none for a scan code no PC keyboard sends.
std::optional<std::uint16_t> evdev_code(std::uint16_t scan_code, bool extended);

// The key of an evdev code: the inverse of evdev_code, none for a key no set-1 code names.
std::optional<ScanCodeKey> key_of_evdev(std::uint16_t evdev);

// X's keycode of an evdev code.
inline constexpr std::uint32_t kX11KeycodeOffset = 8;

// The key of an X keycode (an evdev code plus 8), none for a keycode no set-1 code names.
std::optional<ScanCodeKey> key_of_x_keycode(unsigned keycode);

}  // namespace corvane::platform
