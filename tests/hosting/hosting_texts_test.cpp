// The texts the controller makes itself: the set-up's failure from its log, and a device's
// pairing date in the user's time zone and locale.
#include <gtest/gtest.h>

#include "elevated_starts.hpp"
#include "host_poll.hpp"
#include "pairing_date.hpp"
#include "support/scoped_environment.hpp"

namespace corvane::hosting {
namespace {

// The text is looked for in three steps: the last line that starts with "Error:", then the last
// line that isn't blank, then a sentence made from the exit code. The code shows only when the log
// has no text at all, so code 2 goes unmentioned beside "service started".
TEST(HostingTexts, ASetUpFailureIsTheLogsLastErrorLineElseItsLastLine) {
    struct Case {
        const char* what;
        std::string_view log;
        std::uint32_t code;
        std::string_view text;
    };
    // In the third log the second error line wins over the first and over "Installing"; only its
    // leading "Error:" is cut, so the later colon in "could not install: no room" stays.
    const Case cases[] = {
        {"no log", "", 1, "the installer ended with code 1, and said nothing"},
        {"only blank lines", "\r\n  \n\t\n", 5, "the installer ended with code 5, and said nothing"},
        {"the last error line, its causes kept", "Error: first\nInstalling\r\nError: could not install: no room\r\n\n  \n",
         1, "could not install: no room"},
        {"no error line: the last line, trimmed", "copying\n   service started  \n\n", 2, "service started"},
        {"every leading prefix goes", "Error: Error:  twice over\n", 1, "twice over"},
        {"a bare prefix is too short to be an error line", "it failed\nError\n", 1, "Error"},
        {"the word alone counts from six bytes", "it failed\nError:\n", 1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(setup_failure_text(c.log, c.code), c.text);
    }
}

TEST(HostingTexts, APairingDateReadsInTheUsersZoneAndLocale) {
    test::ScopedEnvironment environment;
    // LC_ALL outranks the other locale variables, so the month names don't depend on the machine's
    // settings.
    environment.set("LC_ALL", "C");
    struct Case {
        const char* zone;
        std::uint64_t seconds;
        std::string_view text;
    };
    // New York is five hours behind UTC on that March day, so 14:07 reads 09:07. The Tokyo moment
    // is 23:59:59 UTC on December 31, nine hours earlier than local time: the day and year roll
    // over, and the seconds are dropped, not rounded.
    const Case cases[] = {
        {"UTC", 1772719620, "Mar 5, 2026 14:07"},
        {"UTC", 0, "Jan 1, 1970 00:00"},
        {"America/New_York", 1772719620, "Mar 5, 2026 09:07"},
        {"Asia/Tokyo", 1767225599, "Jan 1, 2026 08:59"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.zone);
        environment.set("TZ", c.zone);
        EXPECT_EQ(paired_date_text(c.seconds), c.text);
    }
    // A count too large for a date gives no text instead of a wrapped one.
    EXPECT_EQ(paired_date_text(~std::uint64_t{0}), std::nullopt);
}

TEST(HostingTexts, OnlyAPipeNameAHostCouldHavePasses) {
    for (const auto* good : {"CorvaneHost", "CorvaneHost-0123456789abcdef", "CorvaneHostX"}) {
        EXPECT_EQ(valid_host_pipe(good), good);
    }
    // These fail on the prefix, which must be whole, in this case and at the very start, or on a
    // character after it: underscore, dot, slash and space are refused, while hyphen, letters and
    // digits pass above.
    for (const auto* bad : {"", "Corvane", "corvanehost", "CorvaneHost_1", "CorvaneHost.x", "CorvaneHost/x",
                            "CorvaneHost x", "XCorvaneHost"}) {
        EXPECT_EQ(valid_host_pipe(bad), std::nullopt) << bad;
    }
}

// The order is fixed: the word "tray", the caller's options unchanged, then the pipe. Without
// options nothing stands between the first and the last.
TEST(HostingTexts, AnElevatedCopyIsTheTrayWithItsOptionsAndThePipe) {
    EXPECT_EQ(hosting_helper_args("CorvaneHost", {"--idle-minutes", "0"}),
              (std::vector<std::string>{"tray", "--idle-minutes", "0", "--pipe", "CorvaneHost"}));
    EXPECT_EQ(hosting_helper_args("CorvaneHost-1", {}), (std::vector<std::string>{"tray", "--pipe", "CorvaneHost-1"}));
}

}  // namespace
}  // namespace corvane::hosting
