#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>

#include <sys/resource.h>
#include <unistd.h>

#include <fmt/ranges.h>

#include "corvane/platform/folder_security.hpp"
#include "corvane/platform/plain_file.hpp"
#include "corvane/platform/system_error.hpp"
#include "corvane/update/update_commands.hpp"
#include "drop_folder.hpp"
#include "hand_over.hpp"
#include "pending_update.hpp"
#include "support/child_process.hpp"
#include "support/crash_points.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/read_only_mount.hpp"
#include "support/scoped_environment.hpp"
#include "update_testing.hpp"

namespace corvane::update {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::write_text;
using namespace std::chrono_literals;

// What a command printed, through a memory stream.
class Printed {
public:
    Printed() : stream_(open_memstream(&buffer_, &size_)) {}
    ~Printed() {
        std::fclose(stream_);
        std::free(buffer_);
    }
    std::FILE* stream() { return stream_; }
    std::string text() {
        std::fflush(stream_);
        return std::string(buffer_, size_);
    }

private:
    char* buffer_ = nullptr;
    std::size_t size_ = 0;
    std::FILE* stream_;
};

// `update` against a scratch program folder on a virtual clock: each of its waits moves the
// clock on and may play the service's next answer into update-result.json.
class UpdateCommandTest : public ::testing::Test {
protected:
    UpdateCommandTest() {
        fs::create_directories(program_folder() / "update");
        write_text(user_program(), kProgram);
        write_text(user_program().string() + ".sig", signer_.file_for(11, kProgram));
    }

    fs::path program_folder() const { return temp_.path() / "Corvane"; }
    fs::path user_program() const { return temp_.path() / "new" / "corvane"; }
    fs::path result() const { return program_folder() / "update-result.json"; }
    std::string mark() const { return testing::sha256_of(read_text(user_program().string() + ".sig")); }
    // The names the run handed its build over under: the one hand-over in the drop folder.
    std::optional<HandOverNames> handed() const {
        for (const auto& entry : fs::directory_iterator(drop())) {
            const auto name = read_drop_name(entry.path().filename().string());
            if (name && name->role == DropRole::Signature) return name->hand_over;
        }
        return std::nullopt;
    }
    // Where the service answers the run: the file of its hand-over's own.
    fs::path answer_file() const {
        const auto names = handed();
        return names ? program_folder() / answer_name(*names) : result();
    }

    // The words expected, with "{answer}" standing for where the run's answer is to be written.
    std::string with_answer_file(std::string words) const {
        const auto at = words.find("{answer}");
        if (at != std::string::npos) words.replace(at, 8, answered_at_.string());
        return words;
    }

    UpdateCommandParts parts() {
        std::function<Result<fs::path>()> answers_folder{};
        if (answers_folder_) answers_folder = [this]() -> Result<fs::path> { return *answers_folder_; };
        return UpdateCommandParts{
            .places = {.program_files_dir = [this]() -> Result<fs::path> { return program_folder(); },
                       .answers_folder = answers_folder},
            .service_installed = [this] { return installed_; },
            .service_running = [this] { return running_; },
            .now = [this] { return now_; },
            .sleep = [this](std::chrono::milliseconds time) {
                now_ += time;
                ++sleeps_;
                if (!answers_.empty() && sleeps_ >= answers_.front().first) {
                    answered_at_ = answer_file();
                    write_text(answered_at_, answers_.front().second);
                    answers_.erase(answers_.begin());
                }
                if (service_) service_();
            },
        };
    }

    Status run(std::vector<std::string> words) { return update_command(Words(words), parts(), printed_.stream()); }

    fs::path drop() const { return program_folder() / "update"; }
    // What runs before left there (a service that never came, say).
    void empty_drop() const {
        for (const auto& entry : fs::directory_iterator(drop())) fs::remove(entry.path());
    }

    // The service's watcher at each wait, taking this user's requests: a service that reads the
    // shared names only sweeps every other name away, as such a service does. It answers
    // "installing" as it takes a request and "installed" a few waits later.
    void play_service(bool reads_own_names) {
        service_ = [this, reads_own_names] {
            // A service of this build answers users' own names in its answers folder.
            const auto answers = taken_ && taken_->user && answers_folder_ ? *answers_folder_ : program_folder();
            if (taken_ && sleeps_ == taken_at_ + 5 && answers_written_) {
                write_text(answers / answer_name(*taken_), answer(taken_mark_, "installed"));
            }
            std::vector<fs::path> entries;
            for (const auto& entry : fs::directory_iterator(drop())) entries.push_back(entry.path());
            for (const auto& path : entries) {
                const auto name = read_drop_name(path.filename().string());
                if (!name || (name->hand_over.user && !reads_own_names)) {
                    fs::remove(path);
                    continue;
                }
                if (name->role != DropRole::Signature || fs::file_size(path) == 0) {
                    continue;
                }
                if (platform::entry_facts(path)->owner != ::geteuid()) continue;
                taken_ = name->hand_over;
                taken_at_ = sleeps_;
                taken_mark_ = testing::sha256_of(read_text(path));
                if (answers_written_) {
                    const auto to = taken_->user && answers_folder_ ? *answers_folder_ : program_folder();
                    write_text(to / answer_name(*taken_), answer(taken_mark_, "installing"));
                }
                for (const auto role : {DropRole::Program, DropRole::Signature}) fs::remove(drop() / name->hand_over.name(role));
                return;
            }
        };
    }

    static std::string answer(std::string_view mark, std::string_view state, std::string_view detail = "") {
        return outcome_text(Outcome{std::string(mark), 11, "abc", std::string(state), std::string(detail)});
    }

    static constexpr std::string_view kProgram = "#!/bin/sh\necho new\n";

