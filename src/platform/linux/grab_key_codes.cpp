#include "linux/grab_key_codes.hpp"

#include <array>

#include "linux/scan_code_keys.hpp"

namespace corvane::platform {
namespace {

// Windows names Pause by a virtual key alone: its set-1 sequence (E1 1D 45) has no code of its
// own, and a hook sees it as 0x45 without the extended flag.
constexpr std::uint16_t kEvdevPause = 119;
constexpr std::uint16_t kVkPause = 0x13;
constexpr std::uint16_t kPauseScanCode = 0x45;

constexpr std::array<std::uint8_t, 0x80> kPlainKeys = [] {
    std::array<std::uint8_t, 0x80> t{};
    t[0x01] = 0x1B;  // Escape
    for (int c = 0x02; c <= 0x0A; ++c) t[c] = static_cast<std::uint8_t>('1' + c - 0x02);
    t[0x0B] = '0';
    t[0x0C] = 0xBD;  // -
    t[0x0D] = 0xBB;  // =
    t[0x0E] = 0x08;  // Backspace
    t[0x0F] = 0x09;  // Tab
    constexpr char kTopRow[] = "QWERTYUIOP";
    for (int i = 0; i < 10; ++i) t[0x10 + i] = static_cast<std::uint8_t>(kTopRow[i]);
    t[0x1A] = 0xDB;  // [
    t[0x1B] = 0xDD;  // ]
    t[0x1C] = 0x0D;  // Enter
    t[0x1D] = 0xA2;  // left Ctrl
    constexpr char kMiddleRow[] = "ASDFGHJKL";
    for (int i = 0; i < 9; ++i) t[0x1E + i] = static_cast<std::uint8_t>(kMiddleRow[i]);
    t[0x27] = 0xBA;  // ;
    t[0x28] = 0xDE;  // '
    t[0x29] = 0xC0;  // `
    t[0x2A] = 0xA0;  // left Shift
    t[0x2B] = 0xDC;  // backslash
    constexpr char kBottomRow[] = "ZXCVBNM";
    for (int i = 0; i < 7; ++i) t[0x2C + i] = static_cast<std::uint8_t>(kBottomRow[i]);
    t[0x33] = 0xBC;  // ,
    t[0x34] = 0xBE;  // .
    t[0x35] = 0xBF;  // /
    t[0x36] = 0xA1;  // right Shift
    t[0x37] = 0x6A;  // keypad *
    t[0x38] = 0xA4;  // left Alt
    t[0x39] = 0x20;  // Space
    t[0x3A] = 0x14;  // Caps Lock
    for (int c = 0x3B; c <= 0x44; ++c) t[c] = static_cast<std::uint8_t>(0x70 + c - 0x3B);  // F1 to F10
    t[0x45] = 0x90;  // Num Lock
    t[0x46] = 0x91;  // Scroll Lock
    constexpr std::array<std::uint8_t, 13> kKeypad{0x67, 0x68, 0x69, 0x6D, 0x64, 0x65, 0x66,
                                                   0x6B, 0x61, 0x62, 0x63, 0x60, 0x6E};
    for (int i = 0; i < 13; ++i) t[0x47 + i] = kKeypad[i];
    t[0x56] = 0xE2;  // the key left of Z on ISO keyboards
    t[0x57] = 0x7A;  // F11
    t[0x58] = 0x7B;  // F12
    for (int c = 0x64; c <= 0x6E; ++c) t[c] = static_cast<std::uint8_t>(0x7C + c - 0x64);  // F13 to F23
    t[0x76] = 0x87;  // F24
    // The Japanese keys, which the US layout lacks, each with a code no US key has, so that a
    // hook keeps their records apart: the IME keys as Windows names them, Ro as VK_ABNT_C1 and
    // Yen as VK_OEM_8.
    t[0x70] = 0xF2;  // Katakana/Hiragana (VK_DBE_HIRAGANA)
    t[0x73] = 0xC1;  // Ro
    t[0x79] = 0x1C;  // Henkan (VK_CONVERT)
    t[0x7B] = 0x1D;  // Muhenkan (VK_NONCONVERT)
    t[0x7D] = 0xDF;  // Yen
    return t;
}();

constexpr std::array<std::uint8_t, 0x80> kExtendedKeys = [] {
    std::array<std::uint8_t, 0x80> t{};
    t[0x1C] = 0x0D;  // keypad Enter
    t[0x1D] = 0xA3;  // right Ctrl
    t[0x35] = 0x6F;  // keypad /
    t[0x37] = 0x2C;  // Print Screen
    t[0x38] = 0xA5;  // right Alt
    t[0x47] = 0x24;  // Home
    t[0x48] = 0x26;  // Up
    t[0x49] = 0x21;  // Page Up
    t[0x4B] = 0x25;  // Left
    t[0x4D] = 0x27;  // Right
    t[0x4F] = 0x23;  // End
    t[0x50] = 0x28;  // Down
    t[0x51] = 0x22;  // Page Down
    t[0x52] = 0x2D;  // Insert
    t[0x53] = 0x2E;  // Delete
    t[0x5B] = 0x5B;  // left Windows key
    t[0x5C] = 0x5C;  // right Windows key
    t[0x5D] = 0x5D;  // Application
    return t;
}();

}  // namespace

std::uint16_t us_virtual_key(std::uint16_t scan_code, bool extended) {
    if (scan_code >= 0x80) return 0;
    return (extended ? kExtendedKeys : kPlainKeys)[scan_code];
}

GrabbedKey grabbed_key_of_keycode(unsigned keycode, bool down) {
    GrabbedKey key{.down = down};
    if (keycode == kEvdevPause + kX11KeycodeOffset) {
        key.virtual_key = kVkPause;
        key.scan_code = kPauseScanCode;
        return key;
    }
    const auto scan = key_of_x_keycode(keycode);
    if (!scan) return key;
    key.scan_code = scan->scan_code;
    key.extended = scan->extended;
    key.virtual_key = us_virtual_key(scan->scan_code, scan->extended);
    return key;
}

}  // namespace corvane::platform
