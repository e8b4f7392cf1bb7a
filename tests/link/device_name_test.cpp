/*
 * Runs two tables of inputs against the functions that tidy and shorten device names.
 * clean_device_name is held to a limit of 32 characters and also strips and trims, while clip_name
 * is held to 64 bytes and must not split a UTF-8 character. A row gives the input and the exact
 * text expected, and its description is printed when they differ.
 */
#include <gtest/gtest.h>

#include "corvane/link/device_name.hpp"
#include "link/testing/test_bytes.hpp"

namespace corvane::link {
namespace {

TEST(DeviceName, Cleaning) {
    struct Case {
        const char* what;
        std::string name;
        std::string clean;
    };
    // Trimming has to follow the cut: 31 letters plus " c" are 33 characters, the cut to 32 leaves
    // a space at the end, and 31 letters remain. Invalid bytes are replaced one for one, so the
    // two-byte overlong form gives two U+FFFD and the three-byte surrogate three.
    const Case cases[] = {
        {"spaces, an override, a bell", "  \u202eOffice PC\a ", "Office PC"},
        {"40 letters keep 32", repeated("a", 40), repeated("a", 32)},
        {"the cut leaves a trailing space, trimmed", repeated("b", 31) + " c", repeated("b", 31)},
        {"only control characters", "\x01\x02\x1f\x7f", ""},
        {"empty", "", ""},
        {"C1 controls", "a\u0085b\u009fc", "abc"},
        {"every bidirectional mark", "x\u061c\u200e\u200f\u202a\u202b\u202c\u202d\u202e\u2066\u2067\u2068\u2069y", "xy"},
        {"white space beyond ASCII is trimmed", "\u3000\u00a0\u2003Desk\u2029\u205f", "Desk"},
        {"white space inside stays", "Living\u00a0room  PC", "Living\u00a0room  PC"},
        {"a line feed inside is removed, not kept as space", "Two\nLines", "TwoLines"},
        {"characters, not bytes, are counted", repeated("\u00e9", 40), repeated("\u00e9", 32)},
        {"four-byte characters count once", repeated("\U0001f600", 33), repeated("\U0001f600", 32)},
        {"zero-width space is no White_Space", "\u200bname\u200b", "\u200bname\u200b"},
        {"bytes that are not UTF-8 become U+FFFD", "a\xff" "b\xc3", "a\ufffdb\ufffd"},
        {"an overlong form is not UTF-8", "\xc0\xaf", "\ufffd\ufffd"},
        {"a surrogate is not UTF-8", "\xed\xa0\x80", "\ufffd\ufffd\ufffd"},
    };
    for (const auto& c : cases) EXPECT_EQ(clean_device_name(c.name), c.clean) << c.what;
}

TEST(DeviceName, Clipping) {
    struct Case {
        const char* what;
        std::string name;
        std::string clipped;
    };
    // 63 letters and a 2-byte character make 65 bytes, so the whole character goes and 63 bytes
    // remain.
    const Case cases[] = {
        {"63 letters and a 2-byte character", repeated("a", 63) + "\u00e9", repeated("a", 63)},
        {"64 letters", repeated("a", 64), repeated("a", 64)},
        {"65 letters", repeated("a", 65), repeated("a", 64)},
        {"empty", "", ""},
        {"a 3-byte character across byte 64", repeated("a", 62) + "\u20ac", repeated("a", 62)},
        {"a 3-byte character ending at byte 64", repeated("a", 61) + "\u20ac" + "z", repeated("a", 61) + "\u20ac"},
        {"a 4-byte character across byte 64", repeated("a", 61) + "\U0001f600", repeated("a", 61)},
        {"70 letters", repeated("x", 70), repeated("x", 64)},
    };
    for (const auto& c : cases) EXPECT_EQ(clip_name(c.name), c.clipped) << c.what;
}

}  // namespace
}  // namespace corvane::link