    struct Prepare {
        Prepare(const fs::path& path) { fs::create_directories(path.parent_path()); }
    };
    // Where the last answer the service played was written.
    fs::path answered_at_{};
    test::TempFolder temp_;
    Prepare prepare_{temp_.path() / "new" / "x"};
    testing::TestSigner signer_;
    bool installed_ = true;
    bool running_ = true;
    std::chrono::steady_clock::time_point now_{};
    int sleeps_ = 0;
    std::vector<std::pair<int, std::string>> answers_;
    std::function<void()> service_{};
    std::optional<HandOverNames> taken_{};
    // The folder a service of this build answers users' own names in, made by its watcher, and
    // whether the played service's answers can be written at all.
    std::optional<fs::path> answers_folder_{};
    bool answers_written_ = true;
    int taken_at_ = 0;
    std::string taken_mark_{};
    Printed printed_;
};

TEST_F(UpdateCommandTest, UsageAndChecksBeforeTheHandOver) {
    const std::string usage = "update PROGRAM [SIGNATURE-FILE] (PROGRAM.sig when left out)";
    EXPECT_EQ(run({}).error().message(), usage);
    EXPECT_EQ(run({"--help"}).error().message(), usage);

    const auto other = temp_.path() / "other";
    write_text(other, "something else");
    const auto mismatch = run({other.string(), user_program().string() + ".sig"});
    EXPECT_EQ(mismatch.error().chain_text(),
              fmt::format("{} is not the program {}.sig was made for: the signature is for another program (the "
                          "SHA-256 differs)",
                          other.string(), user_program().string()));
    EXPECT_TRUE(fs::is_empty(program_folder() / "update"));

    const auto missing = run({other.string()});
    EXPECT_EQ(missing.error().message(), fmt::format("could not read the signature file {}.sig", other.string()));

    write_text(other.string() + ".sig", "corvane-update-v1\nseq 1\n");
    EXPECT_EQ(run({other.string()}).error().chain_text(),
              fmt::format("{}.sig: the signature file has not the three lines seq, sha256 and sig", other.string()));

    installed_ = false;
    const std::string not_this_way =
        "this PC does not take updates this way: an administrator runs `corvane install --update-key KEY` once "
        "(README.md, \"Updates without an administrator\")";
    EXPECT_EQ(run({user_program().string()}).error().message(), not_this_way);
    installed_ = true;
    fs::remove(program_folder() / "update");
    EXPECT_EQ(run({user_program().string()}).error().message(), not_this_way);
    EXPECT_EQ(sleeps_, 0);
}

// The build goes under names of the run's own, and the answer is read from the file of their own:
// what update-result.json says, even of this very signature file, is another request's.
TEST_F(UpdateCommandTest, HandsOverAndFollowsTheAnswers) {
    write_text(result(), answer(mark(), "installed", "from before"));
    service_ = [this] {
        if (sleeps_ == 1) write_text(result(), answer(mark(), "rejected", "a request of the same bytes under the shared names"));
    };
    answers_ = {{2, answer("another request", "installed")},
                {3, answer(mark(), "installing")},
                {5, answer(mark(), "installing") + " "},
                {7, answer(mark(), "installed")}};
    const auto ran = run({user_program().string(), user_program().string() + ".sig", "ignored"});
    ASSERT_TRUE(ran) << ran.error().report();
    EXPECT_EQ(printed_.text(),
              "Update 11; handed to the Corvane service. Waiting for its answer...\n"
              "The signature is this PC's update key's. The service is starting again with the new program...\n"
              "Installed: the Corvane service is running update 11 (SHA-256 abc).\n");
    const auto names = handed();
    ASSERT_TRUE(names);
    EXPECT_EQ(names->user, ::geteuid());
    EXPECT_EQ(read_text(drop() / names->program()), kProgram);
    EXPECT_EQ(read_text(drop() / names->signature()), read_text(user_program().string() + ".sig"));
    EXPECT_FALSE(fs::exists(drop() / names->temporary()));
    EXPECT_EQ(std::distance(fs::directory_iterator(drop()), fs::directory_iterator()), 2);
    EXPECT_EQ(sleeps_, 7);
}

TEST_F(UpdateCommandTest, EndsOnEachOtherAnswerOrTheTimeLimit) {
    struct Case {
        const char* what;
        std::vector<std::pair<int, std::string>> answers;
        std::string error;
    };
    const Case cases[] = {
        {"rejected", {{1, answer(mark(), "rejected", "the signature is not by this PC's update key")}},
         "the service did not install it: the signature is not by this PC's update key"},
        {"rolled back", {{1, answer(mark(), "rolled-back", "the earlier one is back")}},
         fmt::format("the earlier one is back (see host.log in {}, as root)", (program_folder() / "state" / "host").string())},
        {"not put back", {{1, answer(mark(), "failed", "the earlier one could not be put back")}},
         fmt::format("the earlier one could not be put back (see host.log in {}, as root)",
                     (program_folder() / "state" / "host").string())},
        {"silent", {}, "no answer from the Corvane service: is it running (`systemctl status CorvaneHost`), and installed with an update key?"},
        {"installing only", {{1, answer(mark(), "installing")}},
         "the service has not said that it is running again: see `systemctl status CorvaneHost`; its answer, when it "
         "comes, is in {answer}"},
    };
    for (const auto& c : cases) {
        std::error_code ignored;
        fs::remove(result(), ignored);
        empty_drop();
        answers_ = c.answers;
        sleeps_ = 0;
        const auto ran = run({user_program().string()});
        ASSERT_FALSE(ran) << c.what;
        EXPECT_EQ(ran.error().message(), with_answer_file(c.error)) << c.what;
    }
    EXPECT_EQ(sleeps_, 240);
}

// A service of any build reads the shared names: when one takes the run's own names away
// unanswered, the build goes again under the shared names, and its answer is read where such a
// service writes it.
TEST_F(UpdateCommandTest, TheSharedNamesReachAServiceThatReadsOnlyThose) {
    play_service(false);
    const auto ran = run({user_program().string()});
    ASSERT_TRUE(ran) << ran.error().chain_text();
    EXPECT_EQ(taken_, shared_hand_over());
    EXPECT_TRUE(fs::is_empty(drop()));
    EXPECT_EQ(read_outcome(read_text(result())).value().state, "installed");
}

// A service that took the run's own names and answered in update-result.json (a build before
// this one) is followed there: the build is not handed over again.
TEST_F(UpdateCommandTest, AnAnswerInTheSharedFileToTheRunsOwnNamesIsFollowed) {
    service_ = [this] {
        const auto names = handed();
        if (!names || !names->user) return;
        const auto mark = testing::sha256_of(read_text(drop() / names->signature()));
        for (const auto role : {DropRole::Program, DropRole::Signature}) fs::remove(drop() / names->name(role));
        answers_ = {{sleeps_ + 1, answer(mark, "installing")}, {sleeps_ + 4, answer(mark, "installed")}};
    };
    // The answers land in update-result.json once the run's files are gone.
    const auto ran = run({user_program().string()});
    ASSERT_TRUE(ran) << ran.error().chain_text();
    EXPECT_TRUE(fs::is_empty(drop()));
}

// A service of this build answers users' own names in its answers folder (the machine's runtime
// folder), which the run reads; one that took the run's files away and could not answer at all is
// never handed the build again under the shared names, and the person is told what is true.
TEST_F(UpdateCommandTest, AServiceThatAnswersInItsAnswersFolderIsFollowedThereAndNeverHandedTheBuildAgain) {
    answers_folder_ = temp_.path() / "run" / "corvane" / "update-results";
    fs::create_directories(*answers_folder_);
    play_service(true);
    const auto ran = run({user_program().string()});
    ASSERT_TRUE(ran) << ran.error().chain_text();
    ASSERT_TRUE(taken_ && taken_->user);
    EXPECT_EQ(read_outcome(read_text(*answers_folder_ / answer_name(*taken_))).value().state, "installed");
    EXPECT_FALSE(fs::exists(program_folder() / answer_name(*taken_)));

    answers_written_ = false;
    taken_.reset();
    sleeps_ = 0;
    const auto unanswered = run({user_program().string()});
    ASSERT_FALSE(unanswered);
    EXPECT_EQ(unanswered.error().chain_text(),
              fmt::format("update 11 was taken from the drop folder, but no answer came from the Corvane service, and it is "
                          "not in place; the service is running (see host.log in {}, as root)",
                          (program_folder() / "state" / "host").string()));
    ASSERT_TRUE(taken_ && taken_->user) << "handed over again under the shared names";
    EXPECT_TRUE(fs::is_empty(drop()));
    EXPECT_FALSE(fs::exists(result()));
    EXPECT_EQ(sleeps_, 240);
}

// A shared name another user holds changes nothing: the build goes under names of the run's own,
// which only this user can hold; the other user's file stays as it is.
TEST_F(UpdateCommandTest, ANameAnotherUserHoldsSendsTheBuildUnderTheUsersOwnNames) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files other owners";
    write_text(drop() / shared_hand_over().signature(), "junk");
    ASSERT_EQ(::chown((drop() / shared_hand_over().signature()).c_str(), testing::kNobodyUser, testing::kNobodyUser), 0);
    play_service(true);
    const auto ran = run({user_program().string()});
    ASSERT_TRUE(ran) << ran.error().chain_text();
    ASSERT_TRUE(taken_);
    EXPECT_EQ(taken_->user, ::geteuid());
    EXPECT_EQ(read_text(drop() / shared_hand_over().signature()), "junk");
    EXPECT_EQ(std::distance(fs::directory_iterator(drop()), fs::directory_iterator()), 1);
}

// A service that reads the shared names only takes a user's own names away unanswered: the user
// is told so, and what is true of the name that is held, at once rather than after the wait.
TEST_F(UpdateCommandTest, AnOlderServiceAndAHeldNameAreSaidInWords) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files other owners";
    const auto names = shared_hand_over();
    const std::string later = fmt::format("a hand-over of theirs is over within seconds, and what they leave without its "
                                          "signature file the Corvane service takes away {} minutes after it first sees it",
                                          kAbandonedAfter.count());
    const std::pair<std::string, std::string> cases[] = {
        {names.program(), later},
        {names.temporary(), later},
        {names.signature(), "the Corvane service answers such a file and takes it away within seconds"},
    };
    play_service(false);
    for (const auto& [name, becomes] : cases) {
        write_text(drop() / name, "x");
        ASSERT_EQ(::chown((drop() / name).c_str(), testing::kNobodyUser, testing::kNobodyUser), 0);
        sleeps_ = 0;
        const auto ran = run({user_program().string()});
        ASSERT_FALSE(ran) << name;
        EXPECT_EQ(ran.error().chain_text(),
                  fmt::format("could not put the update in {}: the update went unanswered from names of this user's own, "
                              "which a Corvane service older than this program takes away (it reads only {} and {}): {} "
                              "there is nobody's, and only they may replace it; {}",
                              drop().string(), names.program(), names.signature(), name, becomes))
            << name;
        EXPECT_LT(sleeps_, 10) << name;
        fs::remove(drop() / name);
        EXPECT_TRUE(fs::is_empty(drop())) << name;
    }
}

// A copy that fails (a full disk) takes what it made with it at once: nothing of it holds a
// name until the service's sweep.
TEST_F(UpdateCommandTest, AFailedCopyLeavesNothingInTheDropFolder) {
    if (test::strace_program().empty()) GTEST_SKIP() << "strace is not installed, or may not trace here";
    ASSERT_EQ(test::own_thread_count(), 1u);
    // The names are new at each run: its first write is the program's copy, its second the
    // signature file's, its one rename the signature file's.
    const test::KillPoint points[] = {
        {"the program's copy on a full disk", {"write"}, {}, 1, "ENOSPC"},
        {"the signature file's on a full disk", {"write"}, {}, 2, "ENOSPC"},
        {"its rename failing", {"rename", "renameat", "renameat2"}, {}, 1, "EIO"},
    };
    for (const auto& point : points) {
        EXPECT_TRUE(test::run_killed_at(point, [&] { EXPECT_FALSE(run({user_program().string()})); })) << point.shows;
        EXPECT_TRUE(fs::is_empty(drop())) << point.shows;
    }
}

// The answer may be what could not be written: at the end of its time the command says what the
// program folder and the service show.
TEST_F(UpdateCommandTest, WithoutAnAnswerItSaysWhatItSees) {
    const auto log_folder = (program_folder() / "state" / "host").string();
    const auto in_place = fmt::format("the service has not answered, but update 11 is in place and the service is running "
                                      "(see host.log in {}, as root)",
                                      log_folder);
    const auto back = [&](std::string_view service) {
        return fmt::format("the service has not answered, but update 11 is not in place: the program before it is back, "
                           "and the service is {} (see host.log in {}, as root)",
                           service, log_folder);
    };
    const auto not_running_again = "the service has not said that it is running again: see `systemctl status CorvaneHost`; "
                                   "its answer, when it comes, is in {answer}";
    struct Case {
        const char* what;
        std::optional<std::string> installed;
        bool running;
        std::string error;
    };
    const Case cases[] = {
        {"the build in place, the service running", std::string(kProgram), true, in_place},
        {"the build in place, the service not running", std::string(kProgram), false, not_running_again},
        {"the program before it in place, the service running", "#!/bin/sh\necho old\n", true, back("running")},
        {"the program before it in place, the service not running", "#!/bin/sh\necho old\n", false, back("not running")},
        {"no program in place", std::nullopt, true, not_running_again},
    };
    for (const auto& c : cases) {
        std::error_code ignored;
        fs::remove(program_folder() / installed_program_name(), ignored);
        if (c.installed) write_text(program_folder() / installed_program_name(), *c.installed);
        running_ = c.running;
        write_text(result(), answer("an earlier request", "installed"));
        empty_drop();
        answers_ = {{1, answer(mark(), "installing")}};
        sleeps_ = 0;
        const auto ran = run({user_program().string()});
        ASSERT_FALSE(ran) << c.what;
        EXPECT_EQ(ran.error().message(), with_answer_file(c.error)) << c.what;
    }
}

