/*
 * Checks how the tray's command line becomes a pipe name, a mode and the words passed on to its
 * window. The words are first split at a double dash; the tray's own part then decides the mode
 * and, through a set of lookup functions, the host's pipe. Those lookups are replaced here by
 * recorders, so no service or state folder is needed and a test can see which of them were
 * consulted. Most checks are tables whose rows differ in one detail of the input.
 */
#include "tray_options.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvane/base/text.hpp"

namespace corvane::tray {
namespace {

using Strings = std::vector<std::string>;

// A name must begin with CorvaneHost in that exact case and may go on with letters, digits and
// hyphens. Blanks, underscores, dots, slashes and quotes are refused, and the error repeats the
// name escaped, so a line break in it cannot split the message.
TEST(TrayOptions, PipeNamesAreCheckedAndShownQuoted) {
    struct Case {
        std::string name;
        bool accepted;
    } const cases[] = {
        {"CorvaneHost-0123456789abcdef", true},
        {"CorvaneHost", true},
        {"CorvaneHost-ABC-1", true},
        {"CorvaneHos", false},
        {"corvanehost-1", false},
        {"CorvaneHost x", false},
        {"CorvaneHost_1", false},
        {"CorvaneHost-../../x", false},
        {"CorvaneHost-\"a\\\n", false},
        {"", false},
    };
    for (const auto& c : cases) {
        const auto checked = check_pipe_name(c.name);
        EXPECT_EQ(checked.has_value(), c.accepted) << c.name;
        if (!checked) {
            EXPECT_EQ(checked.error().message(), "--pipe takes the name a host gave its tray, not " + debug_quote(c.name));
        }
    }
    EXPECT_EQ(debug_quote("CorvaneHost x"), "\"CorvaneHost x\"");
    // Quote and backslash get a backslash, a newline becomes \n, and the control character 1 is
    // written as its hexadecimal code in braces.
    EXPECT_EQ(debug_quote("a\"b\\c\nd\x01"), "\"a\\\"b\\\\c\\nd\\u{1}\"");
}

// Only the first double dash separates and is dropped; a later one belongs to the window's words
// and stays among them. When it comes first, the tray's own part is empty.
TEST(TrayOptions, WordsSplitAtTheFirstDoubleDash) {
    const Strings words{"--pipe", "CorvaneHost", "--", "--state", "D:\\data", "--", "--host", "abc"};
    const auto split = split_tray_words(words);
    EXPECT_EQ(split.own, (Strings{"--pipe", "CorvaneHost"}));
    EXPECT_EQ(split.window_args, (Strings{"--state", "D:\\data", "--", "--host", "abc"}));

    const Strings only_window{"--", "--state", "D:\\data", "--host", "abc"};
    const auto window = split_tray_words(only_window);
    EXPECT_TRUE(window.own.empty());
    EXPECT_EQ(window.window_args.size(), 4u);
}

// The order of the words does not matter, the order of the checks does: forget comes before cover
// screens, cover screens before pairing, and the lock before idle minutes. An option without a
// value after it counts as not given.
TEST(TrayOptions, TheModeIsTheFirstThatApplies) {
    struct Case {
        const char* what;
        Strings words;
        TrayMode mode;
    } const cases[] = {
        {"nothing: the icon", {}, mode::Icon{}},
        {"a --pipe without a value", {"--pipe"}, mode::Icon{}},
        {"pairing", {"--pairing"}, mode::Pairing{}},
        {"pairing for the window", {"--pairing", "--from", "window"}, mode::Pairing{host::Asker::Window}},
        {"pairing for anyone else", {"--from", "phone", "--pairing"}, mode::Pairing{host::Asker::Tray}},
        {"forget wins over privacy", {"--cover-screens", "on", "--forget", "X"}, mode::Forget{"X"}},
        {"cover screens", {"--cover-screens", "off", "--pairing"}, mode::Privacy{privacy::CoverScreens{false}}},
        {"only the lock is changed", {"--idle-minutes", "30", "--lock-when-ended", "off"},
         mode::Privacy{privacy::LockWhenEnded{false}}},
        {"minutes with a plus", {"--idle-minutes", "+15"}, mode::Privacy{privacy::IdleMinutes{15}}},
        {"the most minutes", {"--idle-minutes", "4294967295"}, mode::Privacy{privacy::IdleMinutes{4294967295u}}},
        {"an option as the last word is absent", {"--forget"}, mode::Icon{}},
    };
    for (const auto& c : cases) {
        const auto mode = tray_mode(c.words);
        ASSERT_TRUE(mode) << c.what << ": " << mode.error().chain_text();
        EXPECT_EQ(*mode, c.mode) << c.what;
    }
}

// Minutes must fill an unsigned 32-bit number with nothing left over: 4294967295 passes above,
// 4294967296 is one too many, and a trailing blank is refused too.
TEST(TrayOptions, BadValuesEndTheTray) {
    struct Case {
        Strings words;
        std::string message;
    } const cases[] = {
        {{"--idle-minutes", "-1"}, "--idle-minutes is a number of minutes"},
        {{"--idle-minutes", ""}, "--idle-minutes is a number of minutes"},
        {{"--idle-minutes", "4294967296"}, "--idle-minutes is a number of minutes"},
        {{"--idle-minutes", "1 "}, "--idle-minutes is a number of minutes"},
        {{"--cover-screens", "yes"}, "--cover-screens is on or off, not yes"},
    };
    for (const auto& c : cases) {
        const auto mode = tray_mode(c.words);
        ASSERT_FALSE(mode) << c.words[1];
        EXPECT_EQ(mode.error().message(), c.message);
        // The number errors also carry the underlying reason as a cause; message() gives only the
        // outermost sentence.
        if (c.words[0] == "--idle-minutes") {
            EXPECT_FALSE(mode.error().causes().empty());
        }
    }
}

// Input and output in one: a test sets service and gives device_id any value to say that an
// identity exists; the lookups count folder requests and overwrite device_id with the identity's
// real id.
struct LookupRecord {
    int state_dirs = 0;
    bool service = false;
    std::optional<std::string> device_id{};
};

// The functions hold the record by reference, so it must outlive the lookup.
PipeLookup recording_lookup(LookupRecord& record) {
    return PipeLookup{
        .service_host = [&record] { return record.service; },
        .host_state_dir = [&record](Words words) -> Result<host::StateDir> {
            ++record.state_dirs;
            return host::StateDir{option_value(words, "--state").value_or("/home/me/.config/Corvane/host"), false};
        },
        .find_identity = [&record](const host::StateDir&) -> Result<std::optional<link::Identity>> {
            if (!record.device_id) return std::optional<link::Identity>();
            auto identity = link::generate_identity();
            record.device_id = identity.device_id().text();
            return std::optional<link::Identity>(std::move(identity));
        },
    };
}

// An explicit --pipe wins without a look at any folder, and the service's fixed name needs none
// either. With --state the folder's identity decides, although the record still says that the
// service is the host.
TEST(TrayOptions, ThePipeComesFromTheOptionTheServiceOrTheHostsIdentity) {
    LookupRecord record;
    const auto lookup = recording_lookup(record);

    const Strings given{"--pipe", "CorvaneHost-abc", "--state", "/s"};
    EXPECT_EQ(tray_pipe_name(given, lookup).value(), "CorvaneHost-abc");
    EXPECT_EQ(record.state_dirs, 0);

    record.service = true;
    EXPECT_EQ(tray_pipe_name(Strings{}, lookup).value(), "CorvaneHost");
    EXPECT_EQ(record.state_dirs, 0);

    // A state folder names its own host's pipe, service or not.
    record.device_id = "";
    const Strings state{"--state", "/s"};
    const auto from_state = tray_pipe_name(state, lookup);
    ASSERT_TRUE(from_state) << from_state.error().chain_text();
    // The name ends in the first 16 characters of the device id that find_identity has just
    // written to the record.
    EXPECT_EQ(*from_state, "CorvaneHost-" + record.device_id->substr(0, 16));
}

// Leaving device_id unset makes find_identity succeed with no identity. That is turned into an
// error naming the folder, and no identity is created for it.
TEST(TrayOptions, AFolderWithoutAnIdentityHasNoHostAndGetsNone) {
    LookupRecord record;
    const Strings state{"--state", "/srv/nothing-here"};
    const auto pipe = tray_pipe_name(state, recording_lookup(record));
    ASSERT_FALSE(pipe);
    EXPECT_EQ(pipe.error().chain_text(), "the Corvane host is not running: /srv/nothing-here holds no host's identity");
}

}  // namespace
}  // namespace corvane::tray
