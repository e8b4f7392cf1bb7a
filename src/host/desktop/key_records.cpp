#include "desktop/key_records.hpp"

#include <algorithm>
#include <optional>

namespace corvane::host {

namespace {

enum class ModifierClass { Ctrl, Shift, Alt, Win };

// The modifier class of a key, held or about to be added. Scan codes 42 and 54 are Shift only
// without the extended flag (an extended 42 is the fake Shift some keys send around
// themselves); 91 and 92 are Win only with it.
std::optional<ModifierClass> modifier_class(const KeyRecord& key) {
    const bool extended = key.flags != 0;
    switch (key.scan_code) {
        case 29: return ModifierClass::Ctrl;
        case 56: return ModifierClass::Alt;
        case 42:
        case 54: return extended ? std::nullopt : std::optional(ModifierClass::Shift);
        case 91:
        case 92: return extended ? std::optional(ModifierClass::Win) : std::nullopt;
        default: return std::nullopt;
    }
}

}  // namespace

std::vector<KeyRecord> filter_modifier_keys(std::vector<KeyRecord> keys, const HeldKeys& held) {
    if (held.empty()) return keys;
    std::erase_if(keys, [&](const KeyRecord& key) {
        const auto wanted = modifier_class(key);
        return wanted && std::ranges::any_of(held, [&](const KeyRecord& down) { return modifier_class(down) == wanted; });
    });
    return keys;
}

std::vector<KeyboardInput> keyboard_inputs(const std::vector<KeyRecord>& keys) {
    std::vector<KeyboardInput> inputs;
    inputs.reserve(keys.size());
    for (const auto& key : keys) {
        inputs.push_back(KeyboardInput{.scan_code = key.scan_code,
                                       .flags = static_cast<std::uint32_t>(key.flags) | KeyboardInput::kScanCodeFlag});
    }
    return inputs;
}

}  // namespace corvane::host
