/*
 * Runs the whole update check against a local signed feed: look at the manifest, offer or install
 * the release, and report through the shared UpdateState. A scripted clock replaces real waiting,
 * and its sleep hook lets a test act in the middle of a check as a person would. A test serves a
 * release first and then calls pass(), which returns true after an install, false when there was
 * nothing to do, and an error when an install failed. The last tests cover the loop around the
 * passes and the wait between them.
 */
#include <functional>

#include <gtest/gtest.h>

#include "corvane/platform/program_path.hpp"
#include "corvane/update/update_check.hpp"
#include "feed_testing.hpp"

namespace corvane::update {
namespace {

namespace fs = std::filesystem;
using testing::FeedRelease;
using testing::read_text;

// Wall-clock time that moves only by the check's own sleeps; each sleep may run the test's step.
class ScriptedClock final : public CheckClock {
public:
    std::chrono::system_clock::time_point now() override { return now_; }
    // The count and the time move before the hook runs, so the hook sees the current sleep
    // included and may itself set the clock back.
    void sleep(std::chrono::milliseconds duration) override {
        ++sleeps;
        now_ += duration;
        if (on_sleep) on_sleep();
    }
    void set_back(std::chrono::seconds by) { now_ -= by; }

    std::function<void()> on_sleep{};
    int sleeps = 0;

private:
    // A fixed start makes each run the same, whatever the machine's clock says.
    std::chrono::system_clock::time_point now_{std::chrono::seconds(1800000000)};
};

std::optional<UpdateNotice> notice_of(UpdateState& state) { return update_status_text(state); }

class UpdateCheck : public testing::FeedTest {
protected:
    UpdateCheck() {
        fs::create_directories(place_.program.parent_path());
        write_program("the running program");
    }

    void write_program(std::string_view text) {
        testing::write_text(place_.program, text);
        fs::permissions(place_.program, fs::perms::owner_all);
    }

    // The state, the last failed build and the clock outlive a single pass, so calling this again
    // acts as the next look of the same process. The source is built anew each time because
    // serve() replaces the server. A test must call serve() or serve_release() first, since
    // source() reads the server's address.
    Result<bool> pass() { return run_update_check(state_, source(), place_, last_failed_, clock_); }

