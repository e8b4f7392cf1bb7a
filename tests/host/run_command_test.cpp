/*
 * Checks the order in which run_command stops an installed service, runs a host and brings the
 * service back, and what it prints and returns. FakeRun supplies the RunSteps as lambdas that
 * answer from its fields and note what was called; run() hands them to run_command with in-memory
 * output streams and gathers the outcome. with_service_options is checked directly on word lists.
 * The last tests use the real restart_program, which starts processes, and the process-wide
 * restart flag.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "corvane/base/line_subscriber.hpp"
#include "corvane/host/run_command.hpp"
#include "support/child_process.hpp"

namespace corvane::host {
namespace {

using WordList = std::vector<std::string>;

// A run whose every step is recorded; each fact and outcome can be set per case.
struct FakeRun {
    bool local_system = false;
    bool installed = true;
    // A default Status is a success, so a FakeRun left as it is describes a run in which nothing
    // fails.
    Status stop = {};
    Status start_again = {};
    bool runtime_fails = false;
    Status host = {};
    bool restart = false;
    Result<std::filesystem::path> program = std::filesystem::path("/p/corvane");
    Status restarted = {};
    // The restart question, the program path, the service's words and the screen steps are not
    // entered here, so the expected lists leave them out.
    std::vector<std::string> calls;
    std::vector<std::string> restart_words;
    // The installed service's words, and what became of the PC's screen and its cookie.
    std::vector<std::string> service{};
    // With no value here the screen is still looked for, but there is no copy to remove
    // afterwards.
    std::optional<std::string> copied_cookie{};
    std::vector<std::string> host_words;
    // The host's run is entered here too, so that its place between finding the screen and
    // removing the cookie shows.
    std::vector<std::string> desktop;
    // The guard that starts the service should the process end early: its work, and whether
    // the run still holds it.
    bool guard_fails = false;
    std::function<void()> guard_work;
    // Weak, so that the fake does not keep the guard alive itself: expired() turns true once
    // run_command has let go of its last copy.
    std::weak_ptr<void> guard_held;
    bool guarded_while_host_ran = false;

    // The lambdas hold this, so the FakeRun must stay in place and outlive the RunSteps made here.
    // They read the fields when called, so a test can change a field between two runs.
    RunSteps steps() {
        return RunSteps{
            .runs_as_local_system = [this] { calls.push_back("local-system?"); return local_system; },
            .service_installed = [this] { calls.push_back("installed?"); return installed; },
            .stop_service = [this] { calls.push_back("stop"); return stop; },
            .start_service_again = [this] { calls.push_back("start-again"); return start_again; },
            .guard_early_end = [this](std::function<void()> work) -> Result<std::shared_ptr<void>> {
                calls.push_back("guard");
                // The call is entered before the failure, so "guard" appears in calls even when no
                // guard is made; guard_work then stays empty.
                if (guard_fails) return fail("no fork");
                guard_work = std::move(work);
                auto guard = std::make_shared<int>(0);
                guard_held = guard;
                return std::shared_ptr<void>(std::move(guard));
            },
            .make_runtime = [this]() -> Result<std::unique_ptr<HostRuntime>> {
                calls.push_back("runtime");
                if (runtime_fails) return fail("no threads");
                return std::make_unique<HostRuntime>(RuntimeOptions{.name = "corvane-host", .workers = 2});
            },
            .host_run =
                [this](HostRuntime&, Words words) {
                    calls.push_back("host");
                    // Sampled inside the host step, because by the time the command has returned
                    // the guard is gone.
                    guarded_while_host_ran = !guard_held.expired();
                    host_words.assign(words.begin(), words.end());
                    desktop.push_back("host runs");
                    return host;
                },
            .restart_requested = [this] { return restart; },
            .own_program_path = [this] { return program; },
            .restart_program =
                [this](const std::filesystem::path& path, std::span<const std::string> words) {
                    calls.push_back("restart " + path.string());
                    restart_words.assign(words.begin(), words.end());
                    return restarted;
                },
            .service_words = [this] { return service; },
            .reach_console_desktop =
                [this] {
                    desktop.push_back("screen found");
                    return copied_cookie;
                },
            .remove_console_cookie = [this](const std::string& session) { desktop.push_back("cookie removed: " + session); },
        };
    }
};

struct RunOutcome {
    Status result;
    std::string out;
    std::string err;
};

// Runs the command once and gathers its result and both streams. The words go in twice: alone, and
// behind the command name in a full list, which is what a restart repeats.
RunOutcome run(FakeRun& fake, const WordList& words, bool background) {
    char* out_text = nullptr;
    char* err_text = nullptr;
    std::size_t out_size = 0;
    std::size_t err_size = 0;
    std::FILE* out = ::open_memstream(&out_text, &out_size);
    std::FILE* err = ::open_memstream(&err_text, &err_size);
    WordList all{"run"};
    all.insert(all.end(), words.begin(), words.end());
    RunOutcome outcome{run_command(words, all, background, fake.steps(), out, err), "", ""};
    // open_memstream sets the pointers and sizes when its stream is flushed or closed, so the text
    // is copied after both closes. The buffers belong to the caller, hence the frees below.
    std::fclose(out);
    std::fclose(err);
    outcome.out.assign(out_text, out_size);
    outcome.err.assign(err_text, err_size);
    std::free(out_text);
    std::free(err_text);
    return outcome;
}

constexpr const char* kStopped =
    "The Corvane service is stopped while this host runs, and starts again when it ends (Ctrl+C).\n";
constexpr const char* kRunningAgain = "The Corvane service is running again.\n";

TEST(RunCommand, WhenTheServiceIsStoppedAndWhatIsAsked) {
    struct Case {
        const char* what;
        WordList words;
        bool background, local_system, installed;
        std::vector<std::string> calls;
    };
    // The flags are background, local_system and installed, in that order. Background skips the
    // questions altogether; LocalSystem with --service-pid, or --state with a folder, ends the
    // asking before "installed?". Without an installed service there is nothing to stop, so the
    // guard and the later start fall away too.
    const Case cases[] = {
        {"by hand, service installed", {}, false, false, true,
         {"local-system?", "installed?", "guard", "stop", "runtime", "host", "start-again"}},
        {"background: nothing asked", {}, true, false, true, {"runtime", "host"}},
        {"the service's own host: LocalSystem with its --service-pid", {"--service-pid", "42"}, false, true, true,
         {"local-system?", "runtime", "host"}},
        {"LocalSystem by hand is an administrator's console (root, or sudo)", {"--pair"}, false, true, true,
         {"local-system?", "installed?", "guard", "stop", "runtime", "host", "start-again"}},
        {"with a --state folder", {"--state", "/s"}, false, false, true, {"local-system?", "runtime", "host"}},
        {"--state as the last word counts as absent", {"--state"}, false, false, true,
         {"local-system?", "installed?", "guard", "stop", "runtime", "host", "start-again"}},
        {"service not installed", {}, false, false, false, {"local-system?", "installed?", "runtime", "host"}},
    };
    for (const auto& c : cases) {
        FakeRun fake;
        fake.local_system = c.local_system;
        fake.installed = c.installed;
        const auto outcome = run(fake, c.words, c.background);
        EXPECT_TRUE(outcome.result) << c.what;
        EXPECT_EQ(fake.calls, c.calls) << c.what;
        // In these cases a start succeeds wherever a stop took place, so the two sentences are
        // printed together or not at all.
        const bool stopped = std::ranges::find(c.calls, "stop") != c.calls.end();
        EXPECT_EQ(outcome.out, stopped ? std::string(kStopped) + kRunningAgain : "") << c.what;
    }
}

// An administrator's host on the service's identity runs as the service's host would: with the
// installed service's options where its own words give none, on the PC's screen, whose cookie
// copy goes when the host ends. No other host takes either.
TEST(RunCommand, OnTheServicesIdentityTheHostTakesTheServicesOptionsAndScreen) {
    struct Case {
        const char* what;
        WordList words;
        bool background, local_system, installed;
        WordList service;
        std::optional<std::string> cookie;
        WordList host_words;
        std::string out;
        WordList desktop;
    };
    const WordList office{"--service", "https://s.example", "--name", "Office PC", "--allow-loopback"};
    // A value with a space is quoted in the printed sentence, so that Office PC reads as one word.
    const std::string applied = "The service's own options apply too: --service https://s.example --name \"Office PC\" "
                                "--allow-loopback\n";
    const WordList found{"screen found", "host runs", "cookie removed: c7"};
    // The service's options come first and the host's own words after them. In the second row
    // --name and --service are given by hand, so both leave the service's list with their values,
    // and just --allow-loopback is put in front. The last four rows still offer options and a
    // cookie, so that a host which wrongly took them would show it in host_words or desktop.
    const Case cases[] = {
        {"root's console, service installed", {"--pair"}, false, true, true, office, "c7",
         {"--service", "https://s.example", "--name", "Office PC", "--allow-loopback", "--pair"},
         std::string(kStopped) + applied + kRunningAgain, found},
        {"told another name and service", {"--pair", "--name", "Den", "--service", "https://t.example"}, false, true, true,
         office, "c7", {"--allow-loopback", "--pair", "--name", "Den", "--service", "https://t.example"},
         std::string(kStopped) + "The service's own options apply too: --allow-loopback\n" + kRunningAgain, found},
        {"a service without options", {"--pair"}, false, true, true, {}, "c7", {"--pair"},
         std::string(kStopped) + kRunningAgain, found},
        {"no cookie to copy", {}, false, true, true, {}, std::nullopt, {}, std::string(kStopped) + kRunningAgain,
         {"screen found", "host runs"}},
        {"root without the service: its folder, no options", {"--pair"}, false, true, false, {}, "c7", {"--pair"}, "",
         found},
        {"a user's own host", {"--pair"}, false, false, false, office, "c7", {"--pair"}, "", {"host runs"}},
        {"a --state folder of its own", {"--state", "/s"}, false, true, true, office, "c7", {"--state", "/s"}, "",
         {"host runs"}},
        {"in the background", {}, true, true, true, office, "c7", {}, "", {"host runs"}},
        {"the service's own host", {"--service-pid", "42"}, false, true, true, office, "c7", {"--service-pid", "42"}, "",
         {"host runs"}},
    };
    for (const auto& c : cases) {
        FakeRun fake;
        fake.local_system = c.local_system;
        fake.installed = c.installed;
        fake.service = c.service;
        fake.copied_cookie = c.cookie;
        const auto outcome = run(fake, c.words, c.background);
        EXPECT_TRUE(outcome.result) << c.what;
        EXPECT_EQ(fake.host_words, c.host_words) << c.what;
        EXPECT_EQ(outcome.out, c.out) << c.what;
        EXPECT_EQ(fake.desktop, c.desktop) << c.what;
    }
}

TEST(RunCommand, TheServicesOptionsAreReadAsRunReadsThem) {
    struct Case {
        const char* what;
        WordList own, service, words;
    };
    // The lists are the host's own words, the service's words and the two joined. A word after an
    // option that takes a value is that value even when it begins with dashes: in the first row
    // --pair is the name, not a flag. In the second row Office goes together with --name; left
    // behind, it would be a stray word.
    const Case cases[] = {
        {"values stay with their options", {}, {"--name", "--pair", "--fps", "30"}, {"--name", "--pair", "--fps", "30"}},
        {"an option the host gives drops the service's value with it", {"--name", "Den"}, {"--name", "Office", "--no-audio"},
         {"--no-audio", "--name", "Den"}},
        {"how the service runs its host is no option of it", {}, {"--background", "--tray", "--no-tray"}, {"--no-tray"}},
        {"a flag given twice counts once", {"--allow-loopback"}, {"--allow-loopback"}, {"--allow-loopback"}},
        {"a last option without its value counts as absent", {"--pair"}, {"--no-mic", "--fps"}, {"--no-mic", "--pair"}},
    };
    for (const auto& c : cases) EXPECT_EQ(with_service_options(c.own, c.service), c.words) << c.what;
}

TEST(RunCommand, AFailedStopEndsTheCommandAtOnce) {
    FakeRun fake;
    fake.stop = fail("the Corvane service did not stop; try again, or stop it with `systemctl stop CorvaneHost`");
    const auto outcome = run(fake, {}, false);
    ASSERT_FALSE(outcome.result);
    EXPECT_EQ(outcome.result.error().message(),
              "the Corvane service did not stop; try again, or stop it with `systemctl stop CorvaneHost`");
    // The list ends at "stop": no runtime is built, no host runs and no start is asked for. The
    // sentence about the stopped service needs a successful stop, so the output is empty.
    EXPECT_EQ(fake.calls, (std::vector<std::string>{"local-system?", "installed?", "guard", "stop"}));
    EXPECT_TRUE(fake.guard_held.expired()) << "the guard is let go with the command";
    EXPECT_EQ(outcome.out, "");
}

TEST(RunCommand, ARuntimeThatCannotBeBuiltStillStartsTheServiceAgain) {
    FakeRun fake;
    fake.runtime_fails = true;
    const auto outcome = run(fake, {}, false);
    ASSERT_FALSE(outcome.result);
    EXPECT_EQ(outcome.result.error().message(), "no threads");
    // The service is already stopped when the runtime fails, so returning at once would leave it
    // down. It is started again first, and the runtime's error is still the result.
    EXPECT_EQ(fake.calls, (std::vector<std::string>{"local-system?", "installed?", "guard", "stop", "runtime", "start-again"}));
    EXPECT_EQ(outcome.out, std::string(kStopped) + kRunningAgain);
}

TEST(RunCommand, TheHostsErrorIsTheResultAndAFailedStartIsPrinted) {
    FakeRun fake;
    // With both steps failing, the host's error is the result and the start's goes to the error
    // stream. Contexts are joined from the outermost inwards with colons, and the sentence that
    // the service is running again is left out.
    fake.host = fail(Error("link down").context("the host could not start"));
    fake.start_again = fail(Error("access denied").context("the Corvane service did not start again"));
    const auto outcome = run(fake, {}, false);
    ASSERT_FALSE(outcome.result);
    EXPECT_EQ(outcome.result.error().chain_text(), "the host could not start: link down");
    EXPECT_EQ(outcome.out, kStopped);
    EXPECT_EQ(outcome.err, "the Corvane service did not start again: access denied\n");
}

// Appends to a string owned by the test, because the writer itself is moved into the subscriber.
// The string must outlive the subscriber, so it is declared first.
class LinesWriter final : public log::Writer {
public:
    explicit LinesWriter(std::string& text) : text_(text) {}
    Status write_all(std::string_view bytes) override {
        text_ += bytes;
        return {};
    }

private:
    std::string& text_;
};

// From before the stop until the service is started again, a guard holds the work of starting
// it: a process killed (or ended by a Ctrl+C before its host listens for one) in between leaves
// the service to the guard. The guard is let go only after the start; one that cannot be
// started is said, and the host runs anyway.
TEST(RunCommand, AGuardStartsTheServiceShouldTheRunEndBeforeItDoes) {
    FakeRun fake;
    ASSERT_TRUE(run(fake, {}, false).result);
    EXPECT_TRUE(fake.guarded_while_host_ran);
    EXPECT_TRUE(fake.guard_held.expired()) << "let go once the service runs again";
    ASSERT_TRUE(fake.guard_work);
    // Clearing the finished run's calls lets the next check show what the guard's work does by
    // itself.
    fake.calls.clear();
    fake.guard_work();
    EXPECT_EQ(fake.calls, std::vector<std::string>{"start-again"});

    FakeRun unguarded;
    unguarded.guard_fails = true;
    std::string logged;
    log::LineSubscriber subscriber(log::parse_filter_strict("corvane=warn").value(), std::make_unique<LinesWriter>(logged),
                                   false);
    auto* previous = log::replace_for_test(&subscriber);
    const auto outcome = run(unguarded, {}, false);
    log::replace_for_test(previous);
    EXPECT_TRUE(outcome.result);
    EXPECT_EQ(unguarded.calls,
              (std::vector<std::string>{"local-system?", "installed?", "guard", "stop", "runtime", "host", "start-again"}));
    EXPECT_NE(logged.find("WARN corvane: nothing starts the Corvane service again should this host end early: no fork\n"),
              std::string::npos)
        << logged;
}

TEST(RunCommand, ARequestedRestartStartsTheProgramWithTheSameWords) {
    FakeRun fake;
    fake.installed = false;
    fake.restart = true;
    const auto outcome = run(fake, {"--pair", "--name", "Den"}, false);
    EXPECT_TRUE(outcome.result);
    EXPECT_EQ(fake.calls.back(), "restart /p/corvane");
    // The words begin with run: they come from the full command line, not from the words the host
    // was given.
    EXPECT_EQ(fake.restart_words, (WordList{"run", "--pair", "--name", "Den"}));
}

TEST(RunCommand, AFailedRestartIsLoggedAndChangesNothing) {
    std::string logged;
    log::LineSubscriber subscriber(log::parse_filter_strict("corvane=error").value(), std::make_unique<LinesWriter>(logged),
                                   false);
    auto* previous = log::replace_for_test(&subscriber);
    FakeRun fake;
    fake.installed = false;
    fake.restart = true;
    fake.restarted = fail(Error("No such file or directory (os error 2)").context("could not start /p/corvane"));
    const auto outcome = run(fake, {}, false);
    // The second run fails a step earlier: without a program path there is nothing to start, so
    // the log line ends with that error alone. Neither failure changes the command's result, which
    // stays that of the host.
    fake.program = fail("no /proc");
    const auto second = run(fake, {}, false);
    log::replace_for_test(previous);

    EXPECT_TRUE(outcome.result);
    EXPECT_TRUE(second.result);
    EXPECT_NE(logged.find("ERROR corvane: could not start the host again after the update: could not start "
                          "/p/corvane: No such file or directory (os error 2)\n"),
              std::string::npos)
        << logged;
    EXPECT_NE(logged.find("ERROR corvane: could not start the host again after the update: no /proc\n"),
              std::string::npos)
        << logged;
}

TEST(RunCommandRestartProgram, StartsTheFileDetachedWithItsWords) {
    test::TempFolder temp;
    const auto fifo = temp.path() / "report";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // sh -c takes the word after the script as $0, here the pipe's path, and the rest as "$@".
    // readlink names the shell by $$ because its own output goes to the command substitution. It
    // runs before the redirection, so it finds the output the shell was started with.
    const std::string script =
        "out=$(readlink /proc/$$/fd/1); { for w in \"$@\"; do echo \"[$w]\"; done; echo \"$out\"; } > \"$0\"";
    // The call must return while the script is still running, since the script blocks on opening
    // the pipe until the test opens the other end.
    ASSERT_TRUE(restart_program("/bin/sh", WordList{"-c", script, fifo.string(), "run", "--name", "two words"}));
    // Opening the pipe for reading waits until the new process has opened it for writing.
    std::ifstream in(fifo);
    std::stringstream text;
    // Reading ends when the shell closes the pipe. The single pair of brackets around "two words"
    // shows that a word with a space is passed on whole.
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "[run]\n[--name]\n[two words]\n/dev/null\n");
}

TEST(RunCommandRestartProgram, AMissingProgramIsAnError) {
    const auto restarted = restart_program("/nonexistent/corvane", WordList{"run"});
    ASSERT_FALSE(restarted);
    EXPECT_EQ(restarted.error().message(), "could not start /nonexistent/corvane");
}

TEST(RunCommandRestartRequest, IsClearUntilTheRunLoopSetsIt) {
    // This holds as long as nothing earlier in the process has asked for a restart; the tests
    // above set FakeRun::restart instead.
    EXPECT_FALSE(restart_requested());
    request_restart();
    EXPECT_TRUE(restart_requested());
}

}  // namespace
}  // namespace corvane::host
