/*
 * Checks what is decided from the command line's words alone: the route they take, the help and
 * usage texts, and the options an installed service refuses. Most tests are tables whose rows go
 * one by one through a function that returns its answer, so no window or command is started. The
 * list from window_options is also the measure for the window's help, so an option added there
 * without a line of help fails.
 */
#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "corvane/host/command_help.hpp"
#include "corvane/host/entry.hpp"
#include "usage_golden.hpp"

namespace corvane::host {
namespace {

using WordList = std::vector<std::string>;

// No words, or a window option first, open the window. After connect or a window option, a help
// word anywhere turns the route to the window's help, even where it stands as another option's
// value, as in "connect --host -h". Other words that begin with a dash are refused, and the rest,
// the empty word included, are left to the commands.
TEST(Entry, TheFirstWordChoosesTheRoute) {
    struct Case {
        WordList words;
        Route route;
    };
    // Case counts: -V is the version but -v is refused, and Connect is a command while connect is
    // the route. Likewise /? asks for help and /help does not.
    const Case cases[] = {
        {{}, Route::Window},
        {{"--host", "Den"}, Route::Window},
        {{"--exit-after", "5"}, Route::Window},
        {{"connect", "--host", "X"}, Route::Connect},
        {{"connect"}, Route::Connect},
        {{"connect", "--help"}, Route::WindowHelp},
        {{"connect", "--host", "-h"}, Route::WindowHelp},
        {{"--host", "Den", "--help"}, Route::WindowHelp},
        {{"-V"}, Route::Version},
        {{"version", "--background"}, Route::Version},
        {{"--version"}, Route::Version},
        {{"-h"}, Route::Help},
        {{"/?"}, Route::Help},
        {{"help"}, Route::Help},
        {{"--help"}, Route::Help},
        {{"-v"}, Route::Refused},
        {{"-H"}, Route::Refused},
        {{"-"}, Route::Refused},
        {{"--"}, Route::Refused},
        {{"--nonsense"}, Route::Refused},
        {{"--HOST"}, Route::Refused},
        {{"run", "--pair"}, Route::Command},
        {{"RUN"}, Route::Command},
        {{""}, Route::Command},
        {{"x"}, Route::Command},
        {{"Connect"}, Route::Command},
        {{"/help"}, Route::Command},
    };
    for (const auto& c : cases) {
        // front() on an empty list is undefined, so the row without words gets a label of its own.
        EXPECT_EQ(choose_route(c.words), c.route) << (c.words.empty() ? "(no words)" : c.words.front());
    }
}

TEST(Entry, FortyEightWindowOptions) {
    const auto options = window_options();
    EXPECT_EQ(options.size(), 48u);
    // A name listed twice would leave the size at 48 but make the set smaller.
    EXPECT_EQ(std::set<std::string_view>(options.begin(), options.end()).size(), 48u);
    for (const auto option : options) EXPECT_TRUE(option.starts_with("--")) << option;
    for (const char* option : {"--link", "--max-stream", "--capture-with-cursor", "--press-for", "--exit-after"}) {
        EXPECT_TRUE(is_window_option(option)) << option;
    }
    // Beginning with two dashes is not enough: the bare "--" is no option either.
    for (const char* word : {"--pair", "--background", "--log-file", "-h", "--"}) EXPECT_FALSE(is_window_option(word)) << word;
}

TEST(Entry, TheWindowsHelpNamesEveryWindowOption) {
    const auto help = window_help_text();
    EXPECT_TRUE(help.starts_with("Usage: corvane [OPTIONS]\n       corvane connect [OPTIONS]\n"));
    EXPECT_NE(help.back(), '\n');
    for (const auto option : window_options()) {
        // A separator is required on both sides, so an option is not taken as named just because a
        // longer one begins with the same letters.
        const std::regex named(std::string("[ ,\\[]") + std::string(option) + "[ ,\n]");
        EXPECT_TRUE(std::regex_search(std::string(help), named)) << option;
    }
    for (std::size_t start = 0; start < help.size();) {
        // On the last line find gives npos, and min cuts that to the end of the text. The start
        // then lands past the size and the loop ends.
        const auto end = std::min(help.find('\n', start), help.size());
        EXPECT_LE(end - start, 100u) << help.substr(start, end - start);
        start = end + 1;
    }
}

TEST(Entry, UsageTextShape) {
    const auto usage = usage_text();
    // The text has no final line break; refused_word_text adds one after it.
    EXPECT_NE(usage.back(), '\n');
    std::vector<std::string_view> lines;
    for (std::size_t start = 0;;) {
        const auto end = usage.find('\n', start);
        // On the last line end is npos, so the length runs past the text and substr stops at its
        // end. The break comes after the push, so that line is kept.
        lines.push_back(usage.substr(start, end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    ASSERT_EQ(lines.size(), 34u);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // Lines are counted from 1 here, as an editor shows them: 3, 22 and 32 are the blank ones.
        const bool empty_line = i + 1 == 3 || i + 1 == 22 || i + 1 == 32;
        EXPECT_EQ(lines[i].empty(), empty_line) << "line " << i + 1;
        if (!lines[i].empty()) {
            EXPECT_NE(lines[i].back(), ' ') << "line " << i + 1;
        }
    }
}

// The shape test names the line that is off; this one catches any other change of wording.
TEST(Entry, UsageTextIsExact) { EXPECT_EQ(usage_text(), test::golden_usage()); }

TEST(Entry, RefusedWordText) {
    EXPECT_EQ(refused_word_text("-v"),
              "corvane: -v is not a command, and not an option of the window.\n\n" + test::golden_usage() + "\n");
}

// The order is that of the checks, not of the words: with --service-pid before --log-file, the
// error is about --log-file. An option is found at any position and with or without a value, but
// only when spelled exactly, so --STATE and --pairing pass.
TEST(Entry, RefusesServiceOptionsInTheirOrder) {
    struct Case {
        WordList words;
        const char* error;
    };
    // A null error marks words that are accepted.
    const Case cases[] = {
        {{}, nullptr},
        {{"--background", "--display", "2"}, nullptr},
        {{"--pair", "--state", "X"},
         "a host installed as a service does not take --state: its state is kept in /opt/Corvane/state, which only "
         "root can change"},
        {{"--service-pid", "1", "--log-file", "a"},
         "a host installed as a service does not take --log-file: it logs to host.log in /opt/Corvane/state/host"},
        {{"--pair"},
         "a host installed as a service does not take --pair: pair from its icon by the clock (Show Pairing Code), "
         "or with `corvane run --pair` as root (a root console, or sudo), once it is installed"},
        {{"x", "--auto-approve-pairing"},
         "a host installed as a service does not take --auto-approve-pairing: a pairing is approved by an "
         "administrator, in the icon's pairing window or with `corvane run --pair`"},
        {{"--service-pid"}, "a host installed as a service does not take --service-pid: the service sets it itself"},
        {{"--STATE", "--pairing"}, nullptr},
    };
    for (const auto& c : cases) {
        const auto result = refuse_service_options(c.words);
        if (c.error == nullptr) {
            EXPECT_TRUE(result);
        } else {
            ASSERT_FALSE(result) << c.error;
            EXPECT_EQ(result.error().message(), c.error);
            // The refusal is the whole reason, with no failure beneath it.
            EXPECT_TRUE(result.error().causes().empty());
        }
    }
}

}  // namespace
}  // namespace corvane::host
