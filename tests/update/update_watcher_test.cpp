#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/ranges.h>

#include "corvane/platform/folder_security.hpp"
#include "corvane/platform/program_path.hpp"
#include "corvane/update/update_watcher.hpp"
#include "drop_folder.hpp"
#include "pending_update.hpp"
#include "support/child_process.hpp"
#include "support/crash_points.hpp"
#include "support/fifo_wait.hpp"
#include "support/log_capture.hpp"
#include "update_testing.hpp"

namespace corvane::update {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::write_text;

// The watcher over a scratch program folder: the running program is a file of known bytes,
// `finish-update`'s start is recorded (or refused), passes are run by the test.
class UpdateWatcherTest : public ::testing::Test {
protected:
    UpdateWatcherTest() {
        fs::create_directories(drop());
        fs::create_directories(host());
        write_text(running(), kOldProgram);
        fs::permissions(running(), fs::perms(0750));
        write_text(host() / "update-seq.json", "10");
    }

    fs::path program_folder() const { return temp_.path() / "Corvane"; }
    fs::path drop() const { return program_folder() / "update"; }
    fs::path host() const { return program_folder() / "state/host"; }
    fs::path running() const { return program_folder() / installed_program_name(); }
    fs::path earlier() const { return program_folder() / earlier_program_name(); }
    fs::path signature() const { return drop() / (installed_program_name() + ".sig"); }
    fs::path shared_program() const { return drop() / installed_program_name(); }

    // Where the service answers users' own names: a folder of the machine's runtime folder.
    fs::path answers() const { return temp_.path() / "run/corvane/update-results"; }
    UpdatePlaces places() const {
        return UpdatePlaces{
            .program_files_dir = [this]() -> Result<fs::path> { return program_folder(); },
            .answers_folder = [this]() -> Result<fs::path> { return answers(); },
        };
    }
    // The file the hand-over under those names is answered in.
    fs::path answer_file(const HandOverNames& names) const { return answer_path(places(), names); }

    UpdateWatch watch() {
        return UpdateWatch{
            .shared_folder = drop(),
            .host_folder = host(),
            .key = signer_.key(),
            .places = places(),
            .request_stop = [this] { ++stops_; },
            .program_path = [this]() -> Result<fs::path> { return running(); },
            .start_finish = [this](const fs::path& program) -> Result<std::optional<platform::ChildLines>> {
                started_.push_back(program);
                if (refuse_start_) return fail("Permission denied (os error 13)");
                // As its start would, what the name names runs: nothing, when nothing has the name.
                if (!fs::exists(program)) return fail("No such file or directory (os error 2)");
                if (comes_up_) say_finish_is_there();
                if (!says_on_its_pipe_) return std::nullopt;
                // What the `finish-update` says on its pipe, as the test writes it.
                int ends[2];
                if (::pipe2(ends, O_CLOEXEC) != 0) return fail("no pipe");
                finish_output_ = ends[1];
                return std::optional(platform::ChildLines(ends[0]));
            },
            .runs_program_file =
                [this](const fs::path& program) {
                    std::error_code ignored;
                    return !service_runs_.empty() && fs::equivalent(program, service_runs_, ignored);
                },
            .now = [this] { return now_; },
        };
    }

    // What a `finish-update` that has come up (its guard running) does first: it counts its start
    // in the pending record.
    void say_finish_is_there() const {
        auto pending = load_pending_update(host()).value().value();
        ++pending.finish_starts;
        ASSERT_TRUE(save_pending_update(host(), pending));
    }

    void drop_update(std::string_view program, std::string_view signature_file) {
        write_text(shared_program(), program);
        write_text(signature(), signature_file);
    }

    // A file of the drop folder written as `owner` would have.
    void write_as(const fs::path& path, std::string_view text, std::uint32_t owner) const {
        write_text(path, text);
        ASSERT_EQ(::lchown(path.c_str(), owner, static_cast<gid_t>(-1)), 0) << path;
    }

    // A hand-over of `owner`'s under the names given.
    void drop_as(std::uint32_t owner, const HandOverNames& names, std::string_view program, std::string_view signature_file) {
        write_as(drop() / names.program(), program, owner);
        write_as(drop() / names.signature(), signature_file, owner);
    }

    static HandOverNames own_names(std::uint32_t user, char digit) { return HandOverNames{user, std::string(16, digit)}; }

    // The answer to the hand-over under those names (the shared ones: update-result.json).
    Outcome outcome(const HandOverNames& names = shared_hand_over()) const {
        const auto path = answer_file(names);
        auto read = read_outcome(read_text(path));
        EXPECT_TRUE(read) << path << ": " << read_text(path);
        return read.value_or(Outcome{});
    }

    static constexpr std::string_view kOldProgram = "#!/bin/sh\necho old\n";
    static constexpr std::string_view kNewProgram = "#!/bin/sh\necho new\n";