// A build seen in place and then gone, the program before it back under a running service: the
// answer (which a full disk may have kept from being written) is waited for a short while, not the
// command's whole time, and what was seen is said; a third program in its place is said at the end
// of the time.
TEST_F(UpdateCommandTest, APutBackSeenWithoutAnAnswerIsSaidSoon) {
    const auto installed = program_folder() / installed_program_name();
    const auto log_folder = (program_folder() / "state" / "host").string();
    struct Case {
        const char* what;
        std::string after;  // what takes the build's place
        std::string error;
        int sleeps;
    };
    const Case cases[] = {
        {"the program before it", "#!/bin/sh\necho old\n",
         fmt::format("the service has not answered, but update 11 is not in place: the program before it is back, and the "
                     "service is running (see host.log in {}, as root)",
                     log_folder),
         10 + 30},
        {"a third program", "#!/bin/sh\necho third\n",
         fmt::format("the service has not answered, but update 11 is not in place, and the service is running (see host.log "
                     "in {}, as root)",
                     log_folder),
         240},
    };
    for (const auto& c : cases) {
        write_text(installed, "#!/bin/sh\necho old\n");
        const auto stamped = fs::last_write_time(installed);
        sleeps_ = 0;
        service_ = [&] {
            // Each program with a time stamp of its own, as the files of two builds have.
            if (sleeps_ == 3) {
                write_text(installed, kProgram);
                fs::last_write_time(installed, stamped + std::chrono::seconds(2));
            }
            if (sleeps_ == 10) {
                write_text(installed, c.after);
                fs::last_write_time(installed, stamped);
            }
        };
        EXPECT_EQ(run({user_program().string()}).error().message(), c.error) << c.what;
        EXPECT_EQ(sleeps_, c.sleeps) << c.what;
    }
}

// Where the service's manager has no command to show the service, the person waiting is sent to
// what does show it: the record of the manager kept in files, which anyone may read.
TEST_F(UpdateCommandTest, WithoutAnAnswerItSaysWhereTheServiceIsShownUnderItsManager) {
    const auto root = temp_.path() / "root";
    const auto record = (root / "var/lib/corvane-services/CorvaneHost.json").string();
    const std::vector<std::pair<int, std::string>> installing_only{{1, answer(mark(), "installing")}};
    struct Case {
        const char* what;
        std::optional<std::string> manager;
        std::vector<std::pair<int, std::string>> answers;
        std::string error;
    };
    const Case cases[] = {
        {"systemd, silent", std::nullopt, {},
         "no answer from the Corvane service: is it running (`systemctl status CorvaneHost`), and installed with an "
         "update key?"},
        {"systemd, installing only", std::nullopt, installing_only,
         "the service has not said that it is running again: see `systemctl status CorvaneHost`; its answer, when it "
         "comes, is in {answer}"},
        {"the simulated manager, silent", "simulated", {},
         fmt::format("no answer from the Corvane service: is it running (its record, {}), and installed with an update "
                     "key?",
                     record)},
        {"the simulated manager, installing only", "simulated", installing_only,
         fmt::format("the service has not said that it is running again: see its record, {}; its answer, when it comes, is "
                     "in {{answer}}",
                     record)},
    };
    for (const auto& c : cases) {
        test::ScopedEnvironment environment;
        environment.set("CORVANE_SYSTEM_ROOT", root.string());
        if (c.manager) {
            environment.set("CORVANE_SERVICE_MANAGER", *c.manager);
        } else {
            environment.unset("CORVANE_SERVICE_MANAGER");
        }
        std::error_code ignored;
        fs::remove(result(), ignored);
        empty_drop();
        answers_ = c.answers;
        const auto ran = run({user_program().string()});
        ASSERT_FALSE(ran) << c.what;
        EXPECT_EQ(ran.error().message(), with_answer_file(c.error)) << c.what;
    }
}

// Two runs of one user at once each hand over under names of their own, and take nothing of the
// other's; under the shared names, the second finds them held and says by whom.
TEST(HandOver, TwoRunsOfOneUserHaveNamesOfTheirOwn) {
    test::TempFolder temp;
    const auto drop = temp.path() / "update";
    fs::create_directories(drop);
    const testing::TestSigner signer;
    const std::string programs[] = {"#!/bin/sh\necho 10\n", "#!/bin/sh\necho 11\n"};
    std::vector<HandOverNames> handed;
    for (std::size_t i = 0; i < 2; ++i) {
        const auto& bytes = programs[i];
        const auto path = temp.path() / fmt::format("build-{}", i);
        write_text(path, bytes);
        auto file = platform::open_file(path);
        ASSERT_TRUE(file);
        const auto signature = signer.file_for(10 + i, bytes);
        auto names = hand_over_build(*file, testing::sha256_of(bytes), drop, text_bytes(signature));
        ASSERT_TRUE(names) << names.error().chain_text();
        EXPECT_EQ(names->user, ::geteuid());
        handed.push_back(*names);
    }
    ASSERT_NE(handed[0], handed[1]);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(read_text(drop / handed[i].program()), programs[i]);
        EXPECT_EQ(read_text(drop / handed[i].signature()), signer.file_for(10 + i, programs[i]));
    }

    for (std::size_t i = 0; i < 2; ++i) {
        auto file = platform::open_file(temp.path() / fmt::format("build-{}", i));
        ASSERT_TRUE(file);
        const auto shared = hand_over_shared(*file, testing::sha256_of(programs[i]), drop,
                                             text_bytes(signer.file_for(10 + i, programs[i])));
        if (i == 0) {
            EXPECT_TRUE(shared) << shared.error().chain_text();
            continue;
        }
        ASSERT_FALSE(shared);
        EXPECT_EQ(shared.error().chain_text(),
                  fmt::format("{} there is this user's, from another `corvane update`: the Corvane service answers "
                              "a whole hand-over within seconds, and takes away what one leaves without its signature "
                              "file {} minutes after it first sees it",
                              shared_hand_over().program(), kAbandonedAfter.count()));
    }
    EXPECT_EQ(read_text(drop / shared_hand_over().program()), programs[0]);
    EXPECT_EQ(read_text(drop / shared_hand_over().signature()), signer.file_for(10, programs[0]));
    EXPECT_EQ(std::distance(fs::directory_iterator(drop), fs::directory_iterator()), 6);
}

TEST(HandOver, AnotherUsersLinksInTheDropFolderAreNeverFollowed) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to be another user";
    test::TempFolder temp;
    const auto drop = temp.path() / "Corvane" / "update";
    fs::create_directories(drop);
    ASSERT_TRUE(platform::open_drop_folder(drop));
    for (const auto& folder : {temp.path(), temp.path() / "Corvane"}) fs::permissions(folder, fs::perms(0755));
    // A file only root may read, which the other user would like to read.
    const auto secret = temp.path() / "secret";
    write_text(secret, "root's secret");
    fs::permissions(secret, fs::perms::owner_read | fs::perms::owner_write);
    const auto program = temp.path() / "corvane-build";
    write_text(program, "#!/bin/sh\necho new\n");
    const testing::TestSigner signer;
    const auto signature = signer.file_for(11, read_text(program));

    // The other user keeps renaming a link to the secret over the shared temporary signature file,
    // over the shared program's name whenever it is free, and over every name of this user's own
    // it sees.
    const auto racer = testing::nobody_beside(fmt::format(
        "cd '{}' && while :; do for name in '{}' '{}' corvane.{}.*; do ln -sf '{}' l.$$ 2>/dev/null; "
        "mv -f l.$$ \"$name\" 2>/dev/null; done; done",
        drop.string(), shared_hand_over().temporary(), shared_hand_over().program(), ::geteuid(), secret.string()));
    std::optional<HandOverNames> last;
    for (int round = 0; round < 200; ++round) {
        auto file = platform::open_file(program);
        ASSERT_TRUE(file);
        const auto sha = testing::sha256_of(read_text(program));
        // Under the shared names it may find a name taken; it never follows the link there.
        if (hand_over_shared(*file, sha, drop, text_bytes(signature))) remove_hand_over(drop, shared_hand_over(), 0);
        auto handed = hand_over_build(*file, sha, drop, text_bytes(signature));
        ASSERT_TRUE(handed) << handed.error().chain_text();
        last = *handed;
    }
    racer->signal(SIGKILL);
    EXPECT_EQ(fs::status(secret).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(read_text(secret), "root's secret");
    EXPECT_EQ(read_text(drop / last->signature()), signature);
    EXPECT_EQ(fs::symlink_status(drop / last->program()).permissions(), fs::perms(0755));
    EXPECT_EQ(fs::symlink_status(drop / last->signature()).permissions(), fs::perms(0644));
}

