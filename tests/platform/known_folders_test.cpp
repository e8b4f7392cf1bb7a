/*
 * Checks which folder each lookup gives for a stated set of environment variables. The two folder
 * tests first unset what the lookups read and then set only what a case names, so the machine's
 * own environment cannot decide a result. The cases expect a Windows variable to win, then an XDG
 * one, then a place under HOME, while the system-wide places move below CORVANE_SYSTEM_ROOT. The
 * later tests follow that root to the tool folder and the service unit, and pin how empty or badly
 * encoded values are read.
 */
#include <fstream>

#include <gtest/gtest.h>

#include "corvane/platform/environment.hpp"
#include "corvane/platform/known_folders.hpp"
#include "corvane/platform/services.hpp"
#include "corvane/platform/system_tools.hpp"
#include "support/child_process.hpp"
#include "support/scoped_environment.hpp"

namespace corvane::platform {
namespace {

using std::filesystem::path;

// Every variable the folders read, unset, so each case states all it relies on.
void clear_folder_variables(test::ScopedEnvironment& env) {
    // A variable that the lookups start to read belongs in this list too, or a value from the
    // machine could leak into the cases.
    for (const char* name : {"APPDATA", "LOCALAPPDATA", "ProgramData", "ProgramFiles", "XDG_CONFIG_HOME",
                             "XDG_DATA_HOME", "HOME", "CORVANE_SYSTEM_ROOT"}) {
        env.unset(name);
    }
}

TEST(KnownFolders, HonourTheWindowsVariablesThenTheLinuxPlaces) {
    struct Case {
        const char* what;
        std::map<std::string, std::string> variables;
        KnownFolder folder;
        // No value means the lookup has to fail.
        std::optional<path> expected;
    };
    // Unusable values are not all treated alike. A relative XDG_CONFIG_HOME of "rel" is passed
    // over and HOME gives /h/.config, but a relative system root of "r" fails the lookup and does
    // not fall back to /opt.
    const Case cases[] = {
        {"APPDATA wins", {{"APPDATA", "/w/roaming"}, {"XDG_CONFIG_HOME", "/x"}, {"HOME", "/h"}},
         KnownFolder::RoamingAppData, path("/w/roaming")},
        {"XDG config", {{"XDG_CONFIG_HOME", "/x/config"}, {"HOME", "/h"}}, KnownFolder::RoamingAppData,
         path("/x/config")},
        {"relative XDG is ignored", {{"XDG_CONFIG_HOME", "rel"}, {"HOME", "/h"}}, KnownFolder::RoamingAppData,
         path("/h/.config")},
        {"empty APPDATA counts as unset", {{"APPDATA", ""}, {"HOME", "/h"}}, KnownFolder::RoamingAppData,
         path("/h/.config")},
        {"nothing at all", {}, KnownFolder::RoamingAppData, std::nullopt},
        {"LOCALAPPDATA wins", {{"LOCALAPPDATA", "/w/local"}, {"HOME", "/h"}}, KnownFolder::LocalAppData,
         path("/w/local")},
        {"XDG data", {{"XDG_DATA_HOME", "/x/data"}}, KnownFolder::LocalAppData, path("/x/data")},
        {"home data", {{"HOME", "/h"}}, KnownFolder::LocalAppData, path("/h/.local/share")},
        {"ProgramFiles wins", {{"ProgramFiles", "/w/pf"}, {"CORVANE_SYSTEM_ROOT", "/r"}},
         KnownFolder::ProgramFiles, path("/w/pf")},
        {"programs under the system root", {{"CORVANE_SYSTEM_ROOT", "/r"}}, KnownFolder::ProgramFiles,
         path("/r/opt")},
        {"programs on the real system", {}, KnownFolder::ProgramFiles, path("/opt")},
        {"data of all users under the root", {{"CORVANE_SYSTEM_ROOT", "/r"}}, KnownFolder::ProgramData,
         path("/r/var/lib")},
        {"ProgramData wins", {{"ProgramData", "/w/pd"}}, KnownFolder::ProgramData, path("/w/pd")},
        {"a relative system root is refused", {{"CORVANE_SYSTEM_ROOT", "r"}}, KnownFolder::ProgramFiles,
         std::nullopt},
    };
    for (const auto& c : cases) {
        test::ScopedEnvironment env;
        // Clearing has to come before setting, or it would wipe the case's own variables.
        clear_folder_variables(env);
        for (const auto& [name, value] : c.variables) env.set(name, value);
        const auto folder = known_folder(c.folder);
        if (c.expected) {
            // The assertion guards the dereference below; when it fails, the remaining cases do
            // not run.
            ASSERT_TRUE(folder) << c.what << ": " << folder.error().chain_text();
            EXPECT_EQ(*folder, *c.expected) << c.what;
        } else {
            EXPECT_FALSE(folder) << c.what;
        }
    }
}

TEST(KnownFolders, StartMenuPrograms) {
    test::ScopedEnvironment env;
    clear_folder_variables(env);
    env.set("CORVANE_SYSTEM_ROOT", "/r");
    EXPECT_EQ(start_menu_programs(true), path("/r/usr/share/applications"));
    // HOME is still unset here, so the user's own menu has no place, although the system root is
    // enough for the one all users share.
    EXPECT_EQ(start_menu_programs(false), std::nullopt);
    env.set("HOME", "/h");
    EXPECT_EQ(start_menu_programs(false), path("/h/.local/share/applications"));
    // The root and HOME stay set, so these results show the Windows variables winning over them.
    env.set("ProgramData", "/w/pd");
    env.set("APPDATA", "/w/ad");
    EXPECT_EQ(start_menu_programs(true), path("/w/pd/Microsoft/Windows/Start Menu/Programs"));
    EXPECT_EQ(start_menu_programs(false), path("/w/ad/Microsoft/Windows/Start Menu/Programs"));
}

TEST(KnownFoldersSystemRoot, MovesTheToolFolderAndTheServiceUnit) {
    test::TempFolder root;
    test::ScopedEnvironment env;
    env.set("CORVANE_SYSTEM_ROOT", root.path().string());
    EXPECT_EQ(system_tool_folder(), root.path() / "usr/bin");
    EXPECT_EQ(executable_file_name("systemctl"), "systemctl");

    // The same call turns true below once the unit file exists, with no service manager involved.
    EXPECT_FALSE(service_installed());
    const auto unit = service_unit_path().value();
    EXPECT_EQ(unit, root.path() / "etc/systemd/system/CorvaneHost.service");
    std::filesystem::create_directories(unit.parent_path());
    std::ofstream(unit) << "[Service]\n";
    EXPECT_TRUE(service_installed());

    env.set("CORVANE_SYSTEM_ROOT", "relative");
    // The unit file written above is still there, but a relative root must not lead to it.
    EXPECT_FALSE(service_installed());
    // With an unusable root the tool folder is an absolute path where nothing exists, so no tool
    // can be picked up relative to the working directory.
    EXPECT_FALSE(system_tool_folder().is_relative());
    EXPECT_FALSE(std::filesystem::exists(system_tool_folder()));
}

TEST(KnownFoldersEnvironment, TextThatIsNotUtf8CountsAsUnset) {
    test::ScopedEnvironment env;
    // The byte E9 opens a multi-byte sequence in UTF-8 and nothing follows it, so the text is
    // invalid. As a path the same bytes are kept, since Linux file names need not be UTF-8.
    env.set("CORVANE_TEST_VALUE", "caf\xe9");
    EXPECT_EQ(environment_text("CORVANE_TEST_VALUE"), std::nullopt);
    EXPECT_EQ(environment_path("CORVANE_TEST_VALUE"), path("caf\xe9"));
    // An empty value splits the two readers the other way: it is valid text, but no path.
    env.set("CORVANE_TEST_VALUE", "");
    EXPECT_EQ(environment_text("CORVANE_TEST_VALUE"), "");
    EXPECT_EQ(environment_path("CORVANE_TEST_VALUE"), std::nullopt);
    env.unset("CORVANE_TEST_VALUE");
    EXPECT_EQ(environment_text("CORVANE_TEST_VALUE"), std::nullopt);
}

}  // namespace
}  // namespace corvane::platform