    test::TempFolder temp_;
    testing::TestSigner signer_;
    int stops_ = 0;
    bool refuse_start_ = false;
    // Whether the `finish-update` started comes up at once (counting its start in the record), and
    // whether its standard output is a pipe to the watcher, written here.
    bool comes_up_ = true;
    bool says_on_its_pipe_ = false;
    int finish_output_ = -1;
    std::vector<fs::path> started_;
    std::chrono::steady_clock::time_point now_{};
    // A name of the file the service's process runs (none: another than any here).
    fs::path service_runs_{};
};

TEST_F(UpdateWatcherTest, AGoodUpdateIsSwappedInWithTheEarlierOneKept) {
    write_text(program_folder() / earlier_program_name(), "older");
    write_text(program_folder() / "corvane.old.7", "older still");
    test::LogCapture log;
    UpdateWatcher watcher(watch());
    EXPECT_FALSE(watcher.pass());  // nothing dropped yet
    const auto file = signer_.file_for(11, kNewProgram);
    drop_update(kNewProgram, file);

    EXPECT_TRUE(watcher.pass());
    EXPECT_EQ(read_text(running()), kNewProgram);
    EXPECT_EQ(read_text(earlier()), kOldProgram);
    // The new program runs as the one it replaced did.
    EXPECT_EQ(fs::status(running()).permissions(), fs::perms(0750));
    EXPECT_FALSE(fs::exists(program_folder() / "corvane.old.7"));
    EXPECT_FALSE(fs::exists(program_folder() / new_program_name()));
    EXPECT_EQ(started_, std::vector<fs::path>{earlier()});
    EXPECT_EQ(read_text(host() / "update-seq.json"), "11");
    EXPECT_EQ(stops_, 1);
    EXPECT_EQ(outcome(), (Outcome{testing::sha256_of(file), 11, testing::sha256_of(kNewProgram), "installing", ""}));
    EXPECT_FALSE(fs::exists(signature()));
    EXPECT_FALSE(fs::exists(shared_program()));
    EXPECT_FALSE(fs::exists(host() / "update" / installed_program_name()));
    EXPECT_FALSE(fs::exists(host() / "update" / earlier_program_name()));
    EXPECT_TRUE(log.has(fmt::format("INFO update: update 11 is in place (SHA-256 {}): the service starts again with it",
                                    testing::sha256_of(kNewProgram))));
}

TEST_F(UpdateWatcherTest, EachBadRequestIsRejectedWithItsReason) {
    const testing::TestSigner stranger;
    struct Case {
        const char* what;
        std::string program;
        std::string signature;
        std::string detail;
    };
    const Case cases[] = {
        {"forged", std::string(kNewProgram), stranger.file_for(11, kNewProgram),
         "the signature is not by this PC's update key"},
        {"old", std::string(kNewProgram), signer_.file_for(10, kNewProgram),
         "it is not newer than what is installed (its number is 10, and the last one here is 10): sign it again"},
        {"oversized", std::string(kNewProgram), signer_.file_for(11, kNewProgram) + std::string(4097, '\n'),
         "it is larger than 4096 bytes"},
        {"mismatched", "#!/bin/sh\necho other\n", signer_.file_for(11, kNewProgram),
         "the signature is for another program (the SHA-256 differs)"},
        {"malformed", std::string(kNewProgram), "corvane-update-v1\nseq 11\n",
         "the signature file has not the three lines seq, sha256 and sig"},
    };
    for (const auto& c : cases) {
        test::LogCapture log;
        UpdateWatcher watcher(watch());
        drop_update(c.program, c.signature);
        EXPECT_FALSE(watcher.pass()) << c.what;
        // The answer names the bytes read: at most 4097 of them.
        const auto read = std::string_view(c.signature).substr(0, 4097);
        EXPECT_EQ(outcome(), (Outcome{testing::sha256_of(read), 0, "", "rejected", c.detail})) << c.what;
        EXPECT_TRUE(log.has(fmt::format("WARN update: refused what was dropped in {}: {}", drop().string(), c.detail)))
            << c.what;
        EXPECT_FALSE(fs::exists(signature())) << c.what;
        EXPECT_FALSE(fs::exists(shared_program())) << c.what;
        EXPECT_EQ(read_text(running()), kOldProgram) << c.what;
        EXPECT_EQ(read_text(host() / "update-seq.json"), "10") << c.what;
    }
    EXPECT_EQ(stops_, 0);
    EXPECT_TRUE(started_.empty());
}

// A build of this PC's key whose number is used up is refused as not newer, unless it is the one
// installed, or the one that was put in place and rolled back (kept as the bad one): then the
// refusal says so.
TEST_F(UpdateWatcherTest, AUsedUpNumberSaysWhatBecameOfItsBuild) {
    constexpr std::string_view kBad = "#!/bin/sh\nexit 3\n";
    write_text(program_folder() / bad_program_name(), kBad);
    const struct {
        const char* what;
        std::string_view program;
        std::string detail;
    } cases[] = {
        {"the build rolled back", kBad,
         "update 10 was put in place here before and rolled back (see host.log): the program before it is installed, and "
         "a build to install needs a number above 10"},
        {"the build installed", kOldProgram, "update 10 is the program installed already"},
        {"another build", kNewProgram,
         "it is not newer than what is installed (its number is 10, and the last one here is 10): sign it again"},
    };
    for (const auto& c : cases) {
        UpdateWatcher watcher(watch());
        drop_update(c.program, signer_.file_for(10, c.program));
        EXPECT_FALSE(watcher.pass()) << c.what;
        EXPECT_EQ(outcome().state, "rejected") << c.what;
        EXPECT_EQ(outcome().detail, c.detail) << c.what;
        EXPECT_EQ(read_text(running()), kOldProgram) << c.what;
    }
}

// The machine's runtime folder holds the answers to users' own hand-overs only while it is the
// system's own: someone else's folder made there first (or one root's but open to all, or a link
// in the answers folder's place) would take them elsewhere. The answer then goes beside the
// program, where `update` reads too, the log says why, and nothing is written or changed in the
// other user's folder.
TEST_F(UpdateWatcherTest, AnswersGoBesideTheProgramWhereTheRuntimeFolderIsNotTheSystemsOwn) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give folders other owners";
    const auto runtime = answers().parent_path();
    const auto theirs = temp_.path() / "theirs";
    struct Case {
        const char* shows;
        std::function<void()> lay_out;
        std::string why;
    };
    const Case cases[] = {
        {"a runtime folder of nobody's", [&] {
             fs::create_directories(runtime);
             ASSERT_EQ(::chown(runtime.c_str(), testing::kNobodyUser, testing::kNobodyUser), 0);
             fs::permissions(runtime, fs::perms(0777));
         }, fmt::format("{} is nobody's, not root's", runtime.string())},
        {"a runtime folder of root's that all may change", [&] {
             fs::create_directories(runtime);
             fs::permissions(runtime, fs::perms(0777));
         }, fmt::format("{} may be changed by others than root", runtime.string())},
        {"a link in the answers folder's place", [&] {
             fs::create_directories(runtime);
             fs::permissions(runtime, fs::perms(0755));
             fs::create_directories(theirs);
             ASSERT_EQ(::chown(theirs.c_str(), testing::kNobodyUser, testing::kNobodyUser), 0);
             fs::create_directory_symlink(theirs, answers());
         }, fmt::format("{} is not a folder but a link or a file", answers().string())},
        {"a folder above that all may change", [&] {
             fs::create_directories(runtime);
             fs::permissions(runtime.parent_path(), fs::perms(0777));
         }, fmt::format("{} may be changed by others than root", runtime.parent_path().string())},
    };
    std::uint64_t seq = 11;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shows);
        std::error_code ignored;
        fs::remove_all(runtime.parent_path(), ignored);
        fs::remove_all(theirs, ignored);
        fs::create_directories(runtime.parent_path());
        c.lay_out();
        const auto names = own_names(::geteuid(), '7');
        test::LogCapture log;
        UpdateWatcher watcher(watch());
        drop_as(::geteuid(), names, "#!/bin/sh\n", signer_.file_for(seq, "not this program"));
        EXPECT_FALSE(watcher.pass());
        const auto beside = program_folder() / answer_name(names);
        EXPECT_EQ(read_outcome(read_text(beside)).value_or(Outcome{}).state, "rejected");
        EXPECT_EQ(answer_file(names), beside);
        EXPECT_TRUE(log.has(fmt::format("WARN update: {}: answers to users' own hand-overs are written beside the program, "
                                        "as a service of an earlier build did",
                                        c.why)))
            << fmt::format("{}", fmt::join(log.lines(), "\n"));
        EXPECT_FALSE(fs::exists(answers() / answer_name(names)));
        if (fs::exists(theirs)) EXPECT_TRUE(fs::is_empty(theirs));
        fs::remove(beside);
        ++seq;
    }

    // The system's own: the answer is there.
    std::error_code ignored;
    fs::remove_all(runtime.parent_path(), ignored);
    const auto names = own_names(::geteuid(), '8');
    UpdateWatcher watcher(watch());
    drop_as(::geteuid(), names, "#!/bin/sh\n", signer_.file_for(seq, "not this program"));
    EXPECT_FALSE(watcher.pass());
    EXPECT_EQ(answer_file(names), answers() / answer_name(names));
    EXPECT_EQ(read_outcome(read_text(answers() / answer_name(names))).value_or(Outcome{}).state, "rejected");
}

