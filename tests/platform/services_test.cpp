/*
 * Checks when the service manager can be opened, by building up a temporary system root folder by
 * folder and reading the error at each stage.
 */
#include <gtest/gtest.h>

#include "corvane/platform/services.hpp"
#include "support/child_process.hpp"
#include "support/scoped_environment.hpp"

namespace corvane::platform {
namespace {

TEST(ServicesManager, IsReachedWhereTheUnitFolderIsWritable) {
    test::TempFolder root;
    test::ScopedEnvironment environment;
    environment.set("CORVANE_SYSTEM_ROOT", root.path().string());
    // No unit folder and no systemd: nothing to reach, said as it is.
    const auto no_systemd = open_service_manager();
    ASSERT_FALSE(no_systemd);
    EXPECT_EQ(no_systemd.error().message(), "systemd is not running here");

    // With this folder there, the error changes from systemd not running to a manager that can't
    // be reached, with the missing unit folder as its cause.
    std::filesystem::create_directories(root.path() / "run/systemd/system");
    const auto missing = open_service_manager();
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "could not reach the system's service manager");
    EXPECT_EQ(missing.error().causes(), std::vector<std::string>{"No such file or directory (os error 2)"});

    // The unit folder was the last thing lacking.
    std::filesystem::create_directories(root.path() / "etc/systemd/system");
    EXPECT_TRUE(open_service_manager());
}

}  // namespace
}  // namespace corvane::platform
