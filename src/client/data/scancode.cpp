#include "corvane/client/scancode.hpp"

#include <array>

namespace corvane::client {

namespace {

// Set-1 scan codes 0x00 to 0x7F without the extended flag; 0 where a code has no usage.
constexpr std::array<std::uint8_t, 0x80> kPlain = [] {
    std::array<std::uint8_t, 0x80> t{};
    t[0x01] = 0x29;                                              // Escape
    for (int c = 0x02; c <= 0x0B; ++c) t[c] = static_cast<std::uint8_t>(c + 0x1C);  // 1 to 9, 0
    t[0x0C] = 0x2D;
    t[0x0D] = 0x2E;
    t[0x0E] = 0x2A;  // Backspace
    t[0x0F] = 0x2B;  // Tab
    constexpr std::array<std::uint8_t, 10> kQtoP{0x14, 0x1A, 0x08, 0x15, 0x17, 0x1C, 0x18, 0x0C, 0x12, 0x13};
    for (int i = 0; i < 10; ++i) t[0x10 + i] = kQtoP[i];
    t[0x1A] = 0x2F;
    t[0x1B] = 0x30;
    t[0x1C] = 0x28;  // Enter
    t[0x1D] = 0xE0;  // left Ctrl
    constexpr std::array<std::uint8_t, 9> kAtoL{0x04, 0x16, 0x07, 0x09, 0x0A, 0x0B, 0x0D, 0x0E, 0x0F};
    for (int i = 0; i < 9; ++i) t[0x1E + i] = kAtoL[i];
    t[0x27] = 0x33;
    t[0x28] = 0x34;
    t[0x29] = 0x35;
    t[0x2A] = 0xE1;  // left Shift
    t[0x2B] = 0x31;
    constexpr std::array<std::uint8_t, 7> kZtoM{0x1D, 0x1B, 0x06, 0x19, 0x05, 0x11, 0x10};
    for (int i = 0; i < 7; ++i) t[0x2C + i] = kZtoM[i];
    t[0x33] = 0x36;
    t[0x34] = 0x37;
    t[0x35] = 0x38;
    t[0x36] = 0xE5;  // right Shift
    t[0x37] = 0x55;  // keypad *
    t[0x38] = 0xE2;  // left Alt
    t[0x39] = 0x2C;  // Space
    t[0x3A] = 0x39;  // Caps Lock
    for (int c = 0x3B; c <= 0x44; ++c) t[c] = static_cast<std::uint8_t>(c - 1);  // F1 to F10
    t[0x45] = 0x53;  // Num Lock
    t[0x46] = 0x47;  // Scroll Lock
    constexpr std::array<std::uint8_t, 13> kKeypad{0x5F, 0x60, 0x61, 0x56, 0x5C, 0x5D, 0x5E,
                                                   0x57, 0x59, 0x5A, 0x5B, 0x62, 0x63};
    for (int i = 0; i < 13; ++i) t[0x47 + i] = kKeypad[i];
    t[0x56] = 0x64;
    t[0x57] = 0x44;  // F11
    t[0x58] = 0x45;  // F12
    for (int c = 0x64; c <= 0x6E; ++c) t[c] = static_cast<std::uint8_t>(c + 4);  // F13 to F23
    t[0x70] = 0x88;
    t[0x73] = 0x87;
    t[0x76] = 0x73;  // F24
    t[0x79] = 0x8A;
    t[0x7B] = 0x8B;
    t[0x7D] = 0x89;
    return t;
}();

// The same with the extended flag.
constexpr std::array<std::uint8_t, 0x80> kExtended = [] {
    std::array<std::uint8_t, 0x80> t{};
    t[0x1C] = 0x58;  // keypad Enter
    t[0x1D] = 0xE4;  // right Ctrl
    t[0x35] = 0x54;  // keypad /
    t[0x37] = 0x46;  // Print Screen
    t[0x38] = 0xE6;  // right Alt
    t[0x45] = 0x53;  // Num Lock
    t[0x47] = 0x4A;  // Home
    t[0x48] = 0x52;  // Up
    t[0x49] = 0x4B;  // Page Up
    t[0x4B] = 0x50;  // Left
    t[0x4D] = 0x4F;  // Right
    t[0x4F] = 0x4D;  // End
    t[0x50] = 0x51;  // Down
    t[0x51] = 0x4E;  // Page Down
    t[0x52] = 0x49;  // Insert
    t[0x53] = 0x4C;  // Delete
    t[0x5B] = 0xE3;  // left GUI
    t[0x5C] = 0xE7;  // right GUI
    t[0x5D] = 0x65;  // Application
    return t;
}();

}  // namespace

std::optional<std::uint16_t> scancode_to_usage(std::uint16_t scancode, bool extended) {
    if (scancode >= 0x80) return std::nullopt;
    const std::uint8_t usage = (extended ? kExtended : kPlain)[scancode];
    if (usage == 0) return std::nullopt;
    return usage;
}

}  // namespace corvane::client