// What stands under an answer's names in the answers folder (a FIFO under its temporary name,
// which would hold a writer that opens it until a reader came; a link under its name to a file of
// someone else's) is replaced, never waited on nor written through, and the log says so.
TEST_F(UpdateWatcherTest, WhatStandsUnderAnAnswersNamesIsReplacedWithWords) {
    const auto names = own_names(::geteuid(), '9');
    UpdateWatcher watcher(watch());
    EXPECT_FALSE(watcher.pass());  // the answers folder made
    const auto answer = answers() / answer_name(names);
    auto temporary = answer;
    temporary.replace_extension("tmp");
    ASSERT_EQ(::mkfifo(temporary.c_str(), 0666), 0);
    const auto victim = temp_.path() / "victim";
    write_text(victim, "kept");
    fs::create_symlink(victim, answer);
    test::LogCapture log;
    drop_as(::geteuid(), names, "#!/bin/sh\n", signer_.file_for(11, "not this program"));
    const auto passed = test::unless_it_waits_on(temporary, [&] { return watcher.pass(); });
    ASSERT_TRUE(passed) << "the watcher waited on the FIFO";
    EXPECT_FALSE(*passed);
    EXPECT_EQ(read_text(victim), "kept");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(answer)));
    EXPECT_EQ(read_outcome(read_text(answer)).value_or(Outcome{}).state, "rejected");
    for (const auto& path : {temporary, answer}) {
        EXPECT_TRUE(log.has(fmt::format("WARN update: {} is not a file of the service's answers: it is replaced", path.string())))
            << path;
    }
}

TEST_F(UpdateWatcherTest, ASignatureWithoutAProgramIsRejected) {
    UpdateWatcher watcher(watch());
    write_text(signature(), signer_.file_for(11, kNewProgram));
    EXPECT_FALSE(watcher.pass());
    EXPECT_EQ(outcome().detail, "no program came with the signature file: No such file or directory (os error 2)");

    // A link in the program's place is not followed.
    write_text(temp_.path() / "elsewhere", kNewProgram);
    fs::create_symlink(temp_.path() / "elsewhere", shared_program());
    write_text(signature(), signer_.file_for(11, kNewProgram));
    EXPECT_FALSE(watcher.pass());
    EXPECT_EQ(outcome().detail, "no program came with the signature file: not a plain file");
    EXPECT_EQ(read_text(running()), kOldProgram);
}

TEST_F(UpdateWatcherTest, ASignatureThatIsALinkOrAFolderGoesSilently) {
    test::LogCapture log;
    UpdateWatcher watcher(watch());
    write_text(temp_.path() / "target.sig", signer_.file_for(11, kNewProgram));
    write_text(shared_program(), kNewProgram);
    fs::create_symlink(temp_.path() / "target.sig", signature());
    EXPECT_FALSE(watcher.pass());
    EXPECT_FALSE(fs::exists(fs::symlink_status(signature())));
    EXPECT_FALSE(fs::exists(shared_program()));
    EXPECT_TRUE(fs::exists(temp_.path() / "target.sig"));

    fs::create_directory(signature());
    EXPECT_FALSE(watcher.pass());
    EXPECT_FALSE(fs::exists(signature()));
    EXPECT_FALSE(fs::exists(program_folder() / "update-result.json"));
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(read_text(running()), kOldProgram);
}

// The number is recorded before `finish-update` starts: a failed start keeps the earlier program
// and uses the number up, so the same file is not taken again, and a newer one is.
TEST_F(UpdateWatcherTest, AFailedFinishStartLeavesTheProgramAndUsesTheNumberUp) {
    refuse_start_ = true;
    UpdateWatcher watcher(watch());
    const auto file = signer_.file_for(11, kNewProgram);
    drop_update(kNewProgram, file);
    EXPECT_FALSE(watcher.pass());
    EXPECT_EQ(read_text(running()), kOldProgram);
    EXPECT_FALSE(fs::exists(earlier()));
    EXPECT_FALSE(fs::exists(program_folder() / new_program_name()));
    EXPECT_FALSE(fs::exists(host() / "update-pending.json"));
    EXPECT_EQ(read_text(host() / "update-seq.json"), "11");
    EXPECT_EQ(outcome(), (Outcome{testing::sha256_of(file), 0, "", "rejected",
                                  "could not start what finishes the update: Permission denied (os error 13)"}));
    EXPECT_EQ(stops_, 0);

    refuse_start_ = false;
    drop_update(kNewProgram, file);
    EXPECT_FALSE(watcher.pass());
    EXPECT_EQ(outcome().detail,
              "it is not newer than what is installed (its number is 11, and the last one here is 11): sign it again");
    drop_update(kNewProgram, signer_.file_for(12, kNewProgram));
    EXPECT_TRUE(watcher.pass());
    EXPECT_EQ(read_text(running()), kNewProgram);
    EXPECT_EQ(read_text(host() / "update-seq.json"), "12");
}

// The service is asked to stop only once `finish-update` has said that it is there: one that does
// not come up is started again after its time, and after three starts the update is given up with
// the service still running: the earlier program back under its name, the answer "rejected".
TEST_F(UpdateWatcherTest, AFinishUpdateThatDoesNotComeUpIsStartedAgainThenGivenUp) {
    comes_up_ = false;
    test::LogCapture log;
    UpdateWatcher watcher(watch());
    const auto file = signer_.file_for(11, kNewProgram);
    drop_update(kNewProgram, file);
    EXPECT_FALSE(watcher.pass());
    EXPECT_EQ(read_text(running()), kNewProgram);
    EXPECT_EQ(outcome().state, "installing");
    for (const auto starts : {1u, 2u, 3u}) {
        EXPECT_FALSE(watcher.pass());
        EXPECT_EQ(started_.size(), starts) << "not before its time";
        now_ += std::chrono::seconds(10);
        EXPECT_FALSE(watcher.pass());
    }
    EXPECT_EQ(stops_, 0);
    EXPECT_EQ(started_, std::vector<fs::path>(3, earlier()));
    EXPECT_EQ(std::ranges::count(log.lines(), "WARN update: `finish-update` has not said that it is there for update 11: "
                                              "starting it again"),
              2);
    EXPECT_TRUE(log.has("ERROR update: `finish-update` did not come for update 11 (3 starts): the earlier program goes back"));
    EXPECT_EQ(read_text(running()), kOldProgram);
    EXPECT_EQ(fs::status(running()).permissions(), fs::perms(0750));
    EXPECT_FALSE(fs::exists(earlier()));
    EXPECT_FALSE(fs::exists(host() / "update-pending.json"));
    EXPECT_EQ(read_text(host() / "update-seq.json"), "11");
    EXPECT_EQ(outcome(), (Outcome{testing::sha256_of(file), 11, testing::sha256_of(kNewProgram), "rejected",
                                  "could not start what finishes the update: `finish-update` did not come (3 starts)"}));

    // One that comes at its second start: the stop is asked for then.
    drop_update(kNewProgram, signer_.file_for(12, kNewProgram));
    EXPECT_FALSE(watcher.pass());
    now_ += std::chrono::seconds(10);
    comes_up_ = true;
    EXPECT_FALSE(watcher.pass());
    EXPECT_EQ(stops_, 0);
    EXPECT_TRUE(watcher.pass());
    EXPECT_EQ(stops_, 1);
    EXPECT_EQ(read_text(running()), kNewProgram);
}

