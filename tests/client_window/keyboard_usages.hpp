#pragma once

#include <cstdint>
#include <optional>

namespace corvane::client::testing {

// Every key of a standard evdev keyboard, by its X keycode (as Xvfb and Xorg number them, an
// evdev code plus 8, named as X's evdev keycodes name them), with the keyboard usage that the USB
// HID usage tables give the key at that place. Keycodes not listed (the media keys, Pause, keypad
// = and comma, the Korean keys, the lone Katakana and Hiragana keys, ...) have no scan code in
// the keyboard hook's table, and give none.
struct KeycodeUsage {
    unsigned keycode;
    std::uint16_t usage;
};
inline constexpr KeycodeUsage kKeyboardUsages[] = {
    {9, 0x29},    // ESC
    {10, 0x1E},   {11, 0x1F},  {12, 0x20},  {13, 0x21},  {14, 0x22},  // 1 to 5
    {15, 0x23},   {16, 0x24},  {17, 0x25},  {18, 0x26},  {19, 0x27},  // 6 to 0
    {20, 0x2D},   {21, 0x2E},  {22, 0x2A},  {23, 0x2B},               // - = Backspace Tab
    {24, 0x14},   {25, 0x1A},  {26, 0x08},  {27, 0x15},  {28, 0x17},  // Q W E R T
    {29, 0x1C},   {30, 0x18},  {31, 0x0C},  {32, 0x12},  {33, 0x13},  // Y U I O P
    {34, 0x2F},   {35, 0x30},  {36, 0x28},  {37, 0xE0},               // [ ] Enter, left Ctrl
    {38, 0x04},   {39, 0x16},  {40, 0x07},  {41, 0x09},  {42, 0x0A},  // A S D F G
    {43, 0x0B},   {44, 0x0D},  {45, 0x0E},  {46, 0x0F},               // H J K L
    {47, 0x33},   {48, 0x34},  {49, 0x35},  {50, 0xE1},  {51, 0x31},  // ; ' ` left Shift, backslash
    {52, 0x1D},   {53, 0x1B},  {54, 0x06},  {55, 0x19},  {56, 0x05},  // Z X C V B
    {57, 0x11},   {58, 0x10},  {59, 0x36},  {60, 0x37},  {61, 0x38},  // N M , . /
    {62, 0xE5},   {63, 0x55},  {64, 0xE2},  {65, 0x2C},  {66, 0x39},  // right Shift, KP *, left Alt, Space, Caps
    {67, 0x3A},   {68, 0x3B},  {69, 0x3C},  {70, 0x3D},  {71, 0x3E},  // F1 to F5
    {72, 0x3F},   {73, 0x40},  {74, 0x41},  {75, 0x42},  {76, 0x43},  // F6 to F10
    {77, 0x53},   {78, 0x47},                                         // Num Lock, Scroll Lock
    {79, 0x5F},   {80, 0x60},  {81, 0x61},  {82, 0x56},               // KP 7 8 9 -
    {83, 0x5C},   {84, 0x5D},  {85, 0x5E},  {86, 0x57},               // KP 4 5 6 +
    {87, 0x59},   {88, 0x5A},  {89, 0x5B},  {90, 0x62},  {91, 0x63},  // KP 1 2 3 0 .
    {94, 0x64},                                                       // the key left of Z (LSGT)
    {95, 0x44},   {96, 0x45},                                         // F11, F12
    {97, 0x87},                                                       // Ro (AB11)
    {100, 0x8A},  {101, 0x88}, {102, 0x8B},                           // Henkan, Katakana/Hiragana, Muhenkan
    {104, 0x58},  {105, 0xE4}, {106, 0x54}, {107, 0x46}, {108, 0xE6}, // KP Enter, right Ctrl, KP /, Print, right Alt
    {110, 0x4A},  {111, 0x52}, {112, 0x4B}, {113, 0x50}, {114, 0x4F}, // Home Up PgUp Left Right
    {115, 0x4D},  {116, 0x51}, {117, 0x4E}, {118, 0x49}, {119, 0x4C}, // End Down PgDn Insert Delete
    {132, 0x89},                                                      // Yen (AE13)
    {133, 0xE3},  {134, 0xE7}, {135, 0x65},                           // left and right Super, Menu
    {191, 0x68},  {192, 0x69}, {193, 0x6A}, {194, 0x6B}, {195, 0x6C}, // F13 to F17
    {196, 0x6D},  {197, 0x6E}, {198, 0x6F}, {199, 0x70}, {200, 0x71}, // F18 to F22
    {201, 0x72},  {202, 0x73},                                        // F23, F24
};
inline constexpr unsigned kPauseKeycode = 127;

inline std::optional<std::uint16_t> keyboard_usage(unsigned keycode) {
    for (const auto& key : kKeyboardUsages) {
        if (key.keycode == keycode) return key.usage;
    }
    return std::nullopt;
}

}  // namespace corvane::client::testing
