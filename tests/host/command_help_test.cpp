// What each command takes: the words checked before a command runs, and its help.
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "corvane/host/command_help.hpp"

namespace corvane::host {
namespace {

using WordList = std::vector<std::string>;
using CheckKind = WordsCheck::Kind;

TEST(CommandHelp, EveryCommandOnceWithItsUsageFirst) {
    std::set<std::string_view> words;
    for (const auto& command : command_specs()) {
        EXPECT_TRUE(words.insert(command.word).second) << command.word;
        EXPECT_TRUE(command.help.starts_with(fmt::format("Usage: corvane {}", command.word))) << command.word;
        EXPECT_NE(command.help.back(), '\n') << command.word;
        EXPECT_EQ(find_command_spec(command.word), &command);
        // Each option it takes is explained in its help.
        for (const auto& options : {command.values, command.values_absent_at_end, command.flags}) {
            for (const auto option : options) {
                EXPECT_NE(command.help.find(option), std::string_view::npos) << command.word << " " << option;
            }
        }
    }
    EXPECT_EQ(words.size(), 24u);
    EXPECT_EQ(find_command_spec("connect"), nullptr);
    EXPECT_EQ(find_command_spec("Run"), nullptr);
}

TEST(CommandHelp, WordsOfACommand) {
    struct Case {
        std::string_view command;
        WordList words;
        CheckKind kind;
        std::string message;
    };
    const Case cases[] = {
        {"run", {}, CheckKind::Run, ""},
        {"run", {"--pair", "--state", "/s", "--service", "--pair"}, CheckKind::Run, ""},  // a value may look like an option
        {"run", {"--pair", "--help"}, CheckKind::Help, ""},
        {"run", {"--name", "-h"}, CheckKind::Help, ""},  // help wins even as a value
        {"run", {"-h", "--bogus"}, CheckKind::Help, ""},
        {"run", {"--bogus"}, CheckKind::Refused, "run does not take --bogus; `corvane run --help` lists what it takes"},
        {"run", {"-x"}, CheckKind::Refused, "run does not take -x; `corvane run --help` lists what it takes"},
        {"run", {"--state"}, CheckKind::Refused, "--state needs a value"},
        {"run", {"--pair", "--source"}, CheckKind::Refused, "--source needs a value"},
        // These keep their defaults when they are the last word.
        {"run", {"--pair", "--fps"}, CheckKind::Run, ""},
        {"run", {"--encoder-speed"}, CheckKind::Run, ""},
        {"run", {"--service-pid"}, CheckKind::Run, ""},
        {"run", {"--log-file"}, CheckKind::Run, ""},
        {"privacy", {"--cover-screens", "on", "--idle-minutes"}, CheckKind::Run, ""},
        {"privacy", {"--lock-when-ended"}, CheckKind::Refused, "--lock-when-ended needs a value"},
        {"wake-key", {"--ask", "--service"}, CheckKind::Run, ""},
        {"devices", {"--background", "--state", "/s"}, CheckKind::Run, ""},
        {"forget", {"--state", "/s", "Den"}, CheckKind::Run, ""},
        {"forget", {"-odd-name"}, CheckKind::Run, ""},
        {"forget", {"Den", "--state"}, CheckKind::Refused, "--state needs a value"},
        {"forget", {"Den", "Hall"}, CheckKind::Refused,
         "forget does not take Hall; `corvane forget --help` lists what it takes"},
        {"hdr-display", {"3", "on", "and", "more"}, CheckKind::Run, ""},
        {"light", {"2", "100,200", "-5,+7"}, CheckKind::Run, ""},
        {"light", {"2", "--x"}, CheckKind::Refused, "light does not take --x; `corvane light --help` lists what it takes"},
        {"encode-test", {"--out", "a", "--size", "1280x720", "--hdr"}, CheckKind::Run, ""},
        {"encode-test", {"--out", "a", "--size"}, CheckKind::Refused, "--size needs a value"},
        {"displays", {"--background"}, CheckKind::Run, ""},
        {"displays", {"2"}, CheckKind::Refused, "displays does not take 2; `corvane displays --help` lists what it takes"},
        // Commands whose own code reads their words: only help is seen here.
        {"install", {"--anything"}, CheckKind::Run, ""},
        {"tray", {"--pipe", "X", "-h"}, CheckKind::Help, ""},
    };
    for (const auto& c : cases) {
        const auto* command = find_command_spec(c.command);
        ASSERT_NE(command, nullptr) << c.command;
        const auto check = check_command_words(*command, c.words);
        EXPECT_EQ(check.kind, c.kind) << c.command << " " << c.message;
        EXPECT_EQ(check.message, c.message) << c.command;
    }
}

// Install's help lists the options it passes on to the host, and no help names a Windows place
// or facility this build does not have.
TEST(CommandHelp, InstallListsWhatItPassesOnAndNoHelpNamesAWindowsPlace) {
    const auto install = find_command_spec("install")->help;
    for (const char* option : {"\n  --user ", "\n  --with-mic ", "\n  --update-key KEY ", "\n  --service URL ",
                               "\n  --name NAME "}) {
        EXPECT_NE(install.find(option), std::string_view::npos) << option;
    }
    EXPECT_NE(find_command_spec("run")->help.find("~/.config/Corvane/host"), std::string_view::npos);
    for (const auto& command : command_specs()) {
        for (const char* windows : {"%APPDATA%", "%ProgramFiles%", "Windows service", "(administrator)",
                                    "Installs VB-CABLE"}) {
            EXPECT_EQ(command.help.find(windows), std::string_view::npos) << command.word << ": " << windows;
        }
    }
}

// The route that `install` prints pairs from a root console: run's help does not say that the
// service's devices pair only from the icon, and says what root's `run --pair` is for.
TEST(CommandHelp, RunsHelpSaysWhereTheServicesDevicesPair) {
    const auto run = find_command_spec("run")->help;
    EXPECT_EQ(run.find("pairs only"), std::string_view::npos) << run;
    EXPECT_NE(run.find("  --pair                 open a pairing window at start and print its link and QR code; as root,\n"
                       "                         for the service's identity (the host that the service starts pairs from\n"
                       "                         its icon by the clock and the window instead)\n"),
              std::string_view::npos)
        << run;
}

// Run's help names the input the host takes: the pen and controllers only where this PC makes
// devices for them; elsewhere it says that they stay a pointer and with the client, and why, as
// the host's log does. Every other line is the same either way.
TEST(CommandHelp, RunsHelpTakesNoPenOrControllersWhereThePcMakesNoDevices) {
    const std::string with_devices = run_help_text({});
    EXPECT_EQ(with_devices, find_command_spec("run")->help);
    EXPECT_NE(with_devices.find("\nkeyboard, mouse, pen and controller input, until Ctrl+C.\n"), std::string::npos);

    const std::string without = run_help_text(fail("/dev/uinput cannot be opened: No such file or directory (os error 2)"));
    EXPECT_EQ(without.find("pen and controller input"), std::string::npos) << without;
    EXPECT_NE(without.find("\nkeyboard and mouse input, until Ctrl+C. Not its pen or controllers here: a client's pen stays a\n"
                           "pointer and its controllers stay with the client, as this PC makes no devices for them\n"
                           "(/dev/uinput cannot be opened: No such file or directory (os error 2)).\n"
                           "Without a paired device"),
              std::string::npos)
        << without;
    const auto after = [](const std::string& help) { return help.substr(help.find("\nWithout a paired device")); };
    EXPECT_EQ(after(without), after(with_devices));
}

}  // namespace
}  // namespace corvane::host