// An update a crash left unfinished is taken up once in the service's life: the new program still
// to be tried is handed to `finish-update` again, and the service stops once that has come; a
// roll-back or a put-back is `finish-update`'s alone, which stops and starts the service itself.
// A `finish-update` that cannot count its start in the record (a full disk) is heard all the same,
// on the pipe it was started with: the service is asked to stop once it has said that it is there
// for this update, and not for another's word.
TEST_F(UpdateWatcherTest, AFinishUpdateIsHeardOnItsPipeWithoutTheRecord) {
    comes_up_ = false;
    says_on_its_pipe_ = true;
    UpdateWatcher watcher(watch());
    const auto file = signer_.file_for(11, kNewProgram);
    drop_update(kNewProgram, file);
    EXPECT_FALSE(watcher.pass());
    ASSERT_NE(finish_output_, -1);
    const auto say = [&](std::string_view text) { ASSERT_EQ(::write(finish_output_, text.data(), text.size()), static_cast<ssize_t>(text.size())); };
    say("finishing another-mark\nfinishing ");
    EXPECT_FALSE(watcher.pass());
    EXPECT_EQ(stops_, 0);
    say(testing::sha256_of(file) + "\n");
    EXPECT_TRUE(watcher.pass());
    EXPECT_EQ(stops_, 1);
    EXPECT_EQ(started_.size(), 1u);
    ::close(finish_output_);
}

TEST_F(UpdateWatcherTest, AnUnfinishedUpdateIsTakenUpOnceAtTheServicesStart) {
    struct Case {
        PendingStep step;
        bool stops;
    };
    for (const auto& c : {Case{PendingStep::Placing, true}, Case{PendingStep::Trying, true},
                          Case{PendingStep::RollingBack, false}, Case{PendingStep::PuttingBack, false},
                          Case{PendingStep::GivingUp, false}}) {
        const auto name = pending_step_name(c.step);
        write_text(running(), kNewProgram);
        write_text(earlier(), kOldProgram);
        write_text(host() / "update-seq.json", "11");
        ASSERT_TRUE(save_pending_update(host(), PendingUpdate{"mark", 11, testing::sha256_of(kNewProgram), c.step, 1}));
        started_.clear();
        stops_ = 0;
        test::LogCapture log;
        UpdateWatcher watcher(watch());
        EXPECT_EQ(watcher.pass(), c.stops) << name;
        EXPECT_FALSE(watcher.pass()) << name;
        EXPECT_EQ(started_, std::vector<fs::path>{earlier()}) << name;
        EXPECT_EQ(stops_, c.stops ? 1 : 0) << name;
        EXPECT_EQ(read_text(running()), kNewProgram) << name;
        EXPECT_TRUE(log.has(fmt::format("WARN update: update 11 was not finished (its step: {}): taking it up again", name)))
            << name;
        ASSERT_TRUE(forget_pending_update(host()));
    }
}

// An update taken up at the service's start whose request the service killed had not answered:
// the person waiting is told it goes on before its files leave the drop folder (gone unanswered,
// they read as taken by a service older than this program, and are handed over again), and an
// answer already given stays.
TEST_F(UpdateWatcherTest, AnUpdateTakenUpIsAnsweredBeforeItsFilesGo) {
    const auto names = own_names(::geteuid(), '5');
    const auto file = signer_.file_for(11, kNewProgram);
    const auto mark = testing::sha256_of(file);
    struct Case {
        const char* shows;
        PendingStep step;
        std::optional<std::string> answered;
        std::string answer;
    };
    const auto rolled_back = outcome_text(Outcome{mark, 11, testing::sha256_of(kNewProgram), "rolled-back", "why"});
    for (const auto& c : {Case{"unanswered, placing", PendingStep::Placing, std::nullopt, "installing"},
                          Case{"unanswered, trying", PendingStep::Trying, std::nullopt, "installing"},
                          Case{"answered already", PendingStep::RollingBack, rolled_back, "rolled-back"}}) {
        write_text(running(), kOldProgram);
        write_text(drop() / names.program(), kNewProgram);
        write_text(drop() / names.signature(), file);
        fs::copy_file(running(), earlier(), fs::copy_options::overwrite_existing);
        write_text(program_folder() / new_program_name(), kNewProgram);
        std::error_code ignored;
        fs::remove(answer_file(names), ignored);
        if (c.answered) write_text(answer_file(names), *c.answered);
        ASSERT_TRUE(save_pending_update(
            host(), PendingUpdate{mark, 11, testing::sha256_of(kNewProgram), c.step, 1, names, ::geteuid()}));
        std::optional<std::optional<std::string>> answer_as_files_went;
        auto watching = watch();
        watching.program_path = [&]() -> Result<fs::path> {
            if (!fs::exists(drop() / names.signature())) {
                answer_as_files_went.emplace(platform::read_file_if_present(answer_file(names)).value());
            }
            return running();
        };
        UpdateWatcher watcher(std::move(watching));
        (void)watcher.pass();
        ASSERT_TRUE(answer_as_files_went) << c.shows;
        ASSERT_TRUE(*answer_as_files_went) << c.shows;
        const auto read = read_outcome(**answer_as_files_went);
        ASSERT_TRUE(read) << c.shows;
        EXPECT_EQ(read->state, c.answer) << c.shows;
        EXPECT_EQ(read->signature_file, mark) << c.shows;
        EXPECT_TRUE(fs::is_empty(drop())) << c.shows;
        ASSERT_TRUE(forget_pending_update(host()));
    }
}

// A put-back taken up at the service's start whose earlier program is back under the installed name
// already (that name holds the update's program or the earlier one at every step): the service
// running it, the update is only answered and settled; else `finish-update` stops the service and
// starts it on that program, from the earlier program's own name, which a put-back that renamed
// that very file over the installed name may have left to nothing: it is given back to that file.
TEST_F(UpdateWatcherTest, APutBackAlreadyDoneIsSettledAtTheServicesStart) {
    struct Case {
        const char* shows;
        PendingStep step;
        bool earlier_named;  // the earlier program has its own name still
        bool service_runs_it;
    };
    const Case cases[] = {
        {"a roll-back, the service running the earlier program", PendingStep::RollingBack, false, true},
        {"a put-back, the service running the earlier program", PendingStep::PuttingBack, true, true},
        {"an update given up, the service running the earlier program", PendingStep::GivingUp, false, true},
        {"a roll-back, the service running another program", PendingStep::RollingBack, false, false},
        {"a roll-back whose earlier program has its own name, the service running another program",
         PendingStep::RollingBack, true, false},
    };
    comes_up_ = false;
    for (const auto& c : cases) {
        std::error_code ignored;
        fs::remove(earlier(), ignored);
        fs::remove(running());
        write_text(running(), kOldProgram);
        if (c.earlier_named) fs::create_hard_link(running(), earlier());
        write_text(host() / "update-seq.json", "11");
        const auto mark = std::string(64, 'a');
        const PendingUpdate pending{mark, 11, testing::sha256_of(kNewProgram), c.step, 2};
        ASSERT_TRUE(save_pending_update(host(), pending));
        write_text(program_folder() / "update-result.json", outcome_text(pending_outcome(pending, kInstalling)));
        service_runs_ = c.service_runs_it ? running() : fs::path();
        started_.clear();
        test::LogCapture log;
        UpdateWatcher watcher(watch());
        EXPECT_FALSE(watcher.pass()) << c.shows;
        EXPECT_EQ(stops_, 0) << c.shows;
        EXPECT_EQ(read_text(running()), kOldProgram) << c.shows;
        if (c.service_runs_it) {
            EXPECT_TRUE(started_.empty()) << c.shows;
            EXPECT_FALSE(fs::exists(host() / "update-pending.json")) << c.shows;
            EXPECT_EQ(outcome(), pending_outcome(pending, kRolledBack, put_back_detail(c.step))) << c.shows;
            EXPECT_TRUE(log.has("INFO update: the earlier program is back in place, and the service runs it: update 11 is "
                                "settled"))
                << c.shows;
            continue;
        }
        EXPECT_EQ(started_, std::vector<fs::path>{earlier()}) << c.shows;
        EXPECT_TRUE(fs::equivalent(earlier(), running())) << c.shows;
        EXPECT_EQ(load_pending_update(host()).value(), pending) << c.shows;
        EXPECT_EQ(outcome().state, "installing") << c.shows;
        ASSERT_TRUE(forget_pending_update(host()));
    }
}