// `finish-update` in a scratch program folder after the watcher's swap, with the update it
// recorded as pending and the service's answers scripted.
class FinishUpdateTest : public ::testing::Test {
protected:
    FinishUpdateTest() {
        fs::create_directories(host_folder());
        install("new program");
        write_text(earlier(), "earlier program");
        fs::permissions(earlier(), fs::perms(0750));
        fs::create_hard_link(earlier(), own_file_);
        write_text(result(), outcome_text(installing()));
        write_text(host_folder() / "update-seq.json", "11");
        record(PendingStep::Placing);
    }
    fs::path program_folder() const { return temp_.path() / "Corvane"; }
    fs::path host_folder() const { return program_folder() / "state/host"; }
    fs::path installed() const { return program_folder() / installed_program_name(); }
    fs::path earlier() const { return program_folder() / earlier_program_name(); }
    fs::path bad() const { return program_folder() / bad_program_name(); }
    fs::path result() const { return program_folder() / "update-result.json"; }
    fs::path pending_path() const { return host_folder() / "update-pending.json"; }
    // A program of its own under the installed name: never written through a second name of the
    // earlier program's file, which a put-back leaves there.
    void install(std::string_view program) const {
        std::error_code ignored;
        fs::remove(installed(), ignored);
        write_text(installed(), program);
    }
    // What the watcher answered for the program it put in place.
    static Outcome installing() { return Outcome{"mark", 11, testing::sha256_of("new program"), "installing", "kept detail"}; }
    void record(PendingStep step, std::uint32_t finish_starts = 0) {
        ASSERT_TRUE(save_pending_update(
            host_folder(), PendingUpdate{"mark", 11, testing::sha256_of("new program"), step, finish_starts}));
    }

    FinishUpdateParts parts() {
        return FinishUpdateParts{
            .places = {.program_files_dir = [this]() -> Result<fs::path> { return program_folder(); },
                       .service_host_folder = [this]() -> Result<fs::path> { return host_folder(); }},
            .own_program_path = [this]() -> Result<fs::path> { return running_; },
            .runs_as_local_system = [this] { return local_system_; },
            .wait_for_service_stop = [this](std::chrono::milliseconds limit, const std::function<bool()>& over) -> Result<bool> {
                calls_.push_back(fmt::format("wait {}", limit.count()));
                auto stopped = std::exchange(stopped_, stopped_later_.value_or(stopped_));
                // Ended early, when the wait is over for the caller.
                if (stopped && !*stopped && over && over()) calls_.back() += " (over)";
                return stopped;
            },
            .start_service_for_update = [this](std::chrono::milliseconds hold, const fs::path& program) -> Result<bool> {
                calls_.push_back(fmt::format("start {}", hold.count()));
                EXPECT_EQ(program, installed());
                return runs_;
            },
            .service_running = [this] { return service_running_; },
            .stop_service = [this]() -> Status { calls_.push_back("stop"); return {}; },
            .start_service_again = [this]() -> Status { calls_.push_back("again"); return {}; },
            .guard_early_end = [this](std::function<void()> work) -> Result<std::shared_ptr<void>> {
                ++guard_starts_;
                if (guard_failures_ > 0 && guard_failures_-- > 0) return fail("Resource temporarily unavailable (os error 11)");
                guard_work_ = std::move(work);
                return std::make_shared<int>(0);
            },
            .finish_again = [this](const fs::path& program) -> Status {
                calls_.push_back("finish again");
                started_again_from_.push_back(program);
                return {};
            },
            .runs_program_file =
                [this](const fs::path& program) {
                    std::error_code ignored;
                    return fs::equivalent(program, own_file_, ignored);
                },
            .tell_starter = [this](std::string_view line) -> Status {
                told_.emplace_back(line);
                return {};
            },
            .starter_gone = [this] { return starter_gone_; },
            .put_back_pause = 1ms,
            .most_put_back_pause = most_pause_,
            .sleep = [this](std::chrono::milliseconds pause) { pauses_.push_back(pause); },
        };
    }
    Outcome outcome() const { return read_outcome(read_text(result())).value(); }
    Outcome answered(std::string_view state, std::string detail) const {
        auto expected = installing();
        expected.state = state;
        expected.detail = std::move(detail);
        return expected;
    }

    test::TempFolder temp_;
    fs::path running_ = earlier();
    bool local_system_ = true;
    Result<bool> stopped_ = true;
    // What the waits after the first see, when it differs.
    std::optional<Result<bool>> stopped_later_;
    bool runs_ = true;
    // Whether the service reports that it runs, as a roll-back begins.
    bool service_running_ = true;
    std::vector<std::string> calls_;
    std::function<void()> guard_work_;
    // How many starts of the guard fail before one does not, and how many were made.
    int guard_failures_ = 0;
    int guard_starts_ = 0;
    // What it told whoever started it, and whether that one has gone.
    std::vector<std::string> told_;
    bool starter_gone_ = false;
    // The file this process runs (the earlier program's, by its second name), and where
    // `finish-update` was started again from.
    fs::path own_file_ = temp_.path() / "the running file";
    std::vector<fs::path> started_again_from_;
    // The pauses between the put-back's tries, and the longest one.
    std::vector<std::chrono::milliseconds> pauses_;
    std::chrono::milliseconds most_pause_{std::chrono::minutes(5)};
};

// The answers go to the file of the hand-over the update came from, whatever update-result.json
// holds; and its request, should it still be in the drop folder, goes, that one alone.
TEST_F(FinishUpdateTest, ItAnswersTheHandOverTheUpdateCameFrom) {
    const auto drop = program_folder() / "update";
    fs::create_directories(drop);
    const HandOverNames names{::geteuid(), std::string(16, '5')};
    const HandOverNames other{::geteuid(), std::string(16, '6')};
    const std::string signature = "the signature file's bytes";
    for (const auto& hand_over : {names, other}) {
        write_text(drop / hand_over.program(), "new program");
        write_text(drop / hand_over.signature(), signature);
    }
    const PendingUpdate pending{.signature_file = testing::sha256_of(signature),
                                .seq = 11,
                                .sha256 = testing::sha256_of("new program"),
                                .hand_over = names,
                                .owner = ::geteuid()};
    ASSERT_TRUE(save_pending_update(host_folder(), pending));
    EXPECT_EQ(load_pending_update(host_folder()).value(), pending);
    const auto own_answer = program_folder() / fmt::format("update-result.{}.{}.json", ::geteuid(), names.tag);
    write_text(own_answer, outcome_text(pending_outcome(pending, kInstalling, "its detail")));

    ASSERT_TRUE(finish_update(parts()));
    EXPECT_EQ(read_outcome(read_text(own_answer)).value(), pending_outcome(pending, kInstalled, "its detail"));
    EXPECT_EQ(outcome(), installing());
    EXPECT_FALSE(fs::exists(drop / names.program()));
    EXPECT_FALSE(fs::exists(drop / names.signature()));
    EXPECT_EQ(read_text(drop / other.program()), "new program");
    EXPECT_EQ(read_text(drop / other.signature()), signature);
}

TEST_F(FinishUpdateTest, OnlyTheServiceStartsIt) {
    const std::string refusal = "`finish-update` is for the Corvane service to start, after an update (`corvane update`)";
    local_system_ = false;
    EXPECT_EQ(finish_update(parts()).error().message(), refusal);
    local_system_ = true;
    running_ = installed();
    EXPECT_EQ(finish_update(parts()).error().message(), refusal);
    EXPECT_TRUE(calls_.empty());
    EXPECT_FALSE(guard_work_);
}

TEST_F(FinishUpdateTest, ANewProgramThatRunsIsInstalled) {
    test::LogCapture log;
    ASSERT_TRUE(finish_update(parts()));
    EXPECT_EQ(calls_, (std::vector<std::string>{"wait 60000", "start 10000"}));
    EXPECT_EQ(outcome(), answered("installed", "kept detail"));
    EXPECT_TRUE(log.has("INFO update: the service is running the new program (update 11)"));
    EXPECT_EQ(read_text(installed()), "new program");
    EXPECT_FALSE(fs::exists(pending_path()));
}

// The answer is the pending update's, whatever update-result.json holds meanwhile: an earlier
// request's answer is never taken for it, nor waited for.
TEST_F(FinishUpdateTest, ItAnswersTheUpdateItFinishes) {
    struct Case {
        const char* shows;
        std::optional<std::string> file;
    };
    const Case cases[] = {
        {"an earlier request's answer", outcome_text(Outcome{"earlier mark", 7, testing::sha256_of("older program"), "installed", "old"})},
        {"an earlier request for the same program",
         outcome_text(Outcome{"earlier mark", 9, testing::sha256_of("new program"), "installing", "old"})},
        {"nothing readable", "{"},
        {"no file", std::nullopt},
    };
    for (const auto& c : cases) {
        record(PendingStep::Placing);
        std::error_code ignored;
        fs::remove(result(), ignored);
        if (c.file) write_text(result(), *c.file);
        calls_.clear();
        ASSERT_TRUE(finish_update(parts())) << c.shows;
        EXPECT_EQ(outcome(), answered("installed", "")) << c.shows;
        EXPECT_EQ(calls_, (std::vector<std::string>{"wait 60000", "start 10000"})) << c.shows;
    }
}

