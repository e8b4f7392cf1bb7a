/*
 * Checks where log lines go and what they look like: the choice between a file and standard error,
 * the moving aside of a big file, console colour, and the finished subscriber that ties these
 * together. These choices depend on environment variables, so the fixture points them into a
 * temporary folder and tests adjust them through env_ before the call.
 */
#include <fstream>
#include <sstream>

#include <unistd.h>

#include <gtest/gtest.h>

#include "corvane/host/log_setup.hpp"
#include "support/child_process.hpp"
#include "support/scoped_environment.hpp"

namespace corvane::host {
namespace {

namespace fs = std::filesystem;
using WordList = std::vector<std::string>;

// The filter and ProgramFiles are unset because values from the machine running the tests could
// change the results.
class LogSetup : public ::testing::Test {
protected:
    LogSetup() {
        env_.set("APPDATA", (temp_.path() / "appdata").string());
        env_.set("CORVANE_SYSTEM_ROOT", (temp_.path() / "root").string());
        env_.unset("ProgramFiles");
        env_.unset(std::string(log::kFilterVariable));
    }

    // The expected path depends on who runs the tests: root gets the folder under the system root,
    // other users the one under APPDATA.
    fs::path host_log() const {
        const auto folder = ::geteuid() == 0 ? temp_.path() / "root/opt/Corvane/state/host" : temp_.path() / "appdata/Corvane/host";
        return folder / "host.log";
    }