// A `finish-update` started for an update taken up again may give it up (it has started too often):
// it then puts the earlier program back and stops and starts the service itself. The watcher
// neither asks for the stop nor starts another `finish-update`, nor puts the program back itself.
TEST_F(UpdateWatcherTest, AnUpdateThatFinishUpdateGivesUpIsLeftToIt) {
    comes_up_ = false;
    write_text(running(), kNewProgram);
    write_text(earlier(), kOldProgram);
    write_text(host() / "update-seq.json", "11");
    ASSERT_TRUE(save_pending_update(host(), PendingUpdate{"mark", 11, testing::sha256_of(kNewProgram), PendingStep::Trying, 5}));
    UpdateWatcher watcher(watch());
    EXPECT_FALSE(watcher.pass());
    EXPECT_EQ(started_.size(), 1u);
    ASSERT_TRUE(save_pending_update(host(), PendingUpdate{"mark", 11, testing::sha256_of(kNewProgram), PendingStep::GivingUp, 1}));
    for (int pass = 0; pass < 4; ++pass) {
        now_ += std::chrono::seconds(10);
        EXPECT_FALSE(watcher.pass());
    }
    EXPECT_EQ(stops_, 0);
    EXPECT_EQ(started_.size(), 1u);
    EXPECT_EQ(read_text(running()), kNewProgram);
    EXPECT_EQ(load_pending_update(host()).value()->step, PendingStep::GivingUp);
}

// A build that is the installed program already is never put in place again: it would take the
// earlier program's place beside itself.
TEST_F(UpdateWatcherTest, TheInstalledProgramIsNotInstalledAgain) {
    write_text(earlier(), "earlier still");
    UpdateWatcher watcher(watch());
    const auto file = signer_.file_for(11, kOldProgram);
    drop_update(kOldProgram, file);
    EXPECT_FALSE(watcher.pass());
    EXPECT_EQ(outcome(), (Outcome{testing::sha256_of(file), 0, "", "rejected", "it is the program installed already"}));
    EXPECT_EQ(read_text(earlier()), "earlier still");
    EXPECT_EQ(read_text(host() / "update-seq.json"), "10");
    EXPECT_TRUE(started_.empty());
}

TEST_F(UpdateWatcherTest, AnEarlierProgramInTheWayIsRenamedOrRefuses) {
    // A folder of the earlier program's name cannot be deleted as a file: it is renamed aside.
    fs::create_directories(earlier() / "busy");
    UpdateWatcher watcher(watch());
    drop_update(kNewProgram, signer_.file_for(12, kNewProgram));
    EXPECT_TRUE(watcher.pass());
    EXPECT_TRUE(fs::is_directory(program_folder() / platform::program_file_name("corvane.old.12") / "busy"));
    EXPECT_EQ(read_text(earlier()), kOldProgram);
}

TEST_F(UpdateWatcherTest, WhatIsNoHandOverLeavesTheDropFolder) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to be another user";
    ASSERT_TRUE(platform::open_drop_folder(drop()));
    for (const auto& folder : {temp_.path(), program_folder()}) fs::permissions(folder, fs::perms(0755));
    // A folder of root's that the other user would like emptied.
    const auto victim = temp_.path() / "victim";
    fs::create_directories(victim);
    write_text(victim / "kept", "root's");
    // What the other user leaves in the way of everyone's updates: a folder in the signature's
    // place (with a link into root's folder in it), a folder in the program's, a FIFO in the
    // temporary signature's, a link, and a file of no use.
    const auto left = testing::as_nobody(fmt::format(
        "cd '{0}' && mkdir {1}.sig && ln -s '{2}' {1}.sig/in && touch {1}.sig/x && mkdir {1} && touch {1}/y && "
        "mkfifo {1}.sig.tmp && ln -s '{2}' away && touch notes.txt",
        drop().string(), installed_program_name(), victim.string()));
    ASSERT_EQ(left.exit_code, 0) << left.output();

    test::LogCapture log;
    UpdateWatcher watcher(watch());
    EXPECT_FALSE(watcher.pass());
    EXPECT_TRUE(fs::is_empty(drop()));
    EXPECT_EQ(read_text(victim / "kept"), "root's");
    EXPECT_TRUE(log.lines().empty());
    EXPECT_FALSE(fs::exists(program_folder() / "update-result.json"));

    // A program the other user left without its signature file stays while a hand-over may
    // still be on its way, counted from when the watcher first saw it: its owner renewing its
    // time stamps, or writing it anew under the name, gains nothing. Abandoned, it goes too.
    ASSERT_EQ(testing::as_nobody(fmt::format("printf x > '{}'", shared_program().string())).exit_code, 0);
    EXPECT_FALSE(watcher.pass());
    EXPECT_TRUE(fs::exists(shared_program()));
    now_ += std::chrono::minutes(9);
    ASSERT_EQ(testing::as_nobody(fmt::format("cd '{}' && printf y > new && mv -f new '{}' && touch '{}'", drop().string(),
                                             installed_program_name(), installed_program_name()))
                  .exit_code,
              0);
    EXPECT_FALSE(watcher.pass());
    EXPECT_TRUE(fs::exists(shared_program()));
    now_ += std::chrono::minutes(2);
    EXPECT_FALSE(watcher.pass());
    EXPECT_FALSE(fs::exists(shared_program()));

    // The path is open again: the next hand-over is installed.
    drop_update(kNewProgram, signer_.file_for(11, kNewProgram));
    EXPECT_TRUE(watcher.pass());
    EXPECT_EQ(read_text(running()), kNewProgram);
}

