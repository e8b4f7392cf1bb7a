/*
 * Checks how log directives such as `corvane::session=debug` are parsed and how a list of them
 * decides what is logged. A directive pairs a target with the most detailed level it lets through;
 * one without a target covers whatever has no closer match. Strict parsing fails if an item is
 * bad, while choose_filter picks between a variable's text and the defaults, and uses the defaults
 * when the variable does not parse.
 */
#include <gtest/gtest.h>

#include "corvane/base/log_filter.hpp"

namespace corvane::log {
namespace {

TEST(LogFilterDirective, Parses) {
    struct Case {
        const char* text;
        Directive directive;
    };
    // Level names are read in any mix of case. A lone word that names a level becomes a bare level
    // with an empty target; another lone word is a target and gets Trace, the most detailed level.
    const Case cases[] = {
        {"corvane=info", {"corvane", LevelFilter::Info}},
        {"corvane::session=DEBUG", {"corvane::session", LevelFilter::Debug}},
        {"vererav=Warn", {"vererav", LevelFilter::Warn}},
        {"corvane_client=off", {"corvane_client", LevelFilter::Off}},
        {"error", {"", LevelFilter::Error}},
        {"TRACE", {"", LevelFilter::Trace}},
        {"jexclient", {"jexclient", LevelFilter::Trace}},
    };
    for (const auto& c : cases) {
        const auto directive = parse_directive(c.text);
        ASSERT_TRUE(directive) << c.text << ": " << directive.error().message();
        EXPECT_EQ(*directive, c.directive) << c.text;
    }
}

TEST(LogFilterDirective, RefusesWithAReason) {
    struct Case {
        const char* text;
        const char* reason;
    };
    // The text is split at the first `=`, so `a=b=c` has the target `a` and the level `b=c`.
    // Without `=` the text may be a level or a target, so the reason mentions both.
    const Case cases[] = {
        {"corvane=loud", "`loud` is not a level (trace, debug, info, warn, error or off)"},
        {"corvane=", "`` is not a level (trace, debug, info, warn, error or off)"},
        {"=info", "no target before `=`"},
        {"a=b=c", "`b=c` is not a level (trace, debug, info, warn, error or off)"},
        {"corvane:session=info", "`corvane:session` is not a target (names joined by `::`)"},
        {"corvane::=info", "`corvane::` is not a target (names joined by `::`)"},
        {"jex-link=info", "`jex-link` is not a target (names joined by `::`)"},
        {"corvane info", "`corvane info` is neither a level (trace, debug, info, warn, error or off) nor a target"},
    };
    for (const auto& c : cases) {
        const auto directive = parse_directive(c.text);
        ASSERT_FALSE(directive) << c.text;
        EXPECT_EQ(directive.error().message(), c.reason) << c.text;
    }
}

TEST(LogFilter, TheMostSpecificDirectiveDecides) {
    // `corvane` is given twice, and the later `debug` replaces `info`. `corvane::capture` is the
    // closer match for its own events, so `error` holds there although its parent allows `debug`.
    // The bare `warn` covers targets such as `jexclient` that match nothing else.
    const auto filter = parse_filter_strict("warn,corvane=info,corvane::capture=error,vererav=off,corvane=debug");
    ASSERT_TRUE(filter);
    struct Case {
        Level level;
        const char* target;
        bool passes;
    };
    const Case cases[] = {
        {Level::Debug, "corvane", true},             // the later corvane directive counts
        {Level::Trace, "corvane", false},
        {Level::Debug, "corvane::session", true},    // below corvane
        {Level::Warn, "corvane::capture", false},    // its own directive is stricter
        {Level::Error, "corvane::capture", true},
        {Level::Error, "vererav::host", false},      // off
        {Level::Info, "corvane_client::app", false}, // not below corvane: the bare level applies
        {Level::Warn, "corvane_client::app", true},
        {Level::Warn, "jexclient", true},
    };
    for (const auto& c : cases) EXPECT_EQ(filter->enabled(c.level, c.target), c.passes) << c.target;
}

TEST(LogFilter, NothingPassesWithoutADirective) {
    const Filter filter;
    EXPECT_FALSE(filter.enabled(Level::Error, "corvane"));
    const auto only_targets = parse_filter_strict("corvane=info");
    EXPECT_FALSE(only_targets->enabled(Level::Error, "vererav"));
}

TEST(LogFilter, StrictSkipsEmptyItemsAndFailsOnABadOne) {
    const auto filter = parse_filter_strict(" corvane=info,, ,vererav=warn,");
    ASSERT_TRUE(filter);
    EXPECT_EQ(filter->directives(),
              (std::vector<Directive>{{"corvane", LevelFilter::Info}, {"vererav", LevelFilter::Warn}}));
    EXPECT_TRUE(parse_filter_strict("")->directives().empty());
    EXPECT_TRUE(parse_filter_strict(",,")->directives().empty());
    EXPECT_FALSE(parse_filter_strict("corvane=info,corvane=loud"));
}

TEST(LogFilter, ChoosesTheVariableOrTheDefaults) {
    // The test passes kHostDirectives as the default text, so this list must match what that
    // constant parses to.
    const std::vector<Directive> defaults{{"corvane", LevelFilter::Info}, {"vererav", LevelFilter::Info}};
    struct Case {
        const char* what;
        std::optional<std::string> variable;
        std::vector<Directive> directives;
    };
    // An unset variable gives the defaults, but an empty one gives no directives, so nothing is
    // logged. One bad item discards the whole variable, including its good `corvane=debug`.
    const Case cases[] = {
        {"not set", std::nullopt, defaults},
        {"set and good", "corvane::session=trace", {{"corvane::session", LevelFilter::Trace}}},
        {"set but empty: no directive", "", {}},
        {"only commas: no directive", ",,", {}},
        {"one bad among good ones: the defaults", "corvane=debug,corvane=loud", defaults},
        {"not text: the defaults", "corvane=\xff", defaults},
    };
    for (const auto& c : cases) {
        std::string reported;
        const auto filter = choose_filter(c.variable, kHostDirectives, [&](std::string_view line) { reported += line; });
        EXPECT_EQ(filter.directives(), c.directives) << c.what;
        // A variable that does not parse is passed over without a report; bad items in the default
        // text do get one, as the next test shows.
        EXPECT_EQ(reported, "") << c.what;
    }
}

TEST(LogFilter, ReportsAndSkipsBadDefaultDirectives) {
    std::string reported;
    // The default text is read leniently: each bad item is skipped with its own report line, the
    // empty one is skipped silently, and the good ones around them stay.
    const auto filter = choose_filter(std::nullopt, "corvane=info,corvane=loud,,=warn,vererav=warn",
                                      [&](std::string_view line) { reported += line; });
    EXPECT_EQ(filter.directives(),
              (std::vector<Directive>{{"corvane", LevelFilter::Info}, {"vererav", LevelFilter::Warn}}));
    EXPECT_EQ(reported,
              "ignoring `corvane=loud`: `loud` is not a level (trace, debug, info, warn, error or off)\n"
              "ignoring `=warn`: no target before `=`\n");
}

TEST(LogFilter, DefaultsReadCleanly) {
    for (const auto defaults : {kHostDirectives, kWindowDirectives}) {
        EXPECT_TRUE(parse_filter_strict(defaults)) << defaults;
    }
    const auto window = parse_filter_strict(kWindowDirectives);
    // In the window's defaults `vererav` is held to warnings and errors, while `corvane_client`
    // may also log at info.
    EXPECT_TRUE(window->enabled(Level::Warn, "vererav::session"));
    EXPECT_FALSE(window->enabled(Level::Info, "vererav::session"));
    EXPECT_TRUE(window->enabled(Level::Info, "corvane_client::app"));
}

}  // namespace
}  // namespace corvane::log