    const fs::path& temp() const { return temp_.path(); }
    test::ScopedEnvironment env_;

private:
    test::TempFolder temp_;
};

TEST_F(LogSetup, ChoiceOfTheLogFile) {
    // An empty optional stands for standard error. It differs from the empty path in the table,
    // which counts as a file that was given.
    const std::optional<fs::path> standard_error;
    const auto host = host_log();
    struct Case {
        const char* what;
        WordList words;
        const char* command;
        bool background;
        std::optional<fs::path> file;
    };
    // A given file comes first, then --background or one of the update and service commands
    // selects the host log, and the rest go to standard error. A trailing --log-file has no value,
    // so the choice goes on as if it were not there.
    const Case cases[] = {
        {"given file wins over --background", {"--background", "--log-file", "/l/a.log"}, "run", true, fs::path("/l/a.log")},
        {"given file wins over finish-update", {"--log-file", "/l/a.log"}, "finish-update", false, fs::path("/l/a.log")},
        {"first of two", {"--log-file", "/l/1", "--log-file", "/l/2"}, "run", false, fs::path("/l/1")},
        {"an empty path is a path", {"--log-file", ""}, "run", false, fs::path("")},
        {"last word counts as absent", {"--log-file"}, "run", false, standard_error},
        {"last word, with --background", {"--background", "--log-file"}, "run", true, host},
        {"background", {"--background"}, "devices", true, host},
        {"finish-update", {}, "finish-update", false, host},
        {"settle-update", {}, "settle-update", false, host},
        {"service", {}, "service", false, host},
        {"any other command", {}, "run", false, standard_error},
    };
    for (const auto& c : cases) EXPECT_EQ(choose_log_file(c.words, c.command, c.background), c.file) << c.what;
}

// The folders for root and for ordinary users are both made unusable, so the result is the same
// for either. Even --background then falls back to standard error.
TEST_F(LogSetup, NoHostFolderMeansStandardError) {
    env_.set("CORVANE_SYSTEM_ROOT", "relative");
    env_.unset("APPDATA");
    env_.unset("HOME");
    env_.unset("XDG_CONFIG_HOME");
    EXPECT_EQ(choose_log_file(WordList{"--background"}, "run", true), std::nullopt);
}

TEST_F(LogSetup, MovedAsidePath) {
    struct Case {
        const char* file;
        const char* old;
    };
    const Case cases[] = {
        {"/s/host.log", "/s/host.old.log"}, {"/s/run.txt", "/s/run.old.log"}, {"/s/log", "/s/log.old.log"},
        {"/s/a.b.log", "/s/a.b.old.log"},   {"rel/x.log", "rel/x.old.log"},
    };
    for (const auto& c : cases) EXPECT_EQ(moved_aside_path(c.file), fs::path(c.old)) << c.file;
}

TEST_F(LogSetup, OnlyAFileOverFiveMebibytesIsMovedAside) {
    const auto log = temp() / "host.log";
    const auto old = temp() / "host.old.log";
    struct Case {
        std::uintmax_t size;
        bool moved;
    };
    // 5 MiB is 5 * 1024 * 1024 = 5,242,880 bytes. A file of exactly that size stays, and one byte
    // more moves it.
    const Case cases[] = {{0, false}, {5'242'880, false}, {5'242'881, true}, {6'000'000, true}};
    for (const auto& c : cases) {
        // An old file is already there in each round, so a move has to replace it. When nothing
        // moves, its 5 bytes must be untouched.
        std::ofstream(old) << "older";
        std::ofstream(log).close();
        fs::resize_file(log, c.size);
        move_aside_if_big(log);
        EXPECT_EQ(fs::exists(log), !c.moved) << c.size;
        EXPECT_EQ(fs::file_size(old), c.moved ? c.size : 5u) << c.size;
    }
    // A log that does not exist yet is no error, and the call must not create it.
    fs::remove(log);
    move_aside_if_big(log);
    EXPECT_FALSE(fs::exists(log));
}

TEST_F(LogSetup, ColourUnlessNoColorHasText) {
    struct Case {
        std::optional<std::string> no_color;
        bool colour;
    };
    // An empty value counts as unset. The last value ends in a lone 0xE9 byte, which is not valid
    // UTF-8, so it does not count as text and colour stays on.
    const Case cases[] = {{std::nullopt, true}, {"", true}, {"1", false}, {"caf\xe9", true}};
    for (const auto& c : cases) {
        if (c.no_color) {
            env_.set("NO_COLOR", *c.no_color);
        } else {
            env_.unset("NO_COLOR");
        }
        EXPECT_EQ(console_colour_wanted(), c.colour) << c.no_color.value_or("(unset)");
    }
}

class Seen final : public log::LineObserver {
public:
    void observe(std::string_view bytes) override { text += bytes; }
    std::string text;
};

TEST_F(LogSetup, TheFileGetsPlainLinesAndTheObserverSeesThem) {
    // The filter covers targets under corvane down to debug; other targets are shut out even at
    // info.
    env_.set(std::string(log::kFilterVariable), "corvane=debug");
    // Colour is allowed here, so the missing escape codes below are due to the file and not to
    // NO_COLOR.
    env_.unset("NO_COLOR");
    const auto path = temp() / "x.log";
    // Declared before the subscriber that holds its address, so it is destroyed after it.
    Seen seen;
    auto subscriber = build_log_subscriber(WordList{"--log-file", path.string()}, "run", false, &seen);
    EXPECT_TRUE(subscriber->enabled(log::Level::Debug, "corvane::session"));
    EXPECT_FALSE(subscriber->enabled(log::Level::Info, "vererav::host"));
    subscriber->write(log::Level::Info, "corvane", "run: one");
    subscriber->write(log::Level::Warn, "corvane::power", "power: two");

    // Read while the subscriber is still alive, so each line must have reached the file by the
    // time write returns.
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), seen.text);
    EXPECT_EQ(text.str().find('\x1b'), std::string::npos);
    // Level names are padded to five characters, hence the two spaces after the Z that ends the
    // time.
    EXPECT_NE(text.str().find("Z  INFO corvane: run: one\n"), std::string::npos);
    EXPECT_NE(text.str().find("Z  WARN corvane::power: power: two\n"), std::string::npos);
}

// The parent folder is missing and must not be created. The subscriber still works, and its
// coloured lines show that it took the console path.
TEST_F(LogSetup, AFileThatCannotBeOpenedMeansStandardError) {
    env_.set(std::string(log::kFilterVariable), "info");
    env_.unset("NO_COLOR");
    Seen seen;
    auto subscriber = build_log_subscriber(WordList{"--log-file", (temp() / "missing/x.log").string()}, "run", false, &seen);
    subscriber->write(log::Level::Info, "corvane", "to standard error");
    EXPECT_NE(seen.text.find("\x1b["), std::string::npos) << "console lines are coloured";
    EXPECT_FALSE(fs::exists(temp() / "missing"));
}

}  // namespace
}  // namespace corvane::host