// A `finish-update` started again (by a guard, or by the watcher) after the update was settled,
// or with nothing pending, does nothing at all: it never stops, starts or puts back anything.
TEST_F(FinishUpdateTest, WithoutAPendingUpdateItDoesNothing) {
    ASSERT_TRUE(forget_pending_update(host_folder()));
    test::LogCapture log;
    ASSERT_TRUE(finish_update(parts()));
    EXPECT_TRUE(calls_.empty());
    EXPECT_EQ(outcome(), installing());
    EXPECT_EQ(read_text(installed()), "new program");
    EXPECT_TRUE(log.has("INFO update: no update waits to be finished"));
}

// A service that does not run as the roll-back begins (its manager starting it again, which waits
// for the earlier program before it runs anything) is not stopped: a stop would end that start,
// and nothing would start it again should the put-back fail now.
TEST_F(FinishUpdateTest, ARollBackLeavesAServiceThatDoesNotRunToItsManager) {
    runs_ = false;
    service_running_ = false;
    ASSERT_TRUE(finish_update(parts()));
    EXPECT_EQ(calls_, (std::vector<std::string>{"wait 60000", "start 10000", "again"}));
    EXPECT_EQ(read_text(installed()), "earlier program");
    EXPECT_EQ(outcome(), answered("rolled-back", "the new program did not keep the service running; the earlier one is back"));
}

TEST_F(FinishUpdateTest, ANewProgramThatDoesNotRunIsRolledBack) {
    runs_ = false;
    test::LogCapture log;
    ASSERT_TRUE(finish_update(parts()));
    EXPECT_EQ(calls_, (std::vector<std::string>{"wait 60000", "start 10000", "stop", "again"}));
    EXPECT_EQ(read_text(bad()), "new program");
    EXPECT_EQ(read_text(installed()), "earlier program");
    EXPECT_EQ(read_text(earlier()), "earlier program");
    // Put back by a second name of the earlier program's file: no copy, no new space.
    EXPECT_TRUE(fs::equivalent(installed(), earlier()));
    EXPECT_EQ(fs::status(installed()).permissions(), fs::perms(0750));
    EXPECT_FALSE(fs::exists(program_folder() / new_program_name()));
    EXPECT_FALSE(fs::exists(pending_path()));
    EXPECT_EQ(outcome(), answered("rolled-back", "the new program did not keep the service running; the earlier one is back"));
    EXPECT_TRUE(log.has("ERROR update: the new program did not keep the service running: putting the earlier one back"));
    EXPECT_TRUE(log.has(fmt::format(
        "INFO update: the service is running the earlier program again; the one that did not run is {}", bad().string())));
}

// The earlier program goes back by a rename, which needs no new space: a second name of its file
// renamed over the installed one, or, where no second name can be made, the file itself (its own
// name given back afterwards); and what holds the new program's name aside is only kept where it
// can be.
TEST_F(FinishUpdateTest, TheEarlierProgramGoesBackByARename) {
    struct Case {
        const char* shows;
        fs::path in_the_way;  // a folder with something in it, which no removal takes
    };
    const Case cases[] = {
        {"a second name of it", {}},
        {"no second name: the file itself", program_folder() / new_program_name()},
        {"no place for the new program aside", bad()},
    };
    runs_ = false;
    for (const auto& c : cases) {
        install("new program");
        record(PendingStep::Placing);
        std::error_code ignored;
        fs::remove_all(bad(), ignored);
        if (!c.in_the_way.empty()) fs::create_directories(c.in_the_way / "in the way");
        calls_.clear();
        test::LogCapture log;
        ASSERT_TRUE(finish_update(parts())) << c.shows;
        EXPECT_EQ(calls_, (std::vector<std::string>{"wait 60000", "start 10000", "stop", "again"})) << c.shows;
        EXPECT_EQ(read_text(installed()), "earlier program") << c.shows;
        EXPECT_TRUE(fs::equivalent(installed(), earlier())) << c.shows;
        EXPECT_EQ(fs::status(installed()).permissions(), fs::perms(0750)) << c.shows;
        EXPECT_EQ(fs::is_regular_file(bad()), c.in_the_way != bad()) << c.shows;
        EXPECT_FALSE(fs::exists(pending_path())) << c.shows;
        EXPECT_EQ(outcome(), answered("rolled-back", "the new program did not keep the service running; the earlier one is back"))
            << c.shows;
        if (!c.in_the_way.empty()) fs::remove_all(c.in_the_way);
    }
}

// An earlier program that cannot be put back is tried a few times; failing still, the record stays,
// the service is not started on the program that did not keep it running, and a `finish-update`
// of its own tries again once this one has ended; the person waiting is told nothing untrue
// meanwhile.
TEST_F(FinishUpdateTest, AnEarlierProgramThatCannotBePutBackIsLeftForTheNextTry) {
    runs_ = false;
    // Nothing of the earlier program to put back by any way: neither a name, nor a copy.
    const auto hidden = temp_.path() / "hidden";
    fs::rename(earlier(), hidden);
    test::LogCapture log;
    const auto finished = finish_update(parts());
    ASSERT_FALSE(finished);
    const auto cannot = fmt::format("could not put the earlier program back: {}",
                                    platform::system_error(std::make_error_code(std::errc::no_such_file_or_directory)).message());
    EXPECT_EQ(finished.error().chain_text(), cannot);
    EXPECT_EQ(calls_, (std::vector<std::string>{"wait 60000", "start 10000", "stop", "finish again"}));
    EXPECT_EQ(read_text(installed()), "new program");
    EXPECT_EQ(load_pending_update(host_folder()).value()->step, PendingStep::RollingBack);
    EXPECT_EQ(outcome(), installing());
    EXPECT_EQ(std::ranges::count(log.lines(), "WARN update: " + cannot + "; trying again"), 2);
    EXPECT_TRUE(log.has(fmt::format("ERROR update: {}; the program in place stays until the next try, which a "
                                    "`finish-update` of its own makes (or the service's next start, should that come "
                                    "first), and the earlier one is {}",
                                    cannot, earlier().string())));

    // The next `finish-update` puts it back.
    fs::rename(hidden, earlier());
    calls_.clear();
    ASSERT_TRUE(finish_update(parts()));
    EXPECT_EQ(calls_, (std::vector<std::string>{"stop", "again"}));
    EXPECT_EQ(read_text(installed()), "earlier program");
    EXPECT_EQ(read_text(bad()), "new program");
    EXPECT_FALSE(fs::exists(pending_path()));
    EXPECT_EQ(outcome(), answered("rolled-back", "the new program did not keep the service running; the earlier one is back"));
}

// Before each start of the service, the earlier program takes up an update nobody is at work on
// whose new program holds the installed name (a power cut killed `finish-update`, its guard and the
// service at once): a put-back is finished, and a new program whose check was cut short goes back
// beside the installed name, to be tried anew; the service's watcher then takes the record up. An
// update being worked on, or one whose earlier program is back already, is left as it is.
TEST_F(FinishUpdateTest, BeforeTheServiceStartsTheEarlierProgramTakesAnUnsettledUpdateUp) {
    const auto settle = [this] {
        return settle_update(SettleUpdateParts{.places = parts().places,
                                               .own_program_path = [this]() -> Result<fs::path> { return running_; },
                                               .runs_as_local_system = [this] { return local_system_; }});
    };
    struct Case {
        const char* shows;
        PendingStep step;
        std::string installed;
        bool locked = false;
        // Afterwards: the installed name's program, the step recorded, and the new program beside it.
        std::string at_the_end;
        PendingStep step_after;
        std::string staged{};
        std::string bad{};
    };
    const Case cases[] = {
        {"the check cut short", PendingStep::Trying, "new program", false, "earlier program", PendingStep::Placing,
         "new program"},
        {"the placing cut short", PendingStep::Placing, "new program", false, "earlier program", PendingStep::Placing,
         "new program"},
        {"the roll-back cut short", PendingStep::RollingBack, "new program", false, "earlier program",
         PendingStep::RollingBack, "", "new program"},
        {"the giving up cut short", PendingStep::GivingUp, "new program", false, "earlier program", PendingStep::GivingUp,
         "", "new program"},
        {"`finish-update` at work", PendingStep::Trying, "new program", true, "new program", PendingStep::Trying},
        {"the earlier program back already", PendingStep::RollingBack, "earlier program", false, "earlier program",
         PendingStep::RollingBack},
    };
    for (const auto& c : cases) {
        std::error_code ignored;
        for (const auto& path : {program_folder() / new_program_name(), bad()}) fs::remove(path, ignored);
        install(c.installed);
        record(c.step, 2);
        std::optional<platform::FileLock> held;
        if (c.locked) held = lock_updates(host_folder()).value();
        EXPECT_TRUE(settle()) << c.shows;
        held.reset();
        EXPECT_EQ(read_text(installed()), c.at_the_end) << c.shows;
        EXPECT_EQ(read_text(earlier()), "earlier program") << c.shows;
        EXPECT_EQ(read_text(program_folder() / new_program_name()), c.staged) << c.shows;
        EXPECT_EQ(read_text(bad()), c.bad) << c.shows;
        const auto pending = load_pending_update(host_folder()).value();
        ASSERT_TRUE(pending) << c.shows;
        EXPECT_EQ(pending->step, c.step_after) << c.shows;
        EXPECT_EQ(pending->finish_starts, 2u) << c.shows;
        EXPECT_EQ(outcome(), installing()) << c.shows;
    }

    // Only as the system, from the earlier program's name.
    local_system_ = false;
    EXPECT_EQ(settle().error().message(), "`settle-update` is for the service manager to run before the Corvane service starts");
    local_system_ = true;
    running_ = installed();
    EXPECT_EQ(settle().error().message(), "`settle-update` is for the service manager to run before the Corvane service starts");
}

