#include "data/unicode_text.hpp"

#include <vector>

#include <unicode/ustring.h>
#include <unicode/utf8.h>

namespace corvane::client {

namespace {

// The scalar value at `pos`, advancing it; a malformed sequence gives a negative value and
// skips its bytes as ICU's decoder does.
UChar32 next_scalar(std::string_view text, std::size_t& pos) {
    UChar32 c;
    int32_t at = static_cast<int32_t>(pos);
    U8_NEXT(text.data(), at, static_cast<int32_t>(text.size()), c);
    pos = static_cast<std::size_t>(at);
    return c;
}

}  // namespace

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
           c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
    std::size_t start = text.size();
    std::size_t end = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t at = pos;
        const UChar32 c = next_scalar(text, pos);
        if (c >= 0 && is_white_space(static_cast<char32_t>(c))) continue;
        if (start == text.size()) start = at;
        end = pos;
    }
    return start < end ? text.substr(start, end - start) : std::string_view{};
}

std::string without_white_space(std::string_view text) {
    // A malformed sequence becomes U+FFFD: kept as raw bytes, taking the white space beside it
    // out could join those bytes into a new sequence, even white space ("\xc2\x0c\xa0" would
    // leave a no-break space), and the text would change again when read a second time.
    std::string kept;
    kept.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t at = pos;
        const UChar32 c = next_scalar(text, pos);
        if (c < 0) {
            kept.append("\xef\xbf\xbd");
            continue;
        }
        if (is_white_space(static_cast<char32_t>(c))) continue;
        kept.append(text.substr(at, pos - at));
    }
    return kept;
}

std::string lower_case(std::string_view text) {
    if (text.empty()) return {};
    UErrorCode status = U_ZERO_ERROR;
    // U+FFFD in place of malformed bytes, so that no text is refused.
    std::vector<UChar> wide(text.size() + 1);
    int32_t wide_length = 0;
    u_strFromUTF8WithSub(wide.data(), static_cast<int32_t>(wide.size()), &wide_length, text.data(),
                         static_cast<int32_t>(text.size()), 0xfffd, nullptr, &status);
    if (U_FAILURE(status)) return std::string(text);

    // Lower-casing may lengthen a text (U+0130 becomes two code units); ICU says how much.
    std::vector<UChar> lowered(static_cast<std::size_t>(wide_length) + 8);
    int32_t lowered_length = u_strToLower(lowered.data(), static_cast<int32_t>(lowered.size()), wide.data(),
                                          wide_length, "", &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        status = U_ZERO_ERROR;
        lowered.resize(static_cast<std::size_t>(lowered_length));
        lowered_length = u_strToLower(lowered.data(), lowered_length, wide.data(), wide_length, "", &status);
    }
    if (U_FAILURE(status)) return std::string(text);

    std::string out(static_cast<std::size_t>(lowered_length) * 3, '\0');
    int32_t out_length = 0;
    u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &out_length, lowered.data(), lowered_length, &status);
    if (U_FAILURE(status)) return std::string(text);
    out.resize(static_cast<std::size_t>(out_length));
    return out;
}

}  // namespace corvane::client