// A hand-over under a user's own names: its signature file, made empty first to hold the name,
// is judged once it is filled.
TEST_F(UpdateWatcherTest, AHandOverUnderAUsersOwnNamesIsInstalled) {
    const auto names = own_names(::geteuid(), '7');
    UpdateWatcher watcher(watch());
    drop_as(::geteuid(), names, kNewProgram, "");
    write_as(drop() / names.temporary(), "", ::geteuid());
    EXPECT_FALSE(watcher.pass());
    EXPECT_FALSE(fs::exists(program_folder() / "update-result.json"));
    EXPECT_TRUE(fs::exists(drop() / names.program()));

    const auto file = signer_.file_for(11, kNewProgram);
    fs::rename(drop() / names.temporary(), drop() / names.signature());
    write_text(drop() / names.signature(), file);
    EXPECT_TRUE(watcher.pass());
    EXPECT_EQ(read_text(running()), kNewProgram);
    EXPECT_EQ(outcome(names), (Outcome{testing::sha256_of(file), 11, testing::sha256_of(kNewProgram), "installing", ""}));
    // In the machine's runtime folder, which the watcher made, for the user alone.
    const auto answer = answers() / fmt::format("update-result.{}.{}.json", ::geteuid(), std::string(16, '7'));
    EXPECT_EQ(read_text(answer), outcome_text(outcome(names)));
    struct stat facts {};
    ASSERT_EQ(::stat(answer.c_str(), &facts), 0);
    EXPECT_EQ(facts.st_uid, ::geteuid());
    EXPECT_EQ(facts.st_mode & 0777, 0600u);
    EXPECT_FALSE(fs::exists(program_folder() / answer_name(names)));
    EXPECT_FALSE(fs::exists(program_folder() / "update-result.json"));
    EXPECT_TRUE(fs::is_empty(drop()));
}

// No user's files hold another's hand-over: a user's names take that user's files only, and a
// request judged is its owner's files alone.
TEST_F(UpdateWatcherTest, NoUsersFilesHoldAnothersHandOver) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files other owners";
    constexpr std::uint32_t kUser = 1;
    constexpr std::uint32_t kOther = testing::kNobodyUser;
    test::LogCapture log;
    UpdateWatcher watcher(watch());
    // The user's program under the shared name, on its way; the other user's signature file
    // (made for it) beside it, and the other user's files under the user's own names.
    write_as(shared_program(), kNewProgram, kUser);
    write_as(signature(), signer_.file_for(11, kNewProgram), kOther);
    const auto names = own_names(kUser, '3');
    drop_as(kOther, names, kNewProgram, signer_.file_for(11, kNewProgram));
    write_as(drop() / names.temporary(), "", kOther);

    EXPECT_FALSE(watcher.pass());
    EXPECT_EQ(outcome().detail, "no program came with the signature file: it is another user's");
    EXPECT_EQ(read_text(running()), kOldProgram);
    EXPECT_FALSE(fs::exists(signature()));
    EXPECT_EQ(read_text(shared_program()), kNewProgram);
    for (const auto role : {DropRole::Program, DropRole::Signature, DropRole::Temporary}) {
        EXPECT_FALSE(fs::exists(fs::symlink_status(drop() / names.name(role)))) << names.name(role);
    }

    // The user's own hand-over, and the other user's junk again: both are judged, the user's
    // installed, and nothing of the user's is taken with the junk.
    write_as(signature(), "junk", kOther);
    drop_as(kUser, names, kNewProgram, signer_.file_for(11, kNewProgram));
    EXPECT_TRUE(watcher.pass());
    EXPECT_EQ(read_text(running()), kNewProgram);
    EXPECT_EQ(outcome(names).state, "installing");
    EXPECT_EQ(read_text(shared_program()), kNewProgram);
    EXPECT_EQ(read_text(signature()), "junk");
}

// One request is judged at a pass, the next owner's after the one judged last: however many
// requests one user drops, another's is judged at the next pass.
TEST_F(UpdateWatcherTest, EachUsersRequestsAreJudgedInTurn) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files other owners";
    constexpr std::uint32_t kFlooding = 1;
    constexpr std::uint32_t kUser = testing::kNobodyUser;
    UpdateWatcher watcher(watch());
    for (const char digit : {'a', 'b', 'c'}) drop_as(kFlooding, own_names(kFlooding, digit), kNewProgram, "junk");
    drop_as(kUser, own_names(kUser, '1'), kNewProgram, signer_.file_for(11, kNewProgram));
    EXPECT_FALSE(watcher.pass());
    EXPECT_EQ(outcome(own_names(kFlooding, 'a')).state, "rejected");
    EXPECT_TRUE(watcher.pass());
    EXPECT_EQ(outcome(own_names(kUser, '1')).state, "installing");
    EXPECT_EQ(read_text(running()), kNewProgram);
    EXPECT_TRUE(fs::exists(drop() / own_names(kFlooding, 'b').signature()));
}

// A pass looks at a bounded part of the drop folder, shared out among the users its names carry:
// one user's thousands of entries cost that user's hand-overs, and another user's hand-over has
// its turn all the same.
TEST_F(UpdateWatcherTest, OneUsersManyEntriesCostOnlyThatUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files other owners";
    constexpr std::uint32_t kFlooding = 1;
    constexpr std::uint32_t kUser = testing::kNobodyUser;
    const auto names = own_names(kUser, '1');
    drop_as(kUser, names, kNewProgram, signer_.file_for(11, kNewProgram));
    // 1,500 hand-overs of the flooding user's own names, and 500 names of no hand-over.
    for (std::size_t i = 0; i < 1500; ++i) drop_as(kFlooding, HandOverNames{kFlooding, fmt::format("{:016x}", i)}, "x", "junk");
    for (std::size_t i = 0; i < 500; ++i) write_as(drop() / fmt::format("junk.{}", i), "", kFlooding);
    const auto entries = [&] { return std::distance(fs::directory_iterator(drop()), fs::directory_iterator()); };
    const auto before = entries();

    UpdateWatcher watcher(watch());
    // The flooding user's turn comes first (the lower id): one of its requests is refused, and of
    // its entries no more are taken away than the 1,000 a pass may look at.
    EXPECT_FALSE(watcher.pass());
    EXPECT_EQ(read_text(running()), kOldProgram);
    EXPECT_GE(entries(), before - 1000);
    EXPECT_LT(entries(), before);
    // The other user's turn.
    EXPECT_TRUE(watcher.pass());
    EXPECT_EQ(read_text(running()), kNewProgram);
    EXPECT_EQ(outcome(names).state, "installing");
}