// `settle-update` as the service manager runs it before each start, its pauses recorded and a step
// of the test's own run at each (`at_pause`, given the pause's number from 1).
class SettleTest : public FinishUpdateTest {
protected:
    SettleUpdateParts settle_parts() {
        return SettleUpdateParts{
            .places = parts().places,
            .own_program_path = [this]() -> Result<fs::path> { return running_; },
            .runs_as_local_system = [] { return true; },
            .start_finish = [this](const fs::path& program) -> Status {
                finishes_started_from_.push_back(program);
                return {};
            },
            .hold_limit = hold_limit_,
            .now = [this] { return clock_; },
            .sleep =
                [this](std::chrono::milliseconds pause) {
                    settle_pauses_.push_back(pause);
                    clock_ += pause;
                    if (at_pause_) at_pause_(settle_pauses_.size());
                },
        };
    }

    std::vector<fs::path> finishes_started_from_;
    std::vector<std::chrono::milliseconds> settle_pauses_;
    std::function<void(std::size_t)> at_pause_;
    std::chrono::steady_clock::time_point clock_{};
    std::chrono::milliseconds hold_limit_{std::chrono::minutes(30)};
};

// A record that cannot be read (cut short, a step that does not exist, far larger than any the
// system writes) beside a new program under the installed name, as a power cut while it was tried
// left them: only the system writes the record, so an update was on its way, and the program in
// place has not proven itself. The earlier program goes back before the service starts, the one
// in place is kept as the bad one, the record is set aside, and the log says why. The record is
// read only as far as a record may go. Beside the earlier program itself, nothing changes but the
// record set aside.
TEST_F(SettleTest, ARecordThatCannotBeReadBesideAnUntriedProgramPutsTheEarlierOneBack) {
    const auto record_of = [](std::string_view step) {
        return fmt::format(R"({{"signature_file": "mark", "seq": 11, "sha256": "{}", "step": "{}", "finish_starts": 1}})",
                           testing::sha256_of("new program"), step);
    };
    struct Case {
        const char* shows;
        std::string record;
        std::uintmax_t size = 0;  // the file made this large (sparse), when not 0
        const char* why;
    };
    const auto whole = record_of("trying");
    const Case cases[] = {
        {"cut short", whole.substr(0, whole.size() / 2), 0, "cannot be read: "},
        {"an unknown step", record_of("waiting"), 0, "cannot be read: it is not a pending update"},
        {"of 300 MB", whole, 300u << 20, "cannot be read: it is larger than 65536 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shows);
        std::error_code ignored;
        fs::remove(bad(), ignored);
        install("new program");
        write_text(pending_path(), c.record);
        if (c.size) fs::resize_file(pending_path(), c.size);
        rusage before{};
        ::getrusage(RUSAGE_SELF, &before);
        test::LogCapture log;
        ASSERT_TRUE(settle_update(settle_parts()));
        rusage after{};
        ::getrusage(RUSAGE_SELF, &after);
        EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 * 1024) << "kilobytes more at the most: the record was read whole";
        EXPECT_EQ(read_text(installed()), "earlier program");
        EXPECT_EQ(read_text(earlier()), "earlier program");
        EXPECT_EQ(read_text(bad()), "new program");
        EXPECT_FALSE(fs::exists(pending_path()));
        EXPECT_TRUE(fs::exists(pending_path().string() + ".unreadable"));
        const auto lines = log.lines();
        const auto said = std::ranges::find_if(lines, [&](const std::string& line) {
            return line.starts_with(fmt::format("WARN update: {} {}", pending_path().string(), c.why)) &&
                   line.ends_with(fmt::format("and the program in place is not the earlier program {}: the update it "
                                              "records is taken as unsettled, and the earlier program goes back before "
                                              "the service starts",
                                              earlier().string()));
        });
        EXPECT_NE(said, lines.end()) << fmt::format("{}", fmt::join(lines, "\n"));
        EXPECT_TRUE(finishes_started_from_.empty());
    }

    // The earlier program in place (a second name of its file): nothing goes back.
    fs::remove(installed());
    fs::create_hard_link(earlier(), installed());
    write_text(pending_path(), "{");
    ASSERT_TRUE(settle_update(settle_parts()));
    EXPECT_TRUE(fs::equivalent(installed(), earlier()));
    EXPECT_FALSE(fs::exists(pending_path()));
}

// A put-back that cannot be done before the service's start (the program folder's disk turned
// read-only: the earlier program takes no second name, is not renamed, and no copy is made): the
// start waits, looking again after pauses that grow, and a `finish-update` of its own is started
// to go on once this step has ended; the start goes on, on the earlier program, as soon as it is
// back. A new program whose check was cut short waits the same way. A start that has waited its
// limit is let go.
TEST_F(SettleTest, APutBackThatCannotBeDoneHoldsTheStartUntilItIsDone) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to turn a folder read-only";
    using Pauses = std::vector<std::chrono::milliseconds>;
    // The lock file is there, as after any update.
    ASSERT_TRUE(lock_updates(host_folder()));
    for (const auto step : {PendingStep::RollingBack, PendingStep::Trying}) {
        SCOPED_TRACE(pending_step_name(step));
        std::error_code ignored;
        for (const auto& path : {bad(), program_folder() / new_program_name()}) fs::remove(path, ignored);
        install("new program");
        record(step, 1);
        finishes_started_from_.clear();
        settle_pauses_.clear();
        auto read_only = std::make_unique<test::ReadOnlyMount>(program_folder());
        if (!read_only->ok()) GTEST_SKIP() << read_only->why();
        // The fault goes at the fourth pause.
        at_pause_ = [&](std::size_t pause) {
            if (pause == 4) read_only.reset();
        };
        test::LogCapture log;
        ASSERT_TRUE(settle_update(settle_parts()));
        EXPECT_EQ(settle_pauses_, (Pauses{1000ms, 2000ms, 4000ms, 8000ms}));
        EXPECT_EQ(read_text(installed()), "earlier program");
        EXPECT_EQ(finishes_started_from_, std::vector<fs::path>(4, earlier()));
        EXPECT_TRUE(log.has("INFO update: the service's start waited for the earlier program, which is in place"));
    }

    // The fault stays: the start is let go at the limit.
    install("new program");
    record(PendingStep::RollingBack, 1);
    hold_limit_ = std::chrono::minutes(2);
    at_pause_ = {};
    settle_pauses_.clear();
    const test::ReadOnlyMount read_only(program_folder());
    test::LogCapture log;
    const auto held = settle_update(settle_parts());
    ASSERT_FALSE(held);
    EXPECT_EQ(held.error().message(), "the earlier program is not back in place");
    EXPECT_TRUE(log.has("ERROR update: the service's start has waited 2 min for the earlier program: it is let go"));
    EXPECT_EQ(settle_pauses_, (Pauses{1000ms, 2000ms, 4000ms, 8000ms, 15000ms, 15000ms, 15000ms, 15000ms, 15000ms,
                                      15000ms, 15000ms}));
}

// A put-back that `finish-update` is at work on (the lock held), the new program still in place:
// the start waits for it, and goes on once the earlier program is back; no other `finish-update`
// is started. Its check, which `finish-update` makes with the service's start, is not waited for.
TEST_F(SettleTest, APutBackThatFinishUpdateIsAtWorkOnHoldsTheStart) {
    install("new program");
    record(PendingStep::RollingBack, 1);
    std::optional<platform::FileLock> held = lock_updates(host_folder()).value();
    at_pause_ = [&](std::size_t pause) {
        if (pause < 3) return;
        install("earlier program");
        held.reset();
    };
    test::LogCapture log;
    ASSERT_TRUE(settle_update(settle_parts()));
    EXPECT_EQ(settle_pauses_.size(), 3u);
    EXPECT_TRUE(finishes_started_from_.empty());
    EXPECT_TRUE(log.has("WARN update: `finish-update` is putting update 11 back (its step: rolling-back), and the new "
                        "program still holds " +
                        installed().string() + ": the service's start waits for the earlier program"));

    install("new program");
    record(PendingStep::Trying, 1);
    held = lock_updates(host_folder()).value();
    settle_pauses_.clear();
    ASSERT_TRUE(settle_update(settle_parts()));
    EXPECT_TRUE(settle_pauses_.empty());
    EXPECT_EQ(read_text(installed()), "new program");
}

// The put-back's tries are spaced more and more, so that a fault that passes (a disk that frees, a
// device that comes back) still meets one: within one `finish-update`, and before the first try of
// each that takes up a put-back left by the one before, longer at each start, up to a most. The
// first put-back, right after the check, waits for nothing.
TEST_F(FinishUpdateTest, ThePutBacksTriesAreSpacedMoreAndMore) {
    runs_ = false;
    most_pause_ = 20ms;
    const auto hidden = temp_.path() / "hidden";
    fs::rename(earlier(), hidden);
    using Pauses = std::vector<std::chrono::milliseconds>;
    struct Case {
        const char* shows;
        PendingStep step;
        std::uint32_t starts_before;
        Pauses pauses;
    };
    const Case cases[] = {
        {"after the check", PendingStep::Placing, 0, {1ms, 2ms}},
        {"left by the first `finish-update`", PendingStep::RollingBack, 1, {4ms, 1ms, 2ms}},
        {"left by the second", PendingStep::RollingBack, 2, {8ms, 1ms, 2ms}},
        {"left by the fourth, past the most", PendingStep::RollingBack, 4, {20ms, 1ms, 2ms}},
        {"left after the tries were spent (counted anew)", PendingStep::RollingBack, 0, {1ms, 2ms}},
    };
    for (const auto& c : cases) {
        install("new program");
        record(c.step, c.starts_before);
        pauses_.clear();
        EXPECT_FALSE(finish_update(parts())) << c.shows;
        EXPECT_EQ(pauses_, c.pauses) << c.shows;
        EXPECT_EQ(read_text(installed()), "new program") << c.shows;
    }
}

