/*
 * Runs the built program's `check-update` command as a child process against a local HTTPS feed,
 * and judges it by its exit code, its output and what is left on disk. A test first puts a
 * release, or an empty or silent feed, on the server; only then does it start the command, since
 * the child's environment carries that server's address, key and certificate. Tests that install
 * from the feed work on a private copy, so the program under test is not itself replaced. The
 * /proc helpers serve the test that kills the command in mid-transfer and then follows its curl
 * child.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>

#include "corvane/platform/program_path.hpp"
#include "feed_testing.hpp"
#include "support/crash_points.hpp"
#include "support/eventually.hpp"
#include "update_testing.hpp"

namespace corvane::update {
namespace {

namespace fs = std::filesystem;
using testing::FeedRelease;
using testing::read_text;

// A child process of `parent` whose program is `name`, or 0.
int child_named(int parent, std::string_view name) {
    std::error_code code;
    // The error code keeps a failing directory read from throwing: the scan just ends, and the
    // result is 0.
    for (fs::directory_iterator processes("/proc", code), end; !code && processes != end; processes.increment(code)) {
        const auto id = processes->path().filename().string();
        // /proc also holds entries such as "self" and "meminfo"; only names made of digits are
        // processes.
        if (id.empty() || !std::ranges::all_of(id, [](char c) { return c >= '0' && c <= '9'; })) continue;
        const auto stat = read_text(processes->path() / "stat");
        // A stat line reads like "812 (curl) S 790 ...". The name in parentheses may itself hold
        // spaces or a ")", so it runs from the first "(" to the last ")", and the state and parent
        // are parsed after that. Here that gives "curl", 'S' and 790.
        const auto close = stat.rfind(')');
        if (close == std::string::npos || stat.find('(') == std::string::npos) continue;
        const auto command = stat.substr(stat.find('(') + 1, close - stat.find('(') - 1);
        int parent_id = 0;
        char state = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent_id) != 2) continue;
        if (parent_id == parent && command == name) return std::atoi(id.c_str());
    }
    return 0;
}

// The state letter stands two characters after the last ")", past one space, as in "(curl) Z". The
// length is checked before that character is read.
bool is_zombie(int pid) {
    const auto stat = read_text(fmt::format("/proc/{}/stat", pid));
    const auto close = stat.rfind(')');
    return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z';
}

// `corvane check-update` as its own process against the local feed.
class CheckUpdateE2e : public testing::FeedTest {
protected:
    // Reads server_, so a feed must be served first. The address gets two extra slashes on
    // purpose: first_lines() expects it printed without them. HOME and TMPDIR keep the command's
    // files in the test's folder, and no_proxy keeps curl from sending local requests to a proxy.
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

    // What the command prints before it has an answer from the feed; a failed check leaves exactly
    // this on standard output.
    std::string first_lines() const {
        return fmt::format("This is Corvane {} (build {}).\nLooking at {}/v1/updates/ (release channel)\n", kVersionText,
                           build_number(), service_url());
    }

    // A copy of the program under test in a folder of the test's own, to be replaced.
    fs::path program_copy(const std::string& name) {
        // The folder holds only the copy, so the ".new" and ".old" files of a swap land beside it.
        // The name matters: --install refuses a program that is not called as an installed one is.
        const auto folder = temp_.path() / "bin";
        fs::create_directories(folder);
        fs::copy_file(test::corvane_program(), folder / name, fs::copy_options::overwrite_existing);
        return folder / name;
    }
};

TEST_F(CheckUpdateE2e, UpToDate) {
    FeedRelease same;
    // An equal build number already counts as up to date.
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
    EXPECT_TRUE(fs::is_empty(temp_.path() / ".cache/corvane"));
}

TEST_F(CheckUpdateE2e, AFeedFailure) {
    // The release is newer and well formed but signed with a key other than the one in the
    // environment, so the signature alone can make the check fail.
    testing::TestSigner stranger;
    FeedRelease newer;
    newer.build = build_number() + 1;
    serve(release_files(newer, &stranger));
    const auto result = check_update({});
    EXPECT_EQ(result.exit_code, 1) << result.output();
    // Nothing about the release is announced when its signature is wrong.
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
    // It runs, as the program it replaced did.
    const auto ran = test::run_child(program, {}, {});
    EXPECT_EQ(ran.out, "new program\n") << ran.output();
}

TEST_F(CheckUpdateE2e, AKillAtAnyStepOfTheSwapLeavesAWholeProgram) {
    if (test::strace_program().empty()) GTEST_SKIP() << "strace is not installed, or may not trace here";
    FeedRelease newer;
    newer.build = build_number() + 1;
    serve_release(newer);
    const auto program = program_copy(platform::program_file_name("corvane"));
    const auto size = fs::file_size(program);
    const auto folder = program.parent_path();
    const auto staged = folder / platform::program_file_name("corvane.new");
    // The points follow the order of the swap. Several call names stand for one step because the C
    // library may use any of them, depending on the platform.
    const test::KillPoint points[] = {
        {"writing the new program beside this one", {"write"}, staged},
        {"giving this program its second name", {"link", "linkat"}, folder / platform::program_file_name("corvane.old")},
        {"renaming the new program over this one", {"rename", "renameat", "renameat2"}, staged},
    };
    // All rounds share one folder, so whatever an earlier kill left there is met by the next round
    // and by the uninterrupted install at the end.
    for (const auto& point : points) {
        auto words = test::strace_words(point);
        // strace's own options come first, then the program to trace and its arguments.
        words.insert(words.end(), {program.string(), "check-update", "--install"});
        const auto killed = test::run_child(test::strace_program(), words, environment());
        // A clean exit would mean that the kill never struck and the round proved nothing.
        EXPECT_NE(killed.exit_code, 0) << point.shows << killed.output();
        EXPECT_EQ(killed.out.find("Installed:"), std::string::npos) << point.shows << killed.output();
        // The program is whole: its size, and it starts.
        EXPECT_EQ(fs::file_size(program), size) << point.shows;
        const auto version = test::run_child(program, {"version"}, {});
        EXPECT_EQ(version.exit_code, 0) << point.shows << version.output();
        EXPECT_TRUE(version.out.starts_with("Corvane ")) << point.shows << version.output();
    }
    const auto finished = check_update({"--install"}, program);
    ASSERT_EQ(finished.exit_code, 0) << finished.output();
    EXPECT_EQ(read_text(program), newer.program);
}

TEST_F(CheckUpdateE2e, ATransferEndsWithTheCommand) {
    // A feed that answers the manifest's request and then says nothing more.
    serve({}, {{"/v1/updates/manifest.json", test::HttpsFileServer::Endless::Silence}});
    test::BackgroundChild command(test::corvane_program(), {"check-update"}, environment());
    ASSERT_EQ(command.read_line(), fmt::format("This is Corvane {} (build {}).", kVersionText, build_number()));
    int transfer = 0;
    // The lambda stores the pid it finds, so `transfer` still names curl after its parent is gone
    // and can no longer be searched by.
    ASSERT_TRUE(test::eventually([&] { return (transfer = child_named(command.pid(), "curl")) != 0; }));
    // SIGKILL cannot be caught, so curl's end cannot depend on cleanup code in the command.
    command.signal(SIGKILL);
    ASSERT_TRUE(command.wait_for_exit());
    // The orphan passes to another parent, which may be slow to reap it or never do so, as in some
    // containers; a zombie therefore counts as ended.
    EXPECT_TRUE(test::eventually([&] { return !fs::exists(fmt::format("/proc/{}", transfer)) || is_zombie(transfer); },
                                 std::chrono::seconds(10)));
}

TEST_F(CheckUpdateE2e, RefusalsBeforeAnyDownload) {
    FeedRelease newer;
    newer.build = build_number() + 1;
    serve_release(newer);
    // Channel names are matched by case: "Dev" is refused although "dev" is valid.
    const auto channel = check_update({"--channel", "Dev"});
    EXPECT_EQ(channel.exit_code, 1);
    EXPECT_NE(channel.err.find("Error: --channel is release or dev, not Dev"), std::string::npos) << channel.err;

    const auto copy = program_copy("corvane-copy");
    // The name is judged only after the manifest has been checked, so the release is still
    // announced on standard output before the error.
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
    // environment() needs a server to read from, even though its address is taken out again below.
    serve({});
    auto env = environment();
    // The key stays set, so the missing address alone brings up the explanation; exit code 0 shows
    // that this is not treated as an error, even with --install.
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
