// Text a client asks the host to type: any bytes give key records in press and release pairs,
// valid UTF-8 gives exactly its characters back (as UTF-16 units), and no unit is a lone
// surrogate.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include "corvane/base/utf8.hpp"
#include "desktop/text_injection.hpp"

using corvane::platform::KeyboardInput;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto records = corvane::host::text_inputs(text);
    // Must come before the loop, which reads records[i + 1] without a bounds check.
    if (records.size() % 2 != 0) __builtin_trap();
    std::u16string units;
    for (std::size_t i = 0; i < records.size(); i += 2) {
        const auto& press = std::get<KeyboardInput>(records[i]);
        const auto& release = std::get<KeyboardInput>(records[i + 1]);
        if (press.scan_code != release.scan_code || release.flags != (press.flags | KeyboardInput::kKeyUp)) __builtin_trap();
        if (press.flags & KeyboardInput::kUnicode) {
            units.push_back(static_cast<char16_t>(press.scan_code));
        } else {
            // Any scan code but 0x0F counts as a newline, so for valid text a wrong key shows up
            // in the comparison with expected.
            units.push_back(press.scan_code == 0x0F ? u'\t' : u'\n');
        }
    }
    for (std::size_t i = 0; i < units.size(); ++i) {
        const bool high = units[i] >= 0xD800 && units[i] <= 0xDBFF;
        const bool low = units[i] >= 0xDC00 && units[i] <= 0xDFFF;
        // A high surrogate skips its partner below, so a low one met here has no high one before
        // it.
        if (low) __builtin_trap();
        if (high && (i + 1 == units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF)) __builtin_trap();
        if (high) ++i;
    }
    // The decoder below has no checks of its own: valid UTF-8 is what keeps text[i + k] in range.
    // Other text is held only to the pair and surrogate rules above.
    if (corvane::is_valid_utf8(text)) {
        std::u16string expected;
        for (std::size_t i = 0; i < text.size();) {
            const auto lead = static_cast<unsigned char>(text[i]);
            const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
            // The shift leaves the lead byte's payload bits: E2 82 AC has length 3 and mask 0x0F,
            // and builds up to 0x20AC.
            char32_t point = length == 1 ? lead : lead & (0x7F >> length);
            for (std::size_t k = 1; k < length; ++k) point = (point << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
            i += length;
            // Carriage returns are expected to type nothing, so "\r\n" gives one newline. The
            // index has already moved on, or this would loop forever.
            if (point == U'\r') continue;
            if (point > 0xFFFF) {
                // For 0x1F600 the offset is 0xF600, which gives the pair D83D DE00.
                expected.push_back(static_cast<char16_t>(0xD800 + ((point - 0x10000) >> 10)));
                expected.push_back(static_cast<char16_t>(0xDC00 + ((point - 0x10000) & 0x3FF)));
            } else {
                expected.push_back(static_cast<char16_t>(point));
            }
        }
        if (units != expected) __builtin_trap();
    }
    return 0;
}
