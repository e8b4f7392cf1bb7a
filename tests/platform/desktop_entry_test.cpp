// The desktop entries of the sign-in entry and the program shortcut, checked against golden text
// written from the Desktop Entry Specification and by desktop-file-validate, the freedesktop.org
// checker that desktops' packagers use.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "corvane/platform/program_shortcut.hpp"
#include "corvane/platform/sign_in_entry.hpp"
#include "linux/desktop_entry.hpp"
#include "support/child_process.hpp"
#include "support/scoped_environment.hpp"
#include "support/text_files.hpp"

namespace corvane::platform {
namespace {

using test::read_text;

namespace fs = std::filesystem;

// desktop-file-validate's verdict: empty when the file is a valid entry (hints aside).
std::string validation_problems(const fs::path& entry) {
    // Without the tool on the machine the answer is also empty, and the golden text alone decides.
    const auto validator = test::find_program("desktop-file-validate");
    if (validator.empty()) return {};
    const auto ran = test::run_child(validator, {"--no-hints", entry.string()}, {{"PATH", "/usr/bin:/bin"}});
    // Any output counts as a problem, even with exit code 0.
    return ran.exit_code == 0 && ran.out.empty() ? std::string() : ran.output();
}

TEST(DesktopEntry, ExecLinesKeepEveryWordAsItIs) {
    struct Case {
        const char* shows;
        std::string word;
        const char* argument;  // as it stands in the file
    };
    // Two layers of escaping add up here. Quoting an argument puts a backslash before a quote, a
    // dollar, a grave accent or a backslash, and the file's own string rule then doubles every
    // backslash. So one quote ends up behind two backslashes, and one backslash becomes two and
    // then four. A percent is only doubled, since it is no escape but the start of a field code.
    const Case cases[] = {
        {"a plain word", "--background", R"("--background")"},
        {"blanks stay inside the quotes", "Living Room", R"("Living Room")"},
        {"an empty word", "", R"("")"},
        {"a percent is no field code and a dollar no variable", "50% $HOME", R"("50%% \\$HOME")"},
        {"a double quote", "a\"b", R"("a\\"b")"},
        {"backslashes take four", R"(C:\dir\)", R"("C:\\\\dir\\\\")"},
        {"a grave accent", "`id`", R"("\\`id\\`")"},
        {"text beyond ASCII", "Küche", R"("Küche")"},
    };
    for (const auto& c : cases) {
        const std::vector<std::string> words{c.word};
        const auto line = desktop_exec_line("/opt/Corvane/corvane", words);
        ASSERT_TRUE(line) << c.shows;
        // The program's path is quoted too, although it holds no blank.
        EXPECT_EQ(*line, std::string(R"("/opt/Corvane/corvane" )") + c.argument) << c.shows;
    }
    // A line feed, a control character and a lone 0xE9 byte, which is not valid UTF-8, have no
    // accepted form in the line, so the result is an error and not an altered word.
    for (const std::string bad : {"two\nlines", "\x01", "caf\xe9"}) {
        const std::vector<std::string> words{bad};
        EXPECT_FALSE(desktop_exec_line("/opt/Corvane/corvane", words)) << bad;
    }
}

TEST(DesktopEntry, TheSignInEntryIsOneAutostartFileThatIsReplacedAndRemoved) {
    test::TempFolder temp;
    test::ScopedEnvironment environment;
    // Keeps the test out of the real autostart folder of whoever runs it.
    environment.set("XDG_CONFIG_HOME", temp.path().string());
    const auto path = sign_in_entry_path("Corvane Host");
    ASSERT_TRUE(path);
    // The file name is the entry's name in lower case with the blank turned into a hyphen.
    EXPECT_EQ(*path, temp.path() / "autostart" / "corvane-host.desktop");

    const std::vector<std::string> first{"run", "--background", "--name", "Den 50%"};
    ASSERT_TRUE(set_sign_in_entry("Corvane Host", "/home/u/.local/share/Corvane/corvane", first));
    EXPECT_EQ(read_text(*path),
              "[Desktop Entry]\n"
              "Type=Application\n"
              "Name=Corvane Host\n"
              "Exec=\"/home/u/.local/share/Corvane/corvane\" \"run\" \"--background\" \"--name\" \"Den 50%%\"\n"
              "Terminal=false\n"
              "NoDisplay=true\n"
              "X-GNOME-Autostart-enabled=true\n");
    EXPECT_EQ(validation_problems(*path), "");
    struct stat facts {};
    ASSERT_EQ(::stat(path->c_str(), &facts), 0);
    EXPECT_EQ(facts.st_mode & 0777, 0644u);

    const std::vector<std::string> second{"run", "--background"};
    ASSERT_TRUE(set_sign_in_entry("Corvane Host", "/home/u/.local/share/Corvane/corvane", second));
    // The search runs on into the next line, so a "--name" left over from the first entry would
    // make it fail.
    EXPECT_NE(read_text(*path).find("Exec=\"/home/u/.local/share/Corvane/corvane\" \"run\" \"--background\"\nTerminal"),
              std::string::npos);
    // A single directory entry shows that the second write replaced the first and left no
    // temporary file beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(temp.path() / "autostart"), fs::directory_iterator()), 1);

    // The value tells whether there was an entry to remove: true the first time, false the second.
    EXPECT_EQ(remove_sign_in_entry("Corvane Host"), true);
    EXPECT_FALSE(fs::exists(*path));
    EXPECT_EQ(remove_sign_in_entry("Corvane Host"), false) << "an entry that is not there is no error";
}

TEST(DesktopEntry, TheShortcutOpensTheProgramInItsFolder) {
    test::TempFolder temp;
    // The test does not make the "applications" folder, so writing the shortcut has to.
    const auto shortcut = temp.path() / "applications" / program_shortcut_file_name("Corvane");
    EXPECT_EQ(shortcut.filename(), "corvane.desktop");
    ASSERT_TRUE(write_program_shortcut(shortcut, "/opt/Corvane/corvane", "Corvane",
                                       "Connect to another computer, or let one connect to this PC"));
    // Path is the folder part of the program's path. Unlike the sign-in entry this one has no
    // NoDisplay line, because a shortcut is meant to show in menus.
    EXPECT_EQ(read_text(shortcut),
              "[Desktop Entry]\n"
              "Type=Application\n"
              "Name=Corvane\n"
              "Comment=Connect to another computer, or let one connect to this PC\n"
              "Exec=\"/opt/Corvane/corvane\"\n"
              "Path=/opt/Corvane\n"
              "Terminal=false\n"
              "Categories=Network;RemoteAccess;\n");
    EXPECT_EQ(validation_problems(shortcut), "");
}

}  // namespace
}  // namespace corvane::platform
