// The program as people run it: build/corvane started as a real process.
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "corvane/update/update_source.hpp"
#include "host/program_fixture.hpp"
#include "usage_golden.hpp"

#include "support/text_files.hpp"

namespace corvane {
namespace {

using test::read_text;

namespace fs = std::filesystem;
using test::ChildResult;

// The line a developer's build prints for its version; a release build says its number.
std::string expected_version_line() {
    const auto number = update::build_number();
    return number == 0 ? "Corvane 0.2.7 (dev build)" : "Corvane 0.2.7 (build " + std::to_string(number) + ")";
}

using Program = test::ProgramFixture;

TEST_F(Program, VersionWordsPrintTheVersionLine) {
    for (const char* word : {"--version", "-V", "version"}) {
        const auto result = run({word, "--background"});
        EXPECT_EQ(result.exit_code, 0) << word;
        EXPECT_EQ(result.out, expected_version_line() + "\n") << word;
        EXPECT_EQ(result.err, "") << word;
    }
    EXPECT_FALSE(fs::exists(host_folder())) << "the version words set up no logging";
}

// Every command the program has, as people type them after `corvane`.
const char* const kEveryCommand[] = {
    "run", "install", "uninstall", "check-update", "update", "devices", "forget", "privacy", "wake-key", "tray",
    "displays", "encoders", "sound-devices", "mic-setup", "encode-test", "capture-test", "preview-test",
    "hdr-display", "virtual-display", "light", "service", "setup", "finish-update",
    "settle-update",
};

// The help is the version line, an empty line and the usage text, whole: the commands it leaves
// out are each one's own `--help` and the README's.
TEST_F(Program, HelpWordsPrintTheVersionLineAndTheUsage) {
    for (const char* word : {"help", "--help", "-h", "/?"}) {
        const auto result = run({word, "--log-file", (temp() / "never.log").string()});
        EXPECT_EQ(result.exit_code, 0) << word;
        EXPECT_EQ(result.out, expected_version_line() + "\n\n" + test::golden_usage() + "\n") << word;
        EXPECT_EQ(result.err, "") << word;
    }
    EXPECT_FALSE(fs::exists(temp() / "never.log"));
}

// A request for help runs nothing: no host, no state folder, no log; it shows the command's own
// usage wherever the help word stands among its words.
TEST_F(Program, HelpAfterACommandShowsItsUsageAndActsNot) {
    for (const char* command : kEveryCommand) {
        for (const char* help : {"--help", "-h"}) {
            const auto result = run({command, "--background", help, "--log-file", (temp() / "never.log").string()});
            EXPECT_EQ(result.exit_code, 0) << command << " " << help;
            EXPECT_TRUE(result.out.starts_with(std::string("Usage: corvane ") + command + "\n") ||
                        result.out.starts_with(std::string("Usage: corvane ") + command + " "))
                << result.out;
            EXPECT_EQ(result.err, "") << command;
        }
    }
    const auto run_help = run({"run", "--pair", "--state", (temp() / "state").string(), "--help"});
    EXPECT_NE(run_help.out.find("\n  --exit-after SECONDS   end by itself after that many seconds\n"), std::string::npos);
    // The pen and controllers, as the host's own log says at its start, only where this PC makes
    // devices for them.
    const bool devices = ::access("/dev/uinput", W_OK) == 0;
    EXPECT_EQ(run_help.out.find("keyboard, mouse, pen and controller input") != std::string::npos, devices) << run_help.out;
    EXPECT_EQ(run_help.out.find("pointer and its controllers stay with the client, as this PC makes no devices") !=
                  std::string::npos,
              !devices)
        << run_help.out;
    EXPECT_FALSE(fs::exists(temp() / "never.log"));
    EXPECT_FALSE(fs::exists(temp() / "state"));
    EXPECT_FALSE(fs::exists(host_folder()));
}

// The window's help after connect, or among the window's options: it opens no window (there is
// no display here) and sets up nothing.
TEST_F(Program, HelpAmongTheWindowsWordsShowsItsOptionsAndOpensNothing) {
    const std::vector<std::vector<std::string>> asked = {
        {"connect", "--help"}, {"connect", "-h"}, {"connect", "--host", "Den", "--help"}, {"--host", "Den", "-h"}};
    for (const auto& words : asked) {
        const auto result = run(words);
        EXPECT_EQ(result.exit_code, 0) << words.back();
        EXPECT_TRUE(result.out.starts_with("Usage: corvane [OPTIONS]\n       corvane connect [OPTIONS]\n")) << result.out;
        EXPECT_NE(result.out.find("\n  --exit-after S         end the session and close the window\n"), std::string::npos)
            << result.out;
        EXPECT_EQ(result.err, "");
    }
    EXPECT_FALSE(fs::exists(temp() / "appdata" / "Corvane")) << "no client folder";
}

// Words a command does not take are refused with exit code 2 before anything runs.
TEST_F(Program, WordsACommandDoesNotTakeEndWithCodeTwo) {
    struct Case {
        std::vector<std::string> words;
        std::string err;
    };
    const Case cases[] = {
        {{"run", "--bogus"}, "Error: run does not take --bogus; `corvane run --help` lists what it takes\n"},
        {{"run", "--pair", "now"}, "Error: run does not take now; `corvane run --help` lists what it takes\n"},
        {{"run", "--state"}, "Error: --state needs a value\n"},
        {{"run", "--service"}, "Error: --service needs a value\n"},
        {{"run", "--pair", "--exit-after"}, "Error: --exit-after needs a value\n"},
        {{"devices", "--state"}, "Error: --state needs a value\n"},
        {{"devices", "all"}, "Error: devices does not take all; `corvane devices --help` lists what it takes\n"},
        {{"forget", "Den", "Hall"}, "Error: forget does not take Hall; `corvane forget --help` lists what it takes\n"},
        {{"wake-key", "--state"}, "Error: --state needs a value\n"},
        {{"privacy", "--cover-screens"}, "Error: --cover-screens needs a value\n"},
        {{"encode-test", "--out", "x.hevc", "--frames"}, "Error: --frames needs a value\n"},
        {{"capture-test", "--out", "x.hevc", "--seconds"}, "Error: --seconds needs a value\n"},
        {{"displays", "--all"}, "Error: displays does not take --all; `corvane displays --help` lists what it takes\n"},
        {{"sound-devices", "x"}, "Error: sound-devices does not take x; `corvane sound-devices --help` lists what it takes\n"},
    };
    for (const auto& c : cases) {
        const auto result = run(c.words, {{"CORVANE_LOG", "corvane=debug"}});
        EXPECT_EQ(result.exit_code, 2) << c.err;
        EXPECT_EQ(result.out, "") << c.err;
        EXPECT_EQ(result.err, c.err);
    }
    EXPECT_FALSE(fs::exists(host_folder()));
}

// A command word the program does not know takes the command route and fails there, pointing to
// the dispatch table; a help word after it shows no command's help.
TEST_F(Program, AnUnknownCommandFailsWithCodeOne) {
    for (const auto& words : {std::vector<std::string>{"bogus"}, {"RUN"}, {""}, {"x"}, {"Run", "--help"}}) {
        const auto result = run(words, {{"CORVANE_LOG", "corvane=debug"}});
        EXPECT_EQ(result.exit_code, 1) << words.front();
        EXPECT_EQ(result.out, "") << words.front();
        EXPECT_EQ(result.err, "Error: unknown command " + words.front() + "; see the top of src/app/main.cpp\n");
    }
}

TEST_F(Program, RefusedWordsEndWithCodeTwoAndTheUsage) {
    for (const char* word : {"-v", "-H", "-", "--", "--nonsense"}) {
        const auto result = run({word, "--host", "x"});
        EXPECT_EQ(result.exit_code, 2) << word;
        EXPECT_EQ(result.out, "") << word;
        EXPECT_EQ(result.err, std::string("corvane: ") + word + " is not a command, and not an option of the window.\n\n" +
                                  test::golden_usage() + "\n")
            << word;
    }
}

// A listing whose source is missing says so alone: no header, no half list before the error.
TEST_F(Program, AListingWithoutItsSourceSaysWhatIsMissingAlone) {
    const auto encoders = run({"encoders"}, {{"DISPLAY", "<unset>"}});
    EXPECT_EQ(encoders.exit_code, 1);
    EXPECT_EQ(encoders.out, "");
    EXPECT_NE(encoders.err.find("no X display: DISPLAY is not set"), std::string::npos) << encoders.err;

    // Without a sound server the listing says how one is started.
    for (const char* command : {"sound-devices", "mic-setup"}) {
        const auto sound = run({command}, {{"PULSE_SERVER", "unix:/nonexistent/corvane/native"}});
        EXPECT_EQ(sound.exit_code, 1) << command;
        EXPECT_EQ(sound.out, "") << command;
        EXPECT_EQ(sound.err,
                  "Error: no audio on this computer\n\nCaused by:\n"
                  "    0: no sound server runs for this user: start PulseAudio (`pulseaudio --start`) or PipeWire's "
                  "PulseAudio server (`systemctl --user start pipewire-pulse`), or name a running one in PULSE_SERVER\n"
                  "    1: Connection refused\n")
            << command;
    }
}

// A home folder where nothing can be made: the error names what places the folder instead.
TEST_F(Program, AFolderThatCannotBeMadeSaysWhatPlacesIt) {
    const std::map<std::string, std::string> no_home{
        {"HOME", "/proc/nohome"}, {"APPDATA", "<unset>"}, {"LOCALAPPDATA", "<unset>"}};
    const auto window = run({"--host", "Den"}, no_home);
    EXPECT_EQ(window.exit_code, 1);
    EXPECT_EQ(window.err,
              "Error: could not create /proc/nohome/.config/Corvane/client (its place comes from APPDATA, "
              "XDG_CONFIG_HOME or HOME; --state DIR names another)\n\nCaused by:\n"
              "    No such file or directory (os error 2)\n");

    // Given a state folder, the key that seals the identity still lives in the home folder.
    const auto key = run({"wake-key", "--state", (temp() / "state").string()}, no_home);
    EXPECT_EQ(key.exit_code, 1);
    EXPECT_EQ(key.err,
              "Error: data protection with this user's key failed\n\nCaused by:\n"
              "    0: could not create /proc/nohome/.local/share/Corvane/keys (its place comes from LOCALAPPDATA, "
              "XDG_DATA_HOME or HOME)\n"
              "    1: No such file or directory (os error 2)\n");
}

// No word, a window option or `connect` start the client window, in the user's client folder;
// without a display it cannot open, and says so.
TEST_F(Program, TheWindowRouteStartsTheWindow) {
    for (const auto& words : {std::vector<std::string>{}, {"--host", "Den"}, {"connect", "--host", "X"}}) {
        const auto result = run(words);
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_TRUE(result.err.starts_with("Error: the window could not open: ")) << result.err;
        EXPECT_TRUE(fs::exists(temp() / "appdata" / "Corvane" / "client" / "identity.bin"));
    }
}

// `finish-update` runs only as the service's earlier program after an update, never from the
// program's own name.
TEST_F(Program, FinishUpdateIsForTheServiceAfterAnUpdate) {
    const auto result = run({"finish-update"});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err,
              "Error: `finish-update` is for the Corvane service to start, after an update (`corvane update`)\n");
}

// `settle-update` runs only as the service's earlier program, before the service starts, never
// from the program's own name.
TEST_F(Program, SettleUpdateIsForTheServiceManagerBeforeTheServiceStarts) {
    const auto result = run({"settle-update"});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, "Error: `settle-update` is for the service manager to run before the Corvane service starts\n");
}

