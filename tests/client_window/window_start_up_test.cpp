// The window's start-up as the program runs it, before any window opens: its logging, its client
// folder and identity, and the errors that end it.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "support/child_process.hpp"

namespace corvane::client {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kDebugLine = "update check: this build has no update source, so no update check runs";

class WindowStartUp : public ::testing::Test {
protected:
    // The program with these words and environment variables besides the test's folders; no
    // display, so a start-up that gets that far fails to open its window.
    test::ChildResult run(std::vector<std::string> words, std::map<std::string, std::string> extra = {}) const {
        std::map<std::string, std::string> environment{
            {"PATH", "/usr/bin:/bin"},
            {"HOME", (temp_.path() / "home").string()},
            {"APPDATA", (temp_.path() / "appdata").string()},
            {"LOCALAPPDATA", (temp_.path() / "local").string()},
            {"CORVANE_SYSTEM_ROOT", (temp_.path() / "root").string()},
        };
        environment.merge(extra);
        return test::run_child(test::corvane_program(), words, environment);
    }

    fs::path folder() const { return temp_.path() / "client"; }

    test::TempFolder temp_;
};

TEST_F(WindowStartUp, ABadOptionEndsStartUpAfterTheFolderAndIdentityAreSettled) {
    for (const std::vector<std::string>& words : {std::vector<std::string>{"--scale", "big"},
                                                 std::vector<std::string>{"connect", "--scale", "big"}}) {
        std::vector<std::string> all = words;
        all.insert(all.end(), {"--state", folder().string()});
        const auto ran = run(all, {{"NO_COLOR", "1"}});
        EXPECT_EQ(ran.exit_code, 1) << ran.output();
        EXPECT_EQ(ran.err, "Error: --scale is fit, fill or native, not big\n");
        EXPECT_TRUE(fs::exists(folder() / "identity.bin"));
    }
}

TEST_F(WindowStartUp, AStateWordWithoutAFolderLeavesTheUsersClientFolder) {
    const auto ran = run({"--scale", "big", "--state"}, {{"NO_COLOR", "1"}});
    EXPECT_EQ(ran.exit_code, 1) << ran.output();
    EXPECT_TRUE(fs::exists(temp_.path() / "appdata" / "Corvane" / "client" / "identity.bin")) << ran.output();
}

TEST_F(WindowStartUp, WithoutADisplayTheWindowSaysWhyItCannotOpen) {
    const auto ran = run({"--state", folder().string()}, {{"NO_COLOR", "1"}});
    EXPECT_EQ(ran.exit_code, 1) << ran.output();
    EXPECT_TRUE(ran.err.starts_with("Error: the window could not open: ")) << ran.output();
}

TEST_F(WindowStartUp, LoggingTakesItsColoursAndFilterFromTheEnvironment) {
    struct Case {
        std::map<std::string, std::string> environment;
        bool coloured;
        bool debug;
    };
    const Case cases[] = {
        {{{"CORVANE_LOG", "corvane_client=debug"}}, true, true},
        {{{"CORVANE_LOG", "corvane_client=debug"}, {"NO_COLOR", ""}}, true, true},
        {{{"CORVANE_LOG", "corvane_client=debug"}, {"NO_COLOR", "1"}}, false, true},
        // One bad directive drops the whole variable for the window's own directives.
        {{{"CORVANE_LOG", "corvane_client=debug,corvane=loud"}, {"NO_COLOR", "1"}}, false, false},
    };
    for (const Case& c : cases) {
        const auto ran = run({"--state", folder().string()}, c.environment);
        const std::string context = ran.output();
        EXPECT_EQ(ran.err.find(kDebugLine) != std::string::npos, c.debug) << context;
        EXPECT_EQ(ran.err.find("\x1b[") != std::string::npos, c.coloured) << context;
    }
}

}  // namespace
}  // namespace corvane::client
