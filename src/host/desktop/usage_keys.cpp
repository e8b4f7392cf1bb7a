#include "desktop/usage_keys.hpp"

#include <algorithm>
#include <array>

#include "corvane/protocol/input_bodies.hpp"

namespace corvane::host {
namespace {

constexpr KeyRecord plain(std::uint16_t code) { return {code, 0}; }
constexpr KeyRecord extended(std::uint16_t code) { return {code, 1}; }

constexpr KeyRecord kLeftCtrl = plain(0x1D);
constexpr KeyRecord kLeftShift = plain(0x2A);
constexpr KeyRecord kLeftAlt = plain(0x38);
constexpr KeyRecord kLeftWin = extended(0x5B);
constexpr KeyRecord kRightCtrl = extended(0x1D);
constexpr KeyRecord kRightWin = extended(0x5C);

// Usages 4 to 29, A to Z.
constexpr std::array<std::uint16_t, 26> kLetters{0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22, 0x23, 0x17,
                                                 0x24, 0x25, 0x26, 0x32, 0x31, 0x18, 0x19, 0x10, 0x13,
                                                 0x1F, 0x14, 0x16, 0x2F, 0x11, 0x2D, 0x15, 0x2C};
// Usages 40 to 57: Enter, Escape, Backspace, Tab, Space, - = [ ] \, non-US #, ; ' ` , . /, Caps Lock.
constexpr std::array<std::uint16_t, 18> kPunctuation{0x1C, 0x01, 0x0E, 0x0F, 0x39, 0x0C, 0x0D, 0x1A, 0x1B,
                                                     0x2B, 0x2B, 0x27, 0x28, 0x29, 0x33, 0x34, 0x35, 0x3A};
// Usages 73 to 82: Insert, Home, Page Up, Delete, End, Page Down, Right, Left, Down, Up.
constexpr std::array<std::uint16_t, 10> kNavigation{0x52, 0x47, 0x49, 0x53, 0x4F, 0x51, 0x4D, 0x4B, 0x50, 0x48};
// Usages 83 to 88: Num Lock, keypad / * - + Enter.
constexpr std::array kKeypadOperators{plain(0x45), extended(0x35), plain(0x37), plain(0x4A), plain(0x4E), extended(0x1C)};
// Usages 89 to 99: keypad 1 to 9, 0, point.
constexpr std::array<std::uint16_t, 11> kKeypadDigits{0x4F, 0x50, 0x51, 0x4B, 0x4C, 0x4D, 0x47, 0x48, 0x49, 0x52, 0x53};
// Usages 135 to 139, the Japanese keys: Ro, Katakana/Hiragana, Yen, Henkan, Muhenkan. A client's
// keyboard sends them as it sends every key it has, so a Japanese host types them where they are.
constexpr std::array<std::uint16_t, 5> kInternational{0x73, 0x70, 0x7D, 0x79, 0x7B};
// Usages 224 to 231: left Ctrl, Shift, Alt, GUI, right Ctrl, Shift, Alt, GUI.
constexpr std::array kModifiers{kLeftCtrl, kLeftShift, kLeftAlt, kLeftWin, kRightCtrl, plain(0x36), extended(0x38), kRightWin};

}  // namespace

std::optional<KeyRecord> key_for_usage(std::int64_t usage, bool swap_ctrl_win) {
    if (swap_ctrl_win) {
        switch (usage) {
            case 224: return kLeftWin;
            case 227: return kLeftCtrl;
            case 228: return kRightWin;
            case 231: return kRightCtrl;
            default: break;
        }
    }
    const auto at = [usage](std::int64_t first) { return static_cast<std::size_t>(usage - first); };
    if (usage >= 4 && usage <= 29) return plain(kLetters[at(4)]);
    if (usage >= 30 && usage <= 39) return plain(static_cast<std::uint16_t>(usage - 28));
    if (usage >= 40 && usage <= 57) return plain(kPunctuation[at(40)]);
    if (usage >= 58 && usage <= 67) return plain(static_cast<std::uint16_t>(usage + 1));
    if (usage == 68) return plain(0x57);
    if (usage == 69) return plain(0x58);
    if (usage == 70) return extended(0x37);
    if (usage == 71) return plain(0x46);
    if (usage >= 73 && usage <= 82) return extended(kNavigation[at(73)]);
    if (usage >= 83 && usage <= 88) return kKeypadOperators[at(83)];
    if (usage >= 89 && usage <= 99) return plain(kKeypadDigits[at(89)]);
    if (usage == 100) return plain(0x56);
    if (usage == 101) return extended(0x5D);
    if (usage >= 104 && usage <= 114) return plain(static_cast<std::uint16_t>(usage - 104 + 0x64));
    if (usage == 115) return plain(0x76);
    if (usage >= 135 && usage <= 139) return plain(kInternational[at(135)]);
    if (usage >= 224 && usage <= 231) return kModifiers[at(224)];
    return std::nullopt;
}

std::vector<KeyRecord> modifier_keys(bool swap_ctrl_win, std::uint32_t modifiers) {
    std::vector<KeyRecord> keys;
    if (modifiers & protocol::kModifierShift) keys.push_back(kLeftShift);
    if (modifiers & protocol::kModifierAlt) keys.push_back(kLeftAlt);
    if (modifiers & protocol::kModifierControl) keys.push_back(swap_ctrl_win ? kLeftWin : kLeftCtrl);
    if (modifiers & protocol::kModifierGui) keys.push_back(swap_ctrl_win ? kLeftCtrl : kLeftWin);
    return keys;
}

bool modifier_class_held(const HeldKeys& held, bool swap_ctrl_win, std::uint32_t modifiers, const KeyRecord& query) {
    const auto wanted = modifier_class(query);
    if (!wanted) return false;
    const auto same = [&](const KeyRecord& key) { return modifier_class(key) == wanted; };
    return std::ranges::any_of(held, same) || std::ranges::any_of(modifier_keys(swap_ctrl_win, modifiers), same);
}

}  // namespace corvane::host