// A host whose service URL the link cannot take ends with the link's reason before it starts.
TEST_F(Program, RunWhoseLinkCannotStartEndsWithItsError) {
    const auto result = run({"run", "--state", (temp() / "state").string(), "--name", "Desk", "--service", "ftp://x"});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "Error: the host could not start: invalid: the service URL must be https://host: ftp://x\n");
    EXPECT_FALSE(fs::exists(temp() / "state"));
}

TEST_F(Program, TheServiceRefusesHostOptionsBeforeLogging) {
    const auto result = run({"service", "--pair", "--state", "X", "--log-file", (temp() / "service.log").string()});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err,
              "Error: a host installed as a service does not take --state: its state is kept in "
              "/opt/Corvane/state, which only root can change\n");
    EXPECT_FALSE(fs::exists(temp() / "service.log"));
}

TEST_F(Program, WordsThatAreNotTextAreRefused) {
    const auto result = run({"devices", "caf\xe9"});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, "Error: argument 2 is not text (not valid UTF-8)\n");
}

// The version, help and refusal answers read no word after the first, so a later word that is
// not text changes none of them.
TEST_F(Program, FirstWordAnswersIgnoreLaterWordsThatAreNotText) {
    const auto version = run({"--version", "\xff"});
    EXPECT_EQ(version.exit_code, 0);
    EXPECT_EQ(version.out.substr(0, 8), "Corvane ");
    const auto help = run({"help", "\xff"});
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_NE(help.out.find("Usage: corvane [OPTIONS]"), std::string::npos);
    const auto refused = run({"-v", "\xff"});
    EXPECT_EQ(refused.exit_code, 2);
    EXPECT_EQ(refused.err.substr(0, 57), "corvane: -v is not a command, and not an option of the wi");
}