    UpdateState state_;
    ScriptedClock clock_;
    std::optional<std::uint64_t> last_failed_;
    // Build 10 is one below the default FeedRelease's 11, so a default release counts as newer.
    // The install folder is not the program's, so the program is swapped directly unless a test
    // changes that. temp_ belongs to the base class and therefore exists before this initializer
    // uses it.
    CheckPlace place_{.program = temp_.path() / "bin" / platform::program_file_name("corvane"),
                      .install_folder = temp_.path() / "installed",
                      .this_build = 10};
};

TEST_F(UpdateCheck, ANewerBuildIsInstalledWhenNobodyIsDisturbed) {
    FeedRelease release;
    serve_release(release);
    state_.idle = true;
    const auto installed = pass();
    ASSERT_TRUE(installed) << installed.error().chain_text();
    EXPECT_TRUE(*installed);
    EXPECT_EQ(read_text(place_.program), release.program);
    EXPECT_EQ(read_text(place_.program.parent_path() / platform::program_file_name("corvane.old")), "the running program");
    EXPECT_EQ(notice_of(state_), (UpdateNotice{"Updated to 0.2.8: starting again", false}));
    EXPECT_TRUE(download_folders().empty());
    // With `idle` already set, the install goes ahead without one look at the clock.
    EXPECT_EQ(clock_.sleeps, 0);
}

TEST_F(UpdateCheck, TheOfferWaitsForThePersonsRequest) {
    FeedRelease release;
    serve_release(release);
    std::vector<std::optional<UpdateNotice>> seen;
    clock_.on_sleep = [&] {
        seen.push_back(notice_of(state_));
        // Three looks go by before the person asks.
        if (clock_.sleeps == 3) state_.install_now = true;
    };
    const auto installed = pass();
    ASSERT_TRUE(installed) << installed.error().chain_text();
    EXPECT_TRUE(*installed);
    // Asked for, the restart does not wait for `idle`.
    EXPECT_EQ(clock_.sleeps, 3);
    ASSERT_EQ(seen.size(), 3u);
    for (const auto& notice : seen) EXPECT_EQ(notice, (UpdateNotice{"Update to 0.2.8", true}));
    // The request is used up by the install, so it cannot carry over to a later offer.
    EXPECT_FALSE(state_.install_now);
    EXPECT_EQ(read_text(place_.program), release.program);
}

TEST_F(UpdateCheck, AFailedInstallIsNotTriedAgainForTheSameBuild) {
    serve_release(FeedRelease{});
    state_.idle = true;
    // A program that is not there cannot be moved aside.
    fs::remove(place_.program);
    const auto first = pass();
    ASSERT_FALSE(first);
    EXPECT_TRUE(first.error().chain_text().starts_with(
        fmt::format("Corvane 0.2.8 was not installed: could not replace {}: ", place_.program.string())))
        << first.error().chain_text();
    // The build number is remembered, not the version, and it is what the next pass compares.
    EXPECT_EQ(last_failed_, 11u);
    EXPECT_TRUE(download_folders().empty());

    // The test puts the failure into the status itself, so that the second pass can be seen to
    // leave it there.
    set_update_status(state_, update_status::Failed{first.error().chain_text()});
    const auto second = pass();
    ASSERT_TRUE(second);
    EXPECT_FALSE(*second);
    EXPECT_EQ(notice_of(state_), (UpdateNotice{first.error().chain_text(), false})) << "the failure stays in view";

    // A later build is tried.
    FeedRelease later;
    later.version = "0.2.9";
    later.build = 12;
    serve_release(later);
    const auto third = pass();
    // The program is still absent, so this fails too. The failure is the proof that build 12 was
    // tried and not skipped like build 11.
    ASSERT_FALSE(third);
    EXPECT_TRUE(third.error().chain_text().starts_with("Corvane 0.2.9 was not installed: ")) << third.error().chain_text();
    EXPECT_EQ(last_failed_, 12u);
}

TEST_F(UpdateCheck, RefusedReleasesSwapNothing) {
    struct Case {
        const char* shows;
        FeedRelease release;
        bool forged;
        std::optional<std::string> failure_start;  // none: a quiet pass
    };
    FeedRelease other_platform;
    other_platform.platform = "plan9-mips";
    FeedRelease oversized;
    // The program text served is 27 bytes long, so a stated size of 10 is exceeded during the
    // download.
    oversized.size = 10;
    FeedRelease mismatched;
    // The stated size stays right here, so only the digest can reveal the difference.
    mismatched.sha256 = testing::sha256_of("another program");
    const Case cases[] = {
        {"a manifest with a bad signature", FeedRelease{}, true, std::nullopt},
        {"no file for this platform", other_platform, false, std::nullopt},
        {"a file larger than the manifest says", oversized, false, "Corvane 0.2.8 was not installed: could not fetch "},
        {"a file of another content", mismatched, false,
         "Corvane 0.2.8 was not installed: the update file is wrong: its SHA-256 is not the manifest's"},
    };
    testing::TestSigner stranger;
    for (const auto& c : cases) {
        // The stranger signs the manifest, while source() still gives the feed's own key, so the
        // signature cannot match.
        serve(release_files(c.release, c.forged ? &stranger : nullptr));
        state_.idle = true;
        set_update_status(state_, update_status::Failed{"an earlier failure"});
        const auto result = pass();
        if (c.failure_start) {
            ASSERT_FALSE(result) << c.shows;
            EXPECT_TRUE(result.error().chain_text().starts_with(*c.failure_start))
                << c.shows << ": " << result.error().chain_text();
        } else {
            ASSERT_TRUE(result) << c.shows;
            EXPECT_FALSE(*result) << c.shows;
        }
        EXPECT_EQ(read_text(place_.program), "the running program") << c.shows;
        // One entry means the running program alone: neither a moved-aside copy nor a half-made
        // new one is left beside it.
        EXPECT_EQ(std::distance(fs::directory_iterator(place_.program.parent_path()), fs::directory_iterator()), 1)
            << c.shows;
        EXPECT_TRUE(download_folders().empty()) << c.shows;
    }
}

TEST_F(UpdateCheck, AFeedOutOfReachIsSilentAndNothingNewerIsQuiet) {
    // The server answers but has no files, so the manifest cannot be fetched.
    serve({});
    set_update_status(state_, update_status::Available{"0.2.8"});
    const auto unreachable = pass();
    ASSERT_TRUE(unreachable);
    EXPECT_FALSE(*unreachable);
    EXPECT_EQ(notice_of(state_), (UpdateNotice{"Update to 0.2.8", true})) << "a failed look changes nothing";

    FeedRelease same;
    // The build equals the running one, so nothing is newer. This pass did read the feed, and
    // therefore clears the earlier offer, unlike the failed look above.
    same.build = 10;
    serve_release(same);
    const auto nothing = pass();
    ASSERT_TRUE(nothing);
    EXPECT_FALSE(*nothing);
    EXPECT_EQ(notice_of(state_), std::nullopt);
}

TEST_F(UpdateCheck, TheInstalledProgramNeedsAServiceSignature) {
    FeedRelease release;
    release.with_sig = false;
    serve_release(release);
    // Making the program's own folder the install folder turns it into the installed program, for
    // which a signature is required.
    place_.install_folder = place_.program.parent_path();
    const auto result = pass();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().chain_text(),
              "Corvane 0.2.8 was not installed: this release has no service signature: the Corvane service would not "
              "install it");
    EXPECT_EQ(last_failed_, 11u);
}

TEST_F(UpdateCheck, TheLoopEndsAfterAnInstall) {
    serve_release(FeedRelease{});
    auto state = std::make_shared<UpdateState>();
    state->idle = true;
    // The test finishes only if the loop returns after the install. `idle` is set beforehand
    // because nothing here would set it later.
    update_loop(state, source(), place_, clock_);
    EXPECT_EQ(update_status_text(*state), (UpdateNotice{"Updated to 0.2.8: starting again", false}));
}

TEST(UpdateCheckWait, SixHoursOrAClockSetBack) {
    ScriptedClock clock;
    wait_for_next_pass(clock);
    // 360 sleeps over six hours come to one minute each.
    EXPECT_EQ(clock.sleeps, 360);

    ScriptedClock set_back;
    set_back.on_sleep = [&] {
        // After five one-minute sleeps the clock goes back an hour, to 55 minutes before the wait
        // began. The wait must end there, or it would last longer than six hours by the time set
        // back.
        if (set_back.sleeps == 5) set_back.set_back(std::chrono::hours(1));
    };
    wait_for_next_pass(set_back);
    EXPECT_EQ(set_back.sleeps, 5);
}

}  // namespace
}  // namespace corvane::update
