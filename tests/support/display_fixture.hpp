#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "support/child_process.hpp"
#include "support/scoped_environment.hpp"
#include "support/xvfb.hpp"

namespace corvane::test {

// A test of the machine's displays: an X server of its own (3840x1080, monitors carved out of
// it) named by DISPLAY, and a system root of its own for the Linux layer's display settings file.
// Skips the test when Xvfb cannot start.
class DisplayFixture : public ::testing::Test {
protected:
    void SetUp() override;

    void carve(std::string_view name, std::string_view geometry);
    void remove(std::string_view name);
    // LEFT 1280x720 at 0,0 (on the screen's output), MID 1280x720 at 1280,0, RIGHT 1280x1080 at
    // 2560,0.
    void carve_three();

    std::filesystem::path settings_path() const;
    void write_settings(std::string_view text) const;
    std::string read_settings() const;

    TempFolder root_;
    ScopedEnvironment environment_;
    std::unique_ptr<Xvfb> server_;
};

}  // namespace corvane::test