// A debug line the entry logs for every command shows where the log goes and which filter holds.
const std::regex kDebugLine(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z DEBUG corvane: running the command devices\n)");

TEST_F(Program, LogsToTheGivenFileWithoutColour) {
    const auto log = temp() / "given.log";
    const auto result = run({"devices", "--background", "--log-file", log.string(), "--log-file", "second"},
                            {{"CORVANE_LOG", "corvane=debug"}, {"NO_COLOR", ""}});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_TRUE(std::regex_match(read_text(log), kDebugLine)) << read_text(log);
    EXPECT_FALSE(fs::exists(host_folder() / "host.log"));
}

TEST_F(Program, LogsToStandardErrorColouredUnlessNoColor) {
    const auto coloured = run({"devices"}, {{"CORVANE_LOG", "debug"}, {"NO_COLOR", ""}});
    EXPECT_NE(coloured.err.find("\x1b["), std::string::npos) << coloured.err;
    EXPECT_NE(coloured.err.find("running the command devices"), std::string::npos);

    const auto plain = run({"devices"}, {{"CORVANE_LOG", "debug"}});
    EXPECT_EQ(plain.err.find('\x1b'), std::string::npos);
    const auto first_line = plain.err.substr(0, plain.err.find('\n') + 1);
    EXPECT_TRUE(std::regex_match(first_line, kDebugLine)) << plain.err;
}

