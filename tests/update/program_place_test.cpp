/*
 * Checks how a program's path is sorted into installed, elsewhere or other name, and which
 * moved-aside copies are then deleted beside it. The sorting needs no files, so its paths are made
 * up. The clean-up runs on a temporary folder filled with near-miss names, and deletes only beside
 * a program that has the expected name and is not the installed one.
 */
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "corvane/update/program_place.hpp"
#include "support/child_process.hpp"

namespace corvane::update {
namespace {

namespace fs = std::filesystem;

TEST(ProgramPlace, ThePlaceOfAProgramFile) {
    const fs::path install = "/opt/Corvane";
    struct Case {
        const char* shows;
        fs::path program;
        std::optional<fs::path> install_folder;
        ProgramPlace place;
    };
    // The name is judged first: a wrong or absent file name gives OtherName whatever the folder.
    // With the right name, only the install folder itself counts, not one below it, and letter
    // case is ignored.
    const Case cases[] = {
        {"the installed program", "/opt/Corvane/corvane", install, ProgramPlace::Installed},
        {"folders and name in other letter case", "/OPT/corvane/CORVANE", install, ProgramPlace::Installed},
        {"the program's name in another folder", "/home/u/bin/corvane", install, ProgramPlace::Elsewhere},
        {"in a folder below the install folder", "/opt/Corvane/old/corvane", install, ProgramPlace::Elsewhere},
        {"no install folder known", "/opt/Corvane/corvane", std::nullopt, ProgramPlace::Elsewhere},
        {"a path without a folder", "corvane", install, ProgramPlace::Elsewhere},
        {"another name in the install folder", "/opt/Corvane/corvane-host", install, ProgramPlace::OtherName},
        {"a copy under another name", "/home/u/corvane-test", std::nullopt, ProgramPlace::OtherName},
        {"no file name", "/opt/Corvane/", install, ProgramPlace::OtherName},
    };
    for (const auto& c : cases) EXPECT_EQ(installed_program_state(c.program, c.install_folder), c.place) << c.shows;
}

std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

// Every name in the folder, the program's among them, as files; "corvane.old.dir" a folder.
void fill(const fs::path& folder) {
    // The near misses differ in one respect each, such as a capital letter or "older" without the
    // dot.
    for (const char* name : {"corvane", "corvane.old", "corvane.old.1700000000", "corvane.old.exe", "Corvane.old.1",
                             "corvane.older", "corvane.new", "notes.txt"}) {
        std::ofstream(folder / name) << name;
    }
    fs::create_directory(folder / "corvane.old.dir");
}

TEST(ProgramPlace, LeftoversBesideAProgramElsewhereGo) {
    test::TempFolder temp;
    fill(temp.path());
    remove_old_programs(temp.path() / "corvane", temp.path() / "installed");
    // Three files go: "corvane.old", "corvane.old.1700000000" and "corvane.old.exe". The match
    // respects letter case, unlike the sorting of places, and a folder with a matching name stays.
    EXPECT_EQ(names_in(temp.path()),
              (std::set<std::string>{"corvane", "Corvane.old.1", "corvane.older", "corvane.new", "notes.txt", "corvane.old.dir"}));
}

TEST(ProgramPlace, TheInstalledProgramAndOtherNamesKeepTheirs) {
    test::TempFolder temp;
    fill(temp.path());
    const auto all = names_in(temp.path());
    remove_old_programs(temp.path() / "corvane", temp.path());
    EXPECT_EQ(names_in(temp.path()), all) << "the service keeps its moved-aside program for roll-back";
    remove_old_programs(temp.path() / "corvane-dev", std::nullopt);
    EXPECT_EQ(names_in(temp.path()), all) << "a copy under another name is left alone";
    // There is nothing to compare here: the call must simply return when the folder does not
    // exist, as gtest counts an escaping exception as a failure.
    remove_old_programs(temp.path() / "missing" / "corvane", std::nullopt);
}

}  // namespace
}  // namespace corvane::update
