#include <gtest/gtest.h>

#include "corvane/platform/capture_exclusion.hpp"
#include "corvane/platform/cover_windows.hpp"

namespace corvane::platform {
namespace {

// An X server puts every window it shows into the picture the host captures: this system says
// so, and makes no window it could not keep out of that picture.
TEST(CoverWindows, AnXServerOffersNoCoversAndSaysWhy) {
    const auto exclusion = capture_exclusion();
    EXPECT_FALSE(exclusion.supported);
    EXPECT_FALSE(capture_exclusion_supported());
    EXPECT_EQ(exclusion.why_not, "the X server puts every window it shows into the picture the host sends");

    const auto windows = system_cover_windows();
    const auto registered = windows->register_class();
    ASSERT_FALSE(registered);
    EXPECT_EQ(registered.error().message(), "an X server cannot leave a window out of the picture it shows");
    EXPECT_FALSE(windows->create_control_window());
    EXPECT_FALSE(windows->create_cover(0, 0, 1920, 1080));
    EXPECT_FALSE(windows->post_update(WindowId{1}, false));
}

}  // namespace
}  // namespace corvane::platform