// Of one user's builds waiting at once, the newest is put in place and the older ones are told so,
// rather than installed to be replaced at once; one that is not newer than what is installed is
// refused as such, by the service's next life.
TEST_F(UpdateWatcherTest, OfAUsersWaitingBuildsTheNewestIsPutInPlace) {
    const auto user = ::geteuid();
    const auto older = own_names(user, '1');
    const auto newer = own_names(user, '2');
    const auto old = own_names(user, '3');
    const std::string older_program = "#!/bin/sh\necho 11\n";
    const auto older_file = signer_.file_for(11, older_program);
    drop_as(user, older, older_program, older_file);
    drop_as(user, newer, kNewProgram, signer_.file_for(12, kNewProgram));
    drop_as(user, old, older_program, signer_.file_for(10, older_program));
    test::LogCapture log;
    UpdateWatcher watcher(watch());
    EXPECT_TRUE(watcher.pass());
    EXPECT_EQ(read_text(running()), kNewProgram);
    EXPECT_EQ(outcome(newer).state, "installing");
    const auto why = fmt::format("update 12 (SHA-256 {}), newer, handed over beside it by the same user, is put in place "
                                 "instead",
                                 testing::sha256_of(kNewProgram));
    EXPECT_EQ(outcome(older), (Outcome{testing::sha256_of(older_file), 11, testing::sha256_of(older_program), "replaced", why}));
    EXPECT_TRUE(log.has("INFO update: update 11 is not installed: " + why));
    for (const auto& names : {older, newer}) {
        EXPECT_FALSE(fs::exists(drop() / names.program())) << names.tag;
        EXPECT_FALSE(fs::exists(drop() / names.signature())) << names.tag;
    }
    EXPECT_TRUE(fs::exists(drop() / old.signature()));
    EXPECT_FALSE(fs::exists(answer_file(old)));

    ASSERT_TRUE(forget_pending_update(host()));
    UpdateWatcher next(watch());
    EXPECT_FALSE(next.pass());
    EXPECT_EQ(outcome(old).detail,
              "it is not newer than what is installed (its number is 10, and the last one here is 12): sign it again");
    EXPECT_TRUE(fs::is_empty(drop()));
}

// The answers to users' own hand-overs are not kept for ever, in the answers folder nor where an
// earlier build answered: a user's newest eight, none older than ten minutes, whoever else's there
// are; update-result.json, the shared names' answer, stays; a temporary file stays only while its
// write may go on.
TEST_F(UpdateWatcherTest, AUsersAnswersAreKeptFewAndNotForLong) {
    const auto now = fs::file_time_type::clock::now();
    const auto answer_at = [&](std::uint32_t user, char digit, std::chrono::seconds age, std::string_view end = "json") {
        const auto path = program_folder() / fmt::format("update-result.{}.{}.{}", user, std::string(16, digit), end);
        write_text(path, "{}");
        fs::last_write_time(path, now - age);
        return path;
    };
    std::vector<fs::path> kept;
    std::vector<fs::path> gone;
    for (int i = 0; i < 10; ++i) {
        (i < 8 ? kept : gone).push_back(answer_at(7, static_cast<char>('0' + i), std::chrono::seconds(i)));
    }
    gone.push_back(answer_at(8, 'a', std::chrono::minutes(11)));
    gone.push_back(answer_at(8, 'b', std::chrono::minutes(11), "tmp"));
    kept.push_back(answer_at(8, 'c', std::chrono::minutes(9)));
    write_text(program_folder() / "update-result.json", "{}");
    fs::last_write_time(program_folder() / "update-result.json", now - std::chrono::hours(1));
    kept.push_back(program_folder() / "update-result.json");
    // Temporary files: left by a write cut short once its write has long been over, the shared
    // names' one too; one being written stays.
    const auto temporary_at = [&](const fs::path& path, std::chrono::seconds age) {
        write_text(path, "");
        fs::last_write_time(path, now - age);
        return path;
    };
    gone.push_back(temporary_at(program_folder() / "update-result.tmp", std::chrono::minutes(2)));
    gone.push_back(answer_at(8, 'd', std::chrono::minutes(2), "tmp"));
    kept.push_back(answer_at(8, 'e', std::chrono::seconds(5), "tmp"));
    // The answers folder, where this service answers users' own names, the same way.
    fs::create_directories(answers());
    for (int i = 0; i < 10; ++i) {
        const auto path = answers() / fmt::format("update-result.7.{}.json", std::string(16, static_cast<char>('0' + i)));
        (i < 8 ? kept : gone).push_back(temporary_at(path, std::chrono::seconds(i)));
    }
    gone.push_back(temporary_at(answers() / fmt::format("update-result.9.{}.json", std::string(16, '0')), std::chrono::minutes(11)));
    gone.push_back(temporary_at(answers() / fmt::format("update-result.9.{}.tmp", std::string(16, '1')), std::chrono::minutes(2)));

    UpdateWatcher watcher(watch());
    EXPECT_FALSE(watcher.pass());
    for (const auto& path : kept) EXPECT_TRUE(fs::exists(path)) << path;
    for (const auto& path : gone) EXPECT_FALSE(fs::exists(path)) << path;
}

// What lies in the drop folder under names that are no hand-over's goes at once; a user's
// hand-overs still being written stay, however many there are, until a hand-over would long be
// over: none is taken from under the `update` that writes it.
TEST_F(UpdateWatcherTest, OnlyHandOversStayAndNoneIsTakenWhileItIsWritten) {
    const auto user = ::geteuid();
    const std::string tag(16, 'e');
    const std::string unwanted[] = {
        fmt::format("corvane.0{}.{}", user, tag),       // the user's number written otherwise
        fmt::format("corvane.{}.{}", user, std::string(16, 'E')),
        fmt::format("corvane.{}.{}", user, tag.substr(1)),
        fmt::format("corvane.x.{}", tag),
        fmt::format("corvane.{}.{}.sig.tmp.x", user, tag),
        fmt::format("corvane.{}", user),
    };
    for (const auto& name : unwanted) write_text(drop() / name, "x");
    UpdateWatcher watcher(watch());
    const std::string digits = "0123456789";
    for (const char digit : digits) {
        // As `update` writes it: the signature file's name held empty, then the program.
        write_text(drop() / own_names(user, digit).signature(), "");
        write_text(drop() / own_names(user, digit).program(), "x");
        EXPECT_FALSE(watcher.pass());
        now_ += std::chrono::seconds(1);
    }
    for (const auto& name : unwanted) EXPECT_FALSE(fs::exists(drop() / name)) << name;
    for (const char digit : digits) EXPECT_TRUE(fs::exists(drop() / own_names(user, digit).program())) << digit;
    EXPECT_FALSE(fs::exists(answer_file(own_names(user, '0'))));

    // Left without its signature file, a hand-over goes once a hand-over would long be over.
    now_ += kAbandonedAfter;
    EXPECT_FALSE(watcher.pass());
    EXPECT_TRUE(fs::is_empty(drop()));
}

// More whole hand-overs of one user than the few kept waiting: each one beyond them is answered as
// it goes, never taken away unanswered. The newest build's program is not the one signed: it is
// refused, the next newest stay, and the oldest is refused as one too many at once; at the next
// pass the newest of those left is put in place and the older ones are told so.
TEST_F(UpdateWatcherTest, EachHandOverOfAUserBeyondTheFewKeptIsAnswered) {
    const auto user = ::geteuid();
    const auto names = [&](std::uint64_t seq) { return own_names(user, static_cast<char>('0' + seq - 10)); };
    const auto program = [](std::uint64_t seq) { return fmt::format("#!/bin/sh\necho {}\n", seq); };
    for (std::uint64_t seq = 11; seq <= 16; ++seq) {
        drop_as(user, names(seq), seq == 16 ? std::string(kNewProgram) : program(seq), signer_.file_for(seq, program(seq)));
    }
    UpdateWatcher watcher(watch());
    EXPECT_FALSE(watcher.pass());
    EXPECT_EQ(read_text(running()), kOldProgram);
    EXPECT_EQ(outcome(names(16)).detail, "the signature is for another program (the SHA-256 differs)");
    EXPECT_EQ(outcome(names(11)), (Outcome{testing::sha256_of(signer_.file_for(11, program(11))), 0, "", "rejected",
                                           "more updates of the same user's waited at once than the 4 the service keeps, "
                                           "and newer ones go first: hand it over again once they are answered"}));
    for (const std::uint64_t seq : {11, 16}) EXPECT_FALSE(fs::exists(drop() / names(seq).signature())) << seq;
    for (std::uint64_t seq = 12; seq <= 15; ++seq) {
        EXPECT_TRUE(fs::exists(drop() / names(seq).signature())) << seq;
        EXPECT_FALSE(fs::exists(answer_file(names(seq)))) << seq;
    }

    now_ += std::chrono::seconds(1);
    EXPECT_TRUE(watcher.pass());
    EXPECT_EQ(read_text(running()), program(15));
    EXPECT_EQ(outcome(names(15)).state, "installing");
    for (std::uint64_t seq = 12; seq <= 14; ++seq) EXPECT_EQ(outcome(names(seq)).state, "replaced") << seq;
    EXPECT_TRUE(fs::is_empty(drop()));
}

