/*
 * Checks how the build number is read from text and how environment variables and the service's
 * URL together give the update source and the version line. Tests of the source first clear the
 * three variables, so settings of the machine running them have no say. Some expectations depend
 * on build_number(): 0 means a developer's build, and tests that suit only one kind of build skip
 * themselves on the other.
 */
#include <gtest/gtest.h>

#include "corvane/update/update_source.hpp"
#include "support/scoped_environment.hpp"

namespace corvane::update {
namespace {

TEST(UpdateSourceBuildNumber, OneRuleForEveryReader) {
    struct Case {
        const char* text;
        std::uint64_t number;
    };
    // Outer white space and one plus sign are allowed around decimal digits; all else gives 0, so
    // 0 stands for unreadable text as well. The largest 64-bit value is kept, and one more gives 0
    // instead of wrapping.
    const Case cases[] = {
        {"10", 10},   {"+10", 10},  {" 10 ", 10}, {"\t10\r\n", 10}, {"0", 0},     {"", 0},
        {"-10", 0},   {"1.0", 0},   {"10a", 0},   {"++10", 0},      {"1 0", 0},   {"18446744073709551615", 18446744073709551615u},
        {"18446744073709551616", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(build_number_from_text(c.text), c.number) << '"' << c.text << '"';
}

TEST(UpdateSourceVersionText, IsTheProjectVersion) { EXPECT_EQ(kVersionText, "0.2.7"); }

TEST(UpdateSourcePlatformKey, NamesThisPlatformsProgram) { EXPECT_EQ(kPlatformKey, "linux-x64"); }

void clear_update_variables(test::ScopedEnvironment& env) {
    for (const char* name : {"CORVANE_UPDATE_URL", "CORVANE_UPDATE_KEY", "CORVANE_UPDATE_CHANNEL"}) env.unset(name);
}

TEST(UpdateSource, BaseKeyAndChannel) {
    test::ScopedEnvironment env;
    clear_update_variables(env);
    // The variable wins over the URL passed in. Its spaces and four closing slashes go before the
    // path is added, so the base has a single slash there.
    env.set("CORVANE_UPDATE_URL", "  https://updates.example//// ");
    auto source = update_source("https://signal.example");
    ASSERT_TRUE(source);
    EXPECT_EQ(source->base, "https://updates.example/v1/updates/");
    EXPECT_EQ(source->channel, UpdateChannel::Release);
    EXPECT_FALSE(source->key.empty());
    EXPECT_EQ(source->key.find_first_of(" \r\n"), std::string::npos);

    env.set("CORVANE_UPDATE_KEY", " not a key ");
    // A key from the environment is passed on untouched, spaces included, and is not checked here.
    EXPECT_EQ(update_source("")->key, " not a key ");

    struct Case {
        const char* channel;
        UpdateChannel expected;
    };
    // Only the whole word dev counts, in either letter case and with spaces around it; devel and
    // unknown names fall back to Release.
    const Case cases[] = {{"dev", UpdateChannel::Dev},        {"DEV", UpdateChannel::Dev},
                          {" dev ", UpdateChannel::Dev},      {"beta", UpdateChannel::Release},
                          {"devel", UpdateChannel::Release},  {"", UpdateChannel::Release},
                          {"release", UpdateChannel::Release}};
    for (const auto& c : cases) {
        env.set("CORVANE_UPDATE_CHANNEL", c.channel);
        EXPECT_EQ(update_source("")->channel, c.expected) << c.channel;
    }
}

TEST(UpdateSource, TheServiceUrlIsTheDefaultPlaceOfARelease) {
    if (build_number() == 0) GTEST_SKIP() << "a developer's build looks for updates only where it is told to";
    test::ScopedEnvironment env;
    clear_update_variables(env);
    EXPECT_EQ(update_source("https://signal.example/")->base, "https://signal.example/v1/updates/");
}

TEST(UpdateSourceVersionLine, SaysTheBuildAndTheDevChannel) {
    test::ScopedEnvironment env;
    clear_update_variables(env);
    const auto number = build_number();
    const std::string plain =
        number == 0 ? "Corvane 0.2.7 (dev build)" : "Corvane 0.2.7 (build " + std::to_string(number) + ")";
    EXPECT_EQ(version_line(), plain);

    // The channel shows only where there is an update source, so a developer's build keeps the
    // plain line until the URL is set.
    env.set("CORVANE_UPDATE_CHANNEL", "dev");
    // A developer's build has no update source until it is told where to look.
    EXPECT_EQ(version_line(), number == 0 ? plain : plain + " dev channel");
    env.set("CORVANE_UPDATE_URL", "https://updates.example");
    EXPECT_EQ(version_line(), plain + " dev channel");
}

TEST(UpdateSourceBuiltInUpdateKey, NoneForADevelopersBuild) {
    if (build_number() != 0) GTEST_SKIP() << "a release build";
    EXPECT_EQ(built_in_update_key(), std::nullopt);
}

}  // namespace
}  // namespace corvane::update
