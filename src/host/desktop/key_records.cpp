/*
 * Sorts scan codes into modifier classes and builds the system's keyboard records from them.
 * Callers first drop the modifiers that are already held, then send the presses, their own event
 * and the releases in reverse. The functions keep no state: the held keys are passed in.
 */
#include "desktop/key_records.hpp"

#include <algorithm>
#include <ranges>

namespace corvane::host {

std::optional<ModifierClass> modifier_class(const KeyRecord& key) {
    switch (key.scan_code) {
        case 0x1D: return ModifierClass::Ctrl;
        case 0x38: return ModifierClass::Alt;
        case 0x2A:
        case 0x36: return key.extended() ? std::nullopt : std::optional(ModifierClass::Shift);
        case 0x5B:
        case 0x5C: return key.extended() ? std::optional(ModifierClass::Win) : std::nullopt;
        default: return std::nullopt;
    }
}

std::vector<KeyRecord> filter_modifier_keys(std::vector<KeyRecord> keys, const HeldKeys& held) {
    if (held.empty()) return keys;
    // A key without a class always stays. Without the test of `wanted`, two empty classes would
    // compare equal and any ordinary held key would remove it. With right Alt (38, extended) held,
    // Ctrl and Alt are cut down to Ctrl.
    std::erase_if(keys, [&](const KeyRecord& key) {
        const auto wanted = modifier_class(key);
        return wanted && std::ranges::any_of(held, [&](const KeyRecord& down) { return modifier_class(down) == wanted; });
    });
    return keys;
}

KeyboardInput key_input(const KeyRecord& key, bool down) {
    std::uint32_t flags = KeyboardInput::kScanCode;
    if (key.extended()) flags |= KeyboardInput::kExtendedKey;
    if (!down) flags |= KeyboardInput::kKeyUp;
    // The virtual key stays 0 because the scan-code flag makes the scan code name the key.
    return KeyboardInput{.virtual_key = 0, .scan_code = key.scan_code, .flags = flags};
}

std::vector<KeyboardInput> keyboard_inputs(const std::vector<KeyRecord>& keys) {
    std::vector<KeyboardInput> inputs;
    inputs.reserve(keys.size());
    for (const auto& key : keys) inputs.push_back(key_input(key, true));
    return inputs;
}

std::vector<KeyboardInput> keyboard_releases(const std::vector<KeyRecord>& keys) {
    std::vector<KeyboardInput> inputs;
    inputs.reserve(keys.size());
    for (const auto& key : std::views::reverse(keys)) inputs.push_back(key_input(key, false));
    return inputs;
}

}  // namespace corvane::host