// Under a service that did not stop, a new program that cannot go back is never started without
// its check: once the service has stopped at last, it is tried as any update is, and the person
// waiting told how that went; while the service has not stopped, a later `finish-update` tries
// the put-back again.
TEST_F(FinishUpdateTest, AnUntriedProgramThatCannotGoBackIsTriedOnceTheServiceHasStopped) {
    const auto hidden = temp_.path() / "hidden";
    fs::rename(earlier(), hidden);
    struct Case {
        const char* shows;
        bool stops_later;
        bool runs;
        std::vector<std::string> calls;
        std::string state;
    };
    const Case cases[] = {
        {"it stops, and the new program runs", true, true, {"wait 60000", "stop", "wait 300000", "start 10000"}, "installed"},
        {"it stops, and the new program does not run", true, false,
         {"wait 60000", "stop", "wait 300000", "start 10000", "stop", "finish again"}, "installing"},
        {"it does not stop", false, true, {"wait 60000", "stop", "wait 300000", "finish again"}, "installing"},
    };
    for (const auto& c : cases) {
        install("new program");
        record(PendingStep::Placing);
        write_text(result(), outcome_text(installing()));
        stopped_ = false;
        stopped_later_ = c.stops_later;
        runs_ = c.runs;
        calls_.clear();
        (void)finish_update(parts());
        EXPECT_EQ(calls_, c.calls) << c.shows;
        EXPECT_EQ(outcome().state, c.state) << c.shows;
        EXPECT_EQ(read_text(installed()), "new program") << c.shows;
    }
}

// The new program, which has not run, goes back; the stop asked for is asked again and waited for,
// and the service is started once it has stopped: a service slow to stop is not left stopped.
TEST_F(FinishUpdateTest, AServiceThatDoesNotStopGetsTheEarlierProgramBackAndIsStartedOnceItStops) {
    struct Case {
        const char* shows;
        bool stops_later;
        std::vector<std::string> calls;
        const char* last_line;
    };
    const Case cases[] = {
        {"it stops later", true, {"wait 60000", "stop", "wait 300000", "again"},
         "INFO update: the service has stopped at last: it starts again with the program in place"},
        {"it does not stop", false, {"wait 60000", "stop", "wait 300000"},
         "ERROR update: the service has not stopped yet; it is left as it is"},
    };
    for (const auto& c : cases) {
        install("new program");
        record(PendingStep::Placing);
        stopped_ = false;
        stopped_later_ = c.stops_later;
        calls_.clear();
        test::LogCapture log;
        const auto finished = finish_update(parts());
        ASSERT_FALSE(finished) << c.shows;
        EXPECT_EQ(finished.error().message(), "the Corvane service did not stop for the update; the earlier program is back");
        EXPECT_EQ(calls_, c.calls) << c.shows;
        EXPECT_EQ(read_text(installed()), "earlier program") << c.shows;
        EXPECT_EQ(read_text(bad()), "new program") << c.shows;
        EXPECT_FALSE(fs::exists(pending_path())) << c.shows;
        EXPECT_EQ(outcome(), answered("rolled-back",
                                      "the service did not stop, so the new program could not be tried; the earlier one is back"))
            << c.shows;
        EXPECT_TRUE(log.has("ERROR update: the service did not stop: putting the earlier program back")) << c.shows;
        EXPECT_EQ(log.lines().back(), c.last_line) << c.shows;
    }
}

TEST_F(FinishUpdateTest, AServiceErrorWritesNoOutcome) {
    stopped_ = fail("the Corvane service is not installed");
    EXPECT_EQ(finish_update(parts()).error().message(), "the Corvane service is not installed");
    EXPECT_EQ(outcome().state, "installing");
    EXPECT_EQ(read_text(installed()), "new program");
    EXPECT_EQ(load_pending_update(host_folder()).value()->step, PendingStep::Placing);
}

// Each step is on the disk before it is taken: a `finish-update` started after another ended
// goes on from the step that one recorded, and steps already taken are not taken twice.
TEST_F(FinishUpdateTest, ItGoesOnFromTheStepTheRecordNames) {
    struct Case {
        const char* shows;
        PendingStep step;
        std::string installed;              // what the installed name holds when it starts
        std::optional<std::string> staged;  // the new program beside it
        std::vector<std::string> calls;
        std::string state;
        std::string program;  // what the installed name holds at the end
        std::optional<std::string> bad;
    };
    const Case cases[] = {
        {"the watcher ended before its rename", PendingStep::Placing, "earlier program", "new program",
         {"wait 60000", "start 10000"}, "installed", "new program", std::nullopt},
        {"the service was started on the new program", PendingStep::Trying, "new program", std::nullopt, {"start 10000"},
         "installed", "new program", std::nullopt},
        {"a roll-back begun", PendingStep::RollingBack, "new program", std::nullopt, {"stop", "again"}, "rolled-back",
         "earlier program", "new program"},
        {"a roll-back whose program is back", PendingStep::RollingBack, "earlier program", std::nullopt, {"stop", "again"},
         "rolled-back", "earlier program", std::nullopt},
        {"a put-back under a running service", PendingStep::PuttingBack, "new program", std::nullopt,
         {"stop", "wait 300000", "again"}, "rolled-back", "earlier program", "new program"},
    };
    for (const auto& c : cases) {
        std::error_code ignored;
        fs::remove(bad(), ignored);
        write_text(host_folder() / "update-seq.json", "10");
        install(c.installed);
        if (c.staged) write_text(program_folder() / new_program_name(), *c.staged);
        record(c.step, 2);
        calls_.clear();
        (void)finish_update(parts());
        EXPECT_EQ(calls_, c.calls) << c.shows;
        EXPECT_EQ(outcome().state, c.state) << c.shows;
        EXPECT_EQ(read_text(installed()), c.program) << c.shows;
        EXPECT_EQ(fs::exists(bad()) ? std::optional(read_text(bad())) : std::nullopt, c.bad) << c.shows;
        EXPECT_FALSE(fs::exists(pending_path())) << c.shows;
        EXPECT_FALSE(fs::exists(program_folder() / new_program_name())) << c.shows;
        if (c.program == "new program") {
            EXPECT_EQ(read_text(host_folder() / "update-seq.json"), "11") << c.shows;
        }
    }
}

// A `finish-update` that keeps ending early stops being started. An update on its way forward is
// given up: its new program, whose check never ended, never runs the service without it; the
// earlier one goes back, the service is started again on it and the person waiting is told why.
// A put-back stays recorded: with the earlier program back, the service is started on it and its
// next start takes the rest up; with the new program still in place, nothing starts it (it did not
// keep the service running, or was never tried) and the person waiting is told where the earlier
// one is.
TEST_F(FinishUpdateTest, ItStopsTryingAfterItHasStartedTooOften) {
    struct Case {
        PendingStep step;
        std::string installed;
        bool staged;  // the new program beside the installed one, whole
        bool recorded;
        std::vector<std::string> calls;
        std::string said;
        std::string state;
        std::string at_the_end;  // what the installed name holds then
    };
    const auto forward = "ERROR update: `finish-update` started 5 times for update 11 without finishing it: the new "
                         "program, whose check never ended, does not stay; the earlier one goes back";
    const auto back = "ERROR update: `finish-update` started 5 times for update 11 without settling the put-back of the "
                      "earlier program: the service's next start takes it up again";
    const auto stays = fmt::format("ERROR update: `finish-update` started 5 times for update 11 without putting the earlier "
                                   "program back: it stops trying; the new program stays in place, and the earlier one is {}",
                                   earlier().string());
    const std::vector<std::string> again{"again"};
    const std::vector<std::string> rolled{"stop", "again"};
    const Case cases[] = {
        {PendingStep::Placing, "new program", false, false, rolled, forward, "rolled-back", "earlier program"},
        {PendingStep::Placing, "earlier program", true, false, rolled, forward, "rolled-back", "earlier program"},
        {PendingStep::Trying, "new program", false, false, rolled, forward, "rolled-back", "earlier program"},
        {PendingStep::RollingBack, "earlier program", false, true, again, back, "installing", "earlier program"},
        {PendingStep::PuttingBack, "earlier program", false, true, again, back, "installing", "earlier program"},
        {PendingStep::GivingUp, "earlier program", false, true, again, back, "installing", "earlier program"},
        {PendingStep::RollingBack, "new program", false, true, {}, stays, "failed", "new program"},
        {PendingStep::GivingUp, "new program", false, true, {}, stays, "failed", "new program"},
        {PendingStep::PuttingBack, "new program", false, true, {}, stays, "failed", "new program"},
    };
    for (const auto& c : cases) {
        const auto shows = fmt::format("{} with the {} in place", pending_step_name(c.step), c.installed);
        install(c.installed);
        if (c.staged) write_text(program_folder() / new_program_name(), "new program");
        write_text(result(), outcome_text(installing()));
        record(c.step, 5);
        calls_.clear();
        test::LogCapture log;
        const auto finished = finish_update(parts());
        if (c.recorded) {
            // Read only once it failed: an error that is not there is no message to compare.
            ASSERT_FALSE(finished) << shows << ": `finish-update` started past its cap of " << kMostFinishStarts
                                   << " starts went on with the update instead of stopping";
            EXPECT_EQ(finished.error().message(), "update 11 could not be finished") << shows;
        } else {
            EXPECT_TRUE(finished) << shows;
        }
        EXPECT_EQ(calls_, c.calls) << shows;
        EXPECT_EQ(read_text(installed()), c.at_the_end) << shows;
        EXPECT_FALSE(fs::exists(program_folder() / new_program_name())) << shows;
        EXPECT_TRUE(log.has(c.said)) << shows;
        EXPECT_EQ(outcome().state, c.state) << shows;
        const auto pending = load_pending_update(host_folder());
        ASSERT_TRUE(pending);
        ASSERT_EQ(pending->has_value(), c.recorded) << shows;
        if (!c.recorded) {
            EXPECT_EQ(outcome(), answered("rolled-back", "`finish-update` ended before it was done 5 times, so the new "
                                                         "program's check could not be finished; the earlier one is back"))
                << shows;
            continue;
        }
        EXPECT_EQ((*pending)->step, c.step);
        EXPECT_EQ((*pending)->finish_starts, 0u);
        ASSERT_TRUE(forget_pending_update(host_folder()));
    }
    EXPECT_EQ(outcome(), answered("failed", fmt::format("the service did not stop, and the earlier program could not be "
                                                        "put back; it is {}",
                                                        earlier().string())));
}

