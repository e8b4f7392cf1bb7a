// The self-update thread's loop on a wall clock the test moves: when it checks, how it waits, and
// how it ends after an install.
#include <gtest/gtest.h>

#include "window/update_check.hpp"

namespace corvane::client {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;

// A wall clock that moves only when the loop sleeps, and jumps where the test says.
class MovedClock final : public UpdateClock {
public:
    system_clock::time_point now() override { return time_; }
    // Time passes only here, so a wait of hours ends at once and the number of sleeps tells how
    // often the loop looked. The jump comes on top of the slept time and only at the one matching
    // count.
    void sleep(std::chrono::seconds duration) override {
        ++sleeps_;
        time_ += duration;
        if (jump_after_ && sleeps_ == *jump_after_) time_ += jump_;
    }
    // After this many sleeps the clock is moved by `jump` (set back when negative).
    void jump(std::size_t after_sleeps, system_clock::duration jump) {
        jump_after_ = after_sleeps;
        jump_ = jump;
    }
    std::size_t sleeps() const { return sleeps_; }

private:
    system_clock::time_point time_{system_clock::from_time_t(1'700'000'000)};
    std::size_t sleeps_ = 0;
    std::optional<std::size_t> jump_after_;
    system_clock::duration jump_{};
};

// The state is made anew at each call, so a test that wants to read the status afterwards has to
// keep the returned inputs.
UpdateLoopInputs inputs(std::vector<std::string> restart_args = {}) {
    return UpdateLoopInputs{
        .source = update::UpdateSource{.base = "https://updates.example/v1/updates/", .key = "k", .channel = {}},
        .program = "/opt/corvane/corvane",
        .install_folder = std::nullopt,
        .restart_args = std::move(restart_args),
        .state = std::make_shared<update::UpdateState>(),
    };
}

// A check that fails `failures` times, then installs.
struct ScriptedCheck {
    int failures = 0;
    int passes = 0;
    UpdateCheck check() {
        // The returned check points back at this object, which must outlive the loop that calls
        // it.
        return [this](update::UpdateState&, const update::UpdateSource&, const std::filesystem::path&,
                      const std::optional<std::filesystem::path>&, std::optional<std::uint64_t>& refused) -> Result<bool> {
            ++passes;
            refused = 11;
            // With failures = 2, passes 1 and 2 fail and pass 3 reports an install. The count goes
            // up before the comparison.
            if (passes <= failures) return fail("Corvane 1.2 was not installed: the disk is full");
            return true;
        };
    }
};

// Stands in for the restart: the start is recorded with its arguments and answers `starts`, and
// ending the process only counts, so the loop returns to the test.
struct RecordedRestart {
    bool starts = true;
    std::vector<std::vector<std::string>> started;
    int ends = 0;
    UpdateRestart restart() {
        return UpdateRestart{
            .start_program =
                [this](const std::filesystem::path&, const std::vector<std::string>& args) {
                    started.push_back(args);
                    return starts;
                },
            .end_process = [this] { ++ends; },
        };
    }
};

TEST(UpdateCheck, AFailedCheckIsShownAndTriedAgainSixHoursLater) {
    MovedClock clock;
    ScriptedCheck check{.failures = 2};
    RecordedRestart restart;
    const auto in = inputs({"--state", "/home/me/client"});
    update_check_loop(in, check.check(), clock, restart.restart());
    EXPECT_EQ(check.passes, 3);
    EXPECT_EQ(clock.sleeps(), 2u * 360u) << "a look at the clock every 60 s for 6 hours, twice";
    // The scripted check leaves the state alone, so the text found here was put there by the loop
    // after a failure, and the later install did not wipe it.
    EXPECT_EQ(update::update_status_text(*in.state),
              (update::UpdateNotice{"Corvane 1.2 was not installed: the disk is full", false}));
    EXPECT_EQ(restart.started, (std::vector<std::vector<std::string>>{{"--state", "/home/me/client"}}));
    EXPECT_EQ(restart.ends, 1);
}

TEST(UpdateCheck, AClockSetBackEndsTheWaitAtTheNextLook) {
    MovedClock clock;
    // After ten looks the clock stands almost a day before the wait began. Waiting for the old due
    // time would take over 24 hours more, so time running backwards has to end the wait by itself.
    clock.jump(10, -24h);
    wait_for_next_check(clock);
    EXPECT_EQ(clock.sleeps(), 10u);

    MovedClock forward;
    // Three minutes plus 7 hours is past the six-hour wait, so the first look after the jump ends
    // it.
    forward.jump(3, 7h);
    wait_for_next_check(forward);
    EXPECT_EQ(forward.sleeps(), 3u);
}

TEST(UpdateCheck, AProgramThatCannotStartAgainLeavesTheWindowRunning) {
    MovedClock clock;
    ScriptedCheck check;
    RecordedRestart restart;
    restart.starts = false;
    // The call has to return although the start failed: one attempt, and the process is not ended.
    update_check_loop(inputs(), check.check(), clock, restart.restart());
    EXPECT_EQ(restart.started.size(), 1u);
    EXPECT_EQ(restart.ends, 0);
}

TEST(UpdateCheck, NoCheckRunsWhereThisBuildHasNone) {
    EXPECT_EQ(start_update_check("https://signal.example", std::nullopt, {}, std::nullopt), nullptr);
}

TEST(UpdateCheck, AProgramWithAnotherNameNeverChecks) {
    bool checked = false;
    // Both parts are supplied and the address is set below, so a null result cannot come from a
    // lack of either.
    const UpdateCheckParts parts{
        .check = [&](update::UpdateState&, const update::UpdateSource&, const std::filesystem::path&,
                     const std::optional<std::filesystem::path>&, std::optional<std::uint64_t>&) -> Result<bool> {
            checked = true;
            return false;
        },
        .installed_state = [](const std::filesystem::path&, const std::optional<std::filesystem::path>&) {
            return std::uint8_t{2};
        },
    };
    ::setenv("CORVANE_UPDATE_URL", "https://updates.example", 1);
    // EXPECT lets the test run on after a failure, so the variable, which the whole process
    // shares, is still taken away before other tests run.
    EXPECT_EQ(start_update_check("https://signal.example", std::nullopt, {}, parts), nullptr);
    ::unsetenv("CORVANE_UPDATE_URL");
    EXPECT_FALSE(checked);
}

}  // namespace
}  // namespace corvane::client