TEST_F(Program, AnEmptyLogFileNameFallsBackToStandardError) {
    const auto result = run({"devices", "--log-file", ""}, {{"CORVANE_LOG", "corvane=debug"}});
    EXPECT_NE(result.err.find("running the command devices"), std::string::npos) << result.err;
}

TEST_F(Program, TheFilterVariableIsStrictAndItsEmptyFormIsSilent) {
    struct Case {
        std::string variable;
        bool debug_shown;
    };
    const Case cases[] = {
        {"corvane=debug", true},
        {"corvane=debug,,", true},
        {"corvane=debug,corvane=loud", false},  // one bad directive: the defaults, silently
        {"corvane=debug\xff", false},           // not text: the defaults
        {"", false},                            // set but empty: nothing at all
        {"<unset>", false},
    };
    for (const auto& c : cases) {
        const auto result = run({"devices"}, {{"CORVANE_LOG", c.variable}});
        EXPECT_EQ(result.err.find("running the command") != std::string::npos, c.debug_shown) << c.variable;
        EXPECT_EQ(result.err.find("ignoring"), std::string::npos) << c.variable;
        EXPECT_EQ(result.exit_code, 0) << c.variable;
        EXPECT_EQ(result.err.find("Error"), std::string::npos) << c.variable;
    }
}

TEST_F(Program, BackgroundCommandsAndFinishUpdateLogToHostLog) {
    for (const auto& words : {std::vector<std::string>{"devices", "--background"}, {"finish-update"}}) {
        fs::remove_all(host_folder());
        const auto result = run(words, {{"CORVANE_LOG", "corvane=debug"}});
        const auto log = read_text(host_folder() / "host.log");
        EXPECT_NE(log.find("DEBUG corvane: running the command " + words.front() + "\n"), std::string::npos)
            << words.front() << ": " << log;
        EXPECT_EQ(result.err.find("running the command"), std::string::npos);
        struct stat facts {};
        ASSERT_EQ(::stat(host_folder().c_str(), &facts), 0);
        EXPECT_EQ(facts.st_mode & 0777, 0700u);
    }
}

TEST_F(Program, ABigLogFileIsMovedAsideAtStart) {
    const auto log = temp() / "run.txt";
    const auto old = temp() / "run.old.log";
    std::ofstream(old) << "oldest";
    std::ofstream(log).close();
    fs::resize_file(log, 5 * 1024 * 1024 + 1);
    run({"devices", "--log-file", log.string()}, {{"CORVANE_LOG", "corvane=debug"}});
    EXPECT_EQ(fs::file_size(old), 5u * 1024 * 1024 + 1);
    EXPECT_TRUE(std::regex_match(read_text(log), kDebugLine));

    fs::resize_file(log, 5 * 1024 * 1024);
    run({"devices", "--log-file", log.string()}, {{"CORVANE_LOG", "corvane=debug"}});
    EXPECT_GT(fs::file_size(log), 5u * 1024 * 1024) << "a file of exactly 5 MiB is appended to";
    EXPECT_EQ(fs::file_size(old), 5u * 1024 * 1024 + 1);
}

}  // namespace
}  // namespace corvane
