#include <gtest/gtest.h>

#include <algorithm>

#include "corvane/platform/program_path.hpp"
#include "feed_testing.hpp"

namespace corvane::update {
namespace {

namespace fs = std::filesystem;
using testing::FeedRelease;
using testing::read_text;

// `corvane check-update` as its own process against the local feed.
class CheckUpdateE2e : public testing::FeedTest {
protected:
    std::map<std::string, std::string> environment() const {
        return {
            {"CORVANE_UPDATE_URL", service_url() + "//"},
            {"CORVANE_UPDATE_KEY", signer_.key_text()},
            {"CURL_CA_BUNDLE", server_->certificate_file().string()},
            {"HOME", temp_.path().string()},
            {"TMPDIR", temp_.path().string()},
            {"NO_COLOR", "1"},
            {"no_proxy", "*"},
        };
    }

    test::ChildResult check_update(const std::vector<std::string>& words, const fs::path& program = test::corvane_program()) {
        std::vector<std::string> all{"check-update"};
        all.insert(all.end(), words.begin(), words.end());
        return test::run_child(program, all, environment());
    }

    std::string first_lines() const {
        return fmt::format("This is Corvane {} (build {}).\nLooking at {}/v1/updates/ (release channel)\n", kVersionText,
                           build_number(), service_url());
    }

    // A copy of the program under test in a folder of the test's own, to be replaced.
    fs::path program_copy(const std::string& name) {
        const auto folder = temp_.path() / "bin";
        fs::create_directories(folder);
        fs::copy_file(test::corvane_program(), folder / name, fs::copy_options::overwrite_existing);
        return folder / name;
    }
};

TEST_F(CheckUpdateE2e, UpToDate) {
    FeedRelease same;
    same.build = build_number();
    serve_release(same);
    const auto result = check_update({});
    EXPECT_EQ(result.exit_code, 0) << result.output();
    EXPECT_EQ(result.out, first_lines() + "Nothing newer there: this is up to date.\n");
}

TEST_F(CheckUpdateE2e, AnUpdateIsThere) {
    FeedRelease newer;
    newer.build = build_number() + 1;
    newer.notes = "Faster pictures.";
    serve_release(newer);
    const auto result = check_update({});
    EXPECT_EQ(result.exit_code, 0) << result.output();
    EXPECT_EQ(result.out, first_lines() +
                              fmt::format("Corvane 0.2.8 (build {}) is there, and its manifest's signature is good. "
                                          "Faster pictures.\n"
                                          "With --install it is fetched, checked and put in this program's place: {}\n",
                                          newer.build, test::corvane_program().string()));
    // The download folder does not outlive the command.
    EXPECT_FALSE(std::ranges::any_of(fs::directory_iterator(temp_.path()), [](const fs::directory_entry& entry) {
        return entry.path().filename().string().starts_with("corvane-update-");
    }));
}

TEST_F(CheckUpdateE2e, AFeedFailure) {
    testing::TestSigner stranger;
    FeedRelease newer;
    newer.build = build_number() + 1;
    serve(release_files(newer, &stranger));
    const auto result = check_update({});
    EXPECT_EQ(result.exit_code, 1) << result.output();
    EXPECT_EQ(result.out, first_lines());
    EXPECT_NE(result.err.find(fmt::format("Error: {}/v1/updates/manifest.json", service_url())), std::string::npos)
        << result.err;
    EXPECT_NE(result.err.find("the update manifest's signature is wrong"), std::string::npos) << result.err;
}

TEST_F(CheckUpdateE2e, InstallSwapsTheProgram) {
    FeedRelease newer;
    newer.build = build_number() + 1;
    serve_release(newer);
    const auto program = program_copy(platform::program_file_name("corvane"));
    const auto result = check_update({"--install"}, program);
    ASSERT_EQ(result.exit_code, 0) << result.output();
    EXPECT_TRUE(result.out.ends_with(fmt::format(
        "Fetched, and it is the program the release names. It is put in this program's place...\n"
        "Installed: {} is Corvane 0.2.8. What is running now goes on as it is until it starts again.\n",
        program.string())))
        << result.out;
    EXPECT_EQ(read_text(program), newer.program);
    EXPECT_TRUE(fs::exists(program.parent_path() / platform::program_file_name("corvane.old")));
}

TEST_F(CheckUpdateE2e, RefusalsBeforeAnyDownload) {
    FeedRelease newer;
    newer.build = build_number() + 1;
    serve_release(newer);
    const auto channel = check_update({"--channel", "Dev"});
    EXPECT_EQ(channel.exit_code, 1);
    EXPECT_NE(channel.err.find("Error: --channel is release or dev, not Dev"), std::string::npos) << channel.err;

    const auto copy = program_copy("corvane-copy");
    const auto renamed = check_update({"--install"}, copy);
    EXPECT_EQ(renamed.exit_code, 1);
    EXPECT_NE(renamed.out.find("is there, and its manifest's signature is good."), std::string::npos) << renamed.out;
    EXPECT_NE(renamed.err.find(fmt::format("Error: {} is not an installed {}: it is not replaced", copy.string(),
                                           platform::program_file_name("corvane"))),
              std::string::npos)
        << renamed.err;
    EXPECT_NE(read_text(copy), newer.program);
}

TEST_F(CheckUpdateE2e, ADevelopersBuildWithoutFeedSaysHowToTry) {
    if (build_number() != 0) GTEST_SKIP() << "a release build always has its feed";
    serve({});
    auto env = environment();
    env.erase("CORVANE_UPDATE_URL");
    const auto result = test::run_child(test::corvane_program(), {"check-update", "--install"}, env);
    EXPECT_EQ(result.exit_code, 0) << result.output();
    EXPECT_EQ(result.out,
              fmt::format("This is Corvane {} (build 0).\n"
                          "A developer's build (built without CORVANE_BUILD) does not update. To try it, set "
                          "CORVANE_UPDATE_URL\n"
                          "to a service, and CORVANE_UPDATE_KEY to the public key its manifest is signed with.\n",
                          kVersionText));
}

}  // namespace
}  // namespace corvane::update
