// Ending the program's other copies: real processes, started here under the program's names (a
// copy of sleep), some for this test's system root and some for another.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "corvane/platform/program_copies.hpp"
#include "support/child_process.hpp"
#include "support/scoped_environment.hpp"

namespace corvane::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ProgramCopiesTest : public ::testing::Test {
protected:
    // A copy of sleep under the name, in a folder of its own, running for the root (none: no
    // CORVANE_SYSTEM_ROOT at all); it has begun to run that file when this returns.
    test::BackgroundChild& start(const std::string& name, const std::optional<std::string>& root) {
        const auto folder = temp_.path() / std::to_string(children_.size());
        fs::create_directories(folder);
        const auto program = folder / name;
        fs::copy_file(test::find_program("sleep"), program);
        std::map<std::string, std::string> environment{{"PATH", "/usr/bin:/bin"}};
        if (root) environment["CORVANE_SYSTEM_ROOT"] = *root;
        auto& child = *children_.emplace_back(std::make_unique<test::BackgroundChild>(program, std::vector<std::string>{"60"}, environment));
        const auto exe = fs::path("/proc") / std::to_string(child.pid()) / "exe";
        for (int tries = 0; tries < 1000; ++tries) {
            std::error_code code;
            if (fs::read_symlink(exe, code) == program) break;
            std::this_thread::sleep_for(5ms);
        }
        return child;
    }

    fs::path root() const { return temp_.path() / "root"; }

    test::TempFolder temp_;
    std::vector<std::unique_ptr<test::BackgroundChild>> children_;
};

TEST_F(ProgramCopiesTest, OnlyTheCopiesOfThisMachineEndAndTheSparedOneStays) {
    test::ScopedEnvironment environment;
    environment.set("CORVANE_SYSTEM_ROOT", root().string());
    auto& copy = start("corvane", root().string());
    auto& earlier = start("corvane-host", root().string());
    auto& spared = start("corvane", root().string());
    auto& replaced = start("corvane", root().string());
    fs::remove(temp_.path() / "3" / "corvane");
    auto& other_root = start("corvane", (temp_.path() / "elsewhere").string());
    auto& no_root = start("corvane", std::nullopt);
    auto& other_name = start("corvane-signal", root().string());

    const std::vector<std::string> names{"corvane", "corvane-host"};
    end_program_copies(names, static_cast<ProcessId>(spared.pid()));

    EXPECT_EQ(copy.wait_for_exit(), -1) << "a copy of this machine";
    EXPECT_EQ(earlier.wait_for_exit(), -1) << "the earlier build's name";
    EXPECT_EQ(replaced.wait_for_exit(), -1) << "a copy whose file was replaced since";
    for (auto* survivor : {&spared, &other_root, &no_root, &other_name}) {
        EXPECT_EQ(survivor->wait_for_exit(200ms), std::nullopt) << survivor->pid();
    }
}

}  // namespace
}  // namespace corvane::platform
