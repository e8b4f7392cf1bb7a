#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

#include <sys/wait.h>
#include <unistd.h>

#include "corvane/platform/early_end_guard.hpp"
#include "support/child_process.hpp"
#include "support/eventually.hpp"

namespace corvane::platform {
namespace {

namespace fs = std::filesystem;

// Each guard's work leaves a file; the process that holds them is a fork of the test, killed.
TEST(EarlyEndGuard, DoesItsWorkOnlyWhenItsProcessEndsWithoutLettingItGo) {
    test::TempFolder temp;
    const auto let_go = temp.path() / "let go";
    const auto killed = temp.path() / "killed";
    const auto leave = [](fs::path marker) {
        return [marker] { std::ofstream(marker) << "done"; };
    };
    const pid_t child = ::fork();
    if (child == 0) {
        { auto first = EarlyEndGuard::start(leave(let_go)); }
        auto second = EarlyEndGuard::start(leave(killed));
        ::raise(SIGKILL);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_TRUE(test::eventually([&] { return fs::exists(killed); }, std::chrono::seconds(10)));
    // The first was let go before the second was even made: it never does its work.
    EXPECT_FALSE(fs::exists(let_go));
}

}  // namespace
}  // namespace corvane::platform