// The earlier program's name, gone by a fault while no update is on its way, is given to the
// program in place once that has kept the service running for a while: as a second name of the
// very file, and only for the file the service runs, never beside a pending update.
TEST_F(UpdateWatcherTest, TheEarlierProgramsNameIsMadeAgainOnceTheProgramInPlaceHasProvenItself) {
    struct Case {
        const char* shows;
        bool service_runs_it;
        bool pending;
        bool named;
    };
    for (const auto& c : {Case{"the service runs it", true, false, true},
                          Case{"the service runs another program", false, false, false},
                          Case{"an update is pending", true, true, false}}) {
        std::error_code ignored;
        fs::remove(earlier(), ignored);
        fs::remove(host() / kPendingUpdateFile, ignored);
        if (c.pending) {
            ASSERT_TRUE(save_pending_update(host(), PendingUpdate{"mark", 11, testing::sha256_of(kNewProgram),
                                                                  PendingStep::Trying, 1, shared_hand_over(), ::geteuid()}));
        }
        service_runs_ = c.service_runs_it ? running() : fs::path();
        auto watching = watch();
        // A pending update is taken up elsewhere: here only the name is looked at.
        watching.start_finish = [](const fs::path&) -> Result<std::optional<platform::ChildLines>> { return std::nullopt; };
        UpdateWatcher watcher(std::move(watching));
        (void)watcher.pass();
        EXPECT_FALSE(fs::exists(earlier())) << c.shows << ": not before it has proven itself";
        now_ += std::chrono::seconds(10);
        (void)watcher.pass();
        EXPECT_EQ(fs::exists(earlier()), c.named) << c.shows;
        if (c.named) EXPECT_TRUE(fs::equivalent(earlier(), running())) << c.shows;
        EXPECT_EQ(read_text(running()), kOldProgram) << c.shows;
    }
}

// At each of the service's lives, once the program in place has proven itself with no update on its
// way, what stands under the earlier program's name is looked at again: the earlier program an
// update kept stays; anything that is no program (a link, a folder, a FIFO, an empty file, one
// nobody may run) goes, said in the log, and the program in place takes the name.
TEST_F(UpdateWatcherTest, WhatIsNoProgramUnderTheEarlierProgramsNameIsReplacedAndSaid) {
    const auto elsewhere = temp_.path() / "elsewhere";
    write_text(elsewhere, kNewProgram);
    fs::permissions(elsewhere, fs::perms(0755));
    struct Case {
        const char* shows;
        std::function<void()> lay_out;
        std::optional<std::string> said;  // none: kept, without a word
    };
    const Case cases[] = {
        {"the earlier program", [&] {
             write_text(earlier(), kNewProgram);
             fs::permissions(earlier(), fs::perms(0750));
         }, std::nullopt},
        {"a link", [&] { fs::create_symlink(elsewhere, earlier()); }, "a link"},
        {"a folder", [&] {
             fs::create_directories(earlier() / "inside");
             write_text(earlier() / "inside" / "file", "x");
         }, "a folder"},
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(earlier().c_str(), 0600), 0); }, "a FIFO"},
        {"an empty file", [&] { write_text(earlier(), ""); }, "an empty file"},
        {"a file nobody may run", [&] {
             write_text(earlier(), kNewProgram);
             fs::permissions(earlier(), fs::perms(0644));
         }, "a file that nobody may run"},
    };
    service_runs_ = running();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shows);
        ASSERT_TRUE(platform::remove_unfollowed(earlier()) || !fs::exists(fs::symlink_status(earlier())));
        c.lay_out();
        test::LogCapture log;
        UpdateWatcher watcher(watch());
        (void)watcher.pass();
        now_ += std::chrono::seconds(10);
        (void)watcher.pass();
        if (!c.said) {
            EXPECT_EQ(read_text(earlier()), kNewProgram);
            EXPECT_FALSE(fs::equivalent(earlier(), running()));
            EXPECT_TRUE(log.lines().empty()) << fmt::format("{}", fmt::join(log.lines(), "\n"));
            continue;
        }
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(earlier())));
        EXPECT_TRUE(fs::equivalent(earlier(), running()));
        EXPECT_TRUE(log.has(fmt::format("WARN update: {} is {}, not a program: it goes, and the program in place, which has "
                                        "kept the service running, takes that name as well",
                                        earlier().string(), *c.said)))
            << fmt::format("{}", fmt::join(log.lines(), "\n"));
        EXPECT_EQ(read_text(elsewhere), kNewProgram);
    }
}

TEST_F(UpdateWatcherTest, AKillAtAnyStepOfTheSwapLeavesAWholeProgram) {
    if (test::strace_program().empty()) GTEST_SKIP() << "strace is not installed, or may not trace here";
    ASSERT_EQ(test::own_thread_count(), 1u);
    const auto fresh = program_folder() / new_program_name();
    const test::KillPoint points[] = {
        {"writing the new program beside the running one", {"write"}, fresh},
        {"flushing it to the disk", {"fsync"}, fresh},
        {"giving the running program its second name", {"link", "linkat"}, earlier()},
        {"renaming the new program over the running one", {"rename", "renameat", "renameat2"}, fresh},
    };
    std::uint64_t seq = 11;
    for (const auto& point : points) {
        drop_update(kNewProgram, signer_.file_for(seq, kNewProgram));
        EXPECT_TRUE(test::run_killed_at(point, [&] { (void)UpdateWatcher(watch()).pass(); })) << point.shows;
        EXPECT_EQ(read_text(running()), kOldProgram) << point.shows;
        EXPECT_EQ(fs::status(running()).permissions(), fs::perms(0750)) << point.shows;

        // The service's next start finds the same request unjudged, or the update pending, and
        // puts it in place.
        EXPECT_TRUE(UpdateWatcher(watch()).pass()) << point.shows;
        EXPECT_EQ(read_text(running()), kNewProgram) << point.shows;
        EXPECT_EQ(read_text(host() / "update-seq.json"), std::to_string(seq)) << point.shows;
        // What `finish-update` would do next, done by hand.
        ASSERT_TRUE(forget_pending_update(host())) << point.shows;
        write_text(running(), kOldProgram);
        ++seq;
    }
}

}  // namespace
}  // namespace corvane::update