// A given-up update whose earlier program cannot be put back stays recorded as such: the next
// `finish-update` puts it back and tells why, and the service is never started on the new program
// meanwhile.
TEST_F(FinishUpdateTest, AGivenUpUpdateWhoseEarlierProgramCannotGoBackIsLeftForTheNextTry) {
    const auto hidden = temp_.path() / "hidden";
    fs::rename(earlier(), hidden);
    record(PendingStep::Trying, 5);
    ASSERT_FALSE(finish_update(parts()));
    EXPECT_EQ(calls_, (std::vector<std::string>{"stop", "finish again"}));
    EXPECT_EQ(read_text(installed()), "new program");
    const auto pending = load_pending_update(host_folder()).value();
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->step, PendingStep::GivingUp);
    EXPECT_EQ(pending->finish_starts, 1u);
    EXPECT_EQ(outcome(), installing());

    fs::rename(hidden, earlier());
    calls_.clear();
    test::LogCapture log;
    ASSERT_TRUE(finish_update(parts()));
    EXPECT_EQ(calls_, (std::vector<std::string>{"stop", "again"}));
    EXPECT_EQ(read_text(installed()), "earlier program");
    EXPECT_EQ(read_text(bad()), "new program");
    EXPECT_FALSE(fs::exists(pending_path()));
    EXPECT_EQ(outcome(), answered("rolled-back", "`finish-update` ended before it was done 5 times, so the new program's "
                                                 "check could not be finished; the earlier one is back"));
    EXPECT_TRUE(log.has(fmt::format("INFO update: the service is running the earlier program again; the new one, whose "
                                    "check did not end, is {}",
                                    bad().string())));
}

// It tells whoever started it (the watcher) that it is there, for the service to be asked to stop;
// with that one gone and the service not stopped (it was killed, and started again by its
// manager), nobody is left to ask, and it asks for the stop itself rather than wait its minute.
TEST_F(FinishUpdateTest, ItSaysItIsThereAndAsksForTheStopWhenNobodyIsLeftToAsk) {
    ASSERT_TRUE(finish_update(parts()));
    EXPECT_EQ(told_, std::vector<std::string>{"finishing mark"});

    write_text(result(), outcome_text(installing()));
    record(PendingStep::Placing);
    starter_gone_ = true;
    stopped_ = false;
    stopped_later_ = true;
    calls_.clear();
    test::LogCapture log;
    ASSERT_TRUE(finish_update(parts()));
    EXPECT_EQ(calls_, (std::vector<std::string>{"wait 60000 (over)", "stop", "wait 60000", "start 10000"}));
    EXPECT_EQ(outcome(), answered("installed", "kept detail"));
    EXPECT_TRUE(log.has("WARN update: what started this has gone, and the service has not stopped: it is asked to stop "
                        "here"));
}

// A guard whose start failed (a process of it killed at its fork, say) is started again: the
// record counts this `finish-update`'s start, which the service's watcher waits for before it
// stops the service, only once there is one, unless none could be started at all.
TEST_F(FinishUpdateTest, AGuardThatDidNotStartIsStartedAgain) {
    const auto cannot = "update: could not start what goes on with the update should this end early: Resource "
                        "temporarily unavailable (os error 11); trying again";
    for (const auto failures : {2, 3}) {
        record(PendingStep::Placing);
        calls_.clear();
        guard_work_ = nullptr;
        guard_failures_ = failures;
        guard_starts_ = 0;
        test::LogCapture log;
        ASSERT_TRUE(finish_update(parts()));
        EXPECT_EQ(guard_starts_, 3);
        EXPECT_EQ(calls_, (std::vector<std::string>{"wait 60000", "start 10000"}));
        const bool guarded = failures < 3;
        EXPECT_EQ(static_cast<bool>(guard_work_), guarded);
        EXPECT_EQ(std::ranges::count(log.lines(), std::string("WARN ") + cannot), 2);
        EXPECT_EQ(log.has("WARN update: nothing would go on with the update should this end early: Resource temporarily "
                          "unavailable (os error 11)"),
                  !guarded);
    }
}

TEST_F(FinishUpdateTest, ShouldItEndEarlyItsGuardStartsItAgain) {
    ASSERT_TRUE(finish_update(parts()));
    ASSERT_TRUE(guard_work_);
    calls_.clear();
    test::LogCapture log;
    guard_work_();
    EXPECT_EQ(calls_, std::vector<std::string>{"finish again"});
    EXPECT_TRUE(log.has("ERROR update: `finish-update` ended before it was done: starting it again"));
}

// Its guard starts it again from the earlier program's name as it was started, whatever this
// process's program is called by then (its file may have gone back under the installed name). A
// put-back that renamed that file itself over the installed name, and could not give it its own
// name back, left that name to nothing: the guard gives it back first, to this process's own file
// only, never to another program under the installed name.
TEST_F(FinishUpdateTest, ItsGuardStartsItAgainFromTheEarlierProgramsOwnName) {
    runs_ = false;
    ASSERT_TRUE(finish_update(parts()));
    ASSERT_TRUE(guard_work_);
    running_ = installed();
    fs::remove(earlier());
    ASSERT_TRUE(fs::equivalent(installed(), own_file_));
    calls_.clear();
    guard_work_();
    EXPECT_EQ(calls_, std::vector<std::string>{"finish again"});
    EXPECT_EQ(started_again_from_, std::vector<fs::path>{earlier()});
    EXPECT_TRUE(fs::equivalent(earlier(), own_file_));

    fs::remove(earlier());
    install("another program");
    guard_work_();
    EXPECT_FALSE(fs::exists(earlier()));
    EXPECT_EQ(started_again_from_, std::vector<fs::path>(2, earlier()));
}

// Killed at any step of a roll-back, `finish-update` is started again by its guard, which goes on
// from there: the new program that did not run never stays in place.
TEST_F(FinishUpdateTest, AKillAtAnyStepLeavesAWholeProgramAndTheServiceStartedAgain) {
    if (test::strace_program().empty()) GTEST_SKIP() << "strace is not installed, or may not trace here";
    ASSERT_EQ(test::own_thread_count(), 1u);
    // The service's start, as the guard's `finish-update` makes it: a file it leaves.
    const auto started = temp_.path() / "started again";
    const auto waiting = temp_.path() / "waiting for the stop";
    const test::KillPoint points[] = {
        {"waiting for the service to stop", {"newfstatat", "stat", "statx", "access", "faccessat", "faccessat2"}, waiting},
        {"keeping the new program as the bad one", {"link", "linkat"}, bad()},
        {"giving the earlier program a second name", {"link", "linkat"}, program_folder() / new_program_name()},
        {"renaming it over the program", {"rename", "renameat", "renameat2"}, program_folder() / new_program_name()},
        {"flushing the folder after that rename", {"fsync"}, program_folder(), 2},
    };
    runs_ = false;
    for (const auto& point : points) {
        install("new program");
        record(PendingStep::Placing);
        std::error_code ignored;
        fs::remove(started, ignored);
        auto finishing = parts();
        finishing.wait_for_service_stop = [waiting](std::chrono::milliseconds, const std::function<bool()>&) -> Result<bool> {
            (void)fs::exists(waiting);
            return true;
        };
        finishing.start_service_again = [started]() -> Status {
            write_text(started, "yes");
            return {};
        };
        finishing.guard_early_end = system_finish_update_parts({}).guard_early_end;
        finishing.finish_again = [finishing](const fs::path&) mutable -> Status { return finish_update(finishing); };
        EXPECT_TRUE(test::run_killed_at(point, [&] { (void)finish_update(finishing); })) << point.shows;
        EXPECT_TRUE(test::eventually([&] { return !fs::exists(pending_path()) && fs::exists(started); }, 10s))
            << point.shows;
        EXPECT_EQ(read_text(installed()), "earlier program") << point.shows;
        EXPECT_EQ(outcome().state, "rolled-back") << point.shows;
    }
}

}  // namespace
}  // namespace corvane::update
