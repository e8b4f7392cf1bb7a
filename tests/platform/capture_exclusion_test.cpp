/*
 * Checks a table of build strings against build_allows_capture_exclusion, with the edge between
 * 19040, refused, and 19041, allowed.
 */
#include <gtest/gtest.h>

#include "corvane/platform/capture_exclusion.hpp"

namespace corvane::platform {
namespace {

TEST(CaptureExclusion, FromWindows10Version2004On) {
    // The explicit length 13 keeps the NUL and the text after it in the view; 4294967296 is 2^32,
    // one past the largest 32-bit unsigned value.
    const std::pair<std::string_view, bool> cases[] = {
        {"19041", true},
        {"22631", true},
        {"+19041", true},
        {std::string_view("19041\0garbage", 13), true},
        {"19040", false},
        {"18363", false},
        {"", false},
        {"+", false},
        {"-19041", false},
        {" 19041", false},
        {"19041.1", false},
        {"4294967296", false},
    };
    for (const auto& [text, allowed] : cases) EXPECT_EQ(build_allows_capture_exclusion(text), allowed) << text;
}

}  // namespace
}  // namespace corvane::platform
