#include <algorithm>
#include <array>
#include <cstdlib>
#include <csignal>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "corvane/platform/child_process.hpp"
#include "corvane/platform/piped_process.hpp"
#include "corvane/platform/process.hpp"
#include "corvane/platform/program_path.hpp"
#include "support/child_process.hpp"
#include "support/eventually.hpp"
#include "support/text_files.hpp"

namespace corvane::platform {
namespace {

using test::read_text;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool collected(ProcessId pid) { return test::collected(static_cast<int>(pid), ::getpid()); }

constexpr const char* kReplacedProgramRun = "CORVANE_TEST_REPLACED_PROGRAM_RUN";

// This test program, started with kReplacedProgramRun in its environment (from a second name of
// its file), runs only this, before any test: once a line on its input says that its file has
// been replaced, it writes the path it was started from and starts the program that path names,
// ending with that program's exit code.
[[maybe_unused]] const bool kRunsAsReplacedProgram = [] {
    if (std::getenv(kReplacedProgramRun) == nullptr) return false;
    char byte = 0;
    while (::read(STDIN_FILENO, &byte, 1) == 1 && byte != '\n') {
    }
    const auto started = started_program_path();
    const auto line = (started ? started->string() : started.error().chain_text()) + "\n";
    (void)!::write(STDOUT_FILENO, line.data(), line.size());
    const auto ran = started ? run_process(ProcessCommand{.program = *started, .args = {}}) : Result<std::int32_t>(125);
    std::_Exit(ran ? *ran : 126);
}();

// The descriptors a process has open, by number.
std::string open_descriptors(ProcessId pid) {
    std::vector<int> numbers;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        numbers.push_back(std::stoi(entry.path().filename().string()));
    }
    std::ranges::sort(numbers);
    std::string text;
    for (const int number : numbers) text += std::to_string(number) + " ";
    return text;
}

TEST(Process, StartsTheProgramWithItsWordsUnsplit) {
    test::TempFolder temp;
    const auto report = temp.path() / "report";
    // The child writes its words, one per line, then where its standard streams lead and
    // whether it leads a session of its own.
    const std::string script =
        "out=$(readlink /proc/$$/fd/1); err=$(readlink /proc/$$/fd/2); sid=$(ps -o sid= -p $$ | tr -d ' '); "
        "{ for w in \"$@\"; do echo \"[$w]\"; done; echo \"$out\"; echo \"$err\"; "
        "if [ \"$sid\" = \"$$\" ]; then echo own; else echo shared; fi; } > \"$0.tmp\" && mv \"$0.tmp\" \"$0\"";
    const auto pid = start_process(ProcessCommand{
        .program = "/bin/sh",
        .args = {"-c", script, report.string(), "two words", "", "--state"},
        .no_window = true,
        .null_stdio = true,
    });
    ASSERT_TRUE(pid) << pid.error().chain_text();
    ASSERT_TRUE(test::eventually([&] { return fs::exists(report); }));
    EXPECT_EQ(read_text(report), "[two words]\n[]\n[--state]\n/dev/null\n/dev/null\nown\n");
    // Nobody here waits for it, and still it leaves no zombie.
    EXPECT_TRUE(test::eventually([&] { return collected(*pid); }));
}

// What this process holds open without close-on-exec (a library's descriptor, or one its own
// starter passed on) reaches none of the children it starts, whichever way it starts them.
TEST(Process, ChildrenStartWithOnlyTheirStandardStreams) {
    const int leaked = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 0);
    int pipe_ends[2];
    ASSERT_EQ(::pipe(pipe_ends), 0);
    test::TempFolder temp;
    ::chmod(temp.path().c_str(), 0777);
    const auto listing = temp.path() / "listing";
    // The shell lists its own descriptors through ls, a process of its own, writing straight to the
    // shell's output: in a pipeline the shell itself holds a pipe's end while the first command
    // runs, which the listing then saw (once in a two-processor CI run). The `true` after it keeps
    // the shell from becoming ls, which would list the folder it reads.
    const ProcessCommand lists_itself{.program = "/bin/sh", .args = {"-c", "ls /proc/$$/fd; true"}};
    const ProcessCommand lists_into_file{.program = "/bin/sh",
                                         .args = {"-c", "exec > " + listing.string() + "; ls /proc/$$/fd"},
                                         .null_stdio = true};
    const ProcessCommand sleeps{.program = "/bin/sleep", .args = {"60"}, .no_window = true, .null_stdio = true};

    const auto output = run_process_for_output(lists_itself);
    ASSERT_TRUE(output) << output.error().chain_text();
    EXPECT_EQ(output->standard_output, "0\n1\n2\n") << "run_process_for_output";
    std::string piped;
    const auto ran = run_process_piped(lists_itself.program, lists_itself.args, [&](std::span<const std::uint8_t> piece) {
        piped.append(reinterpret_cast<const char*>(piece.data()), piece.size());
        return true;
    });
    ASSERT_TRUE(ran) << ran.error().chain_text();
    EXPECT_EQ(piped, "0\n1\n2\n") << "run_process_piped";
    ASSERT_TRUE(run_process(lists_into_file));
    EXPECT_EQ(read_text(listing), "0\n1\n2\n") << "run_process";

    std::vector<std::pair<std::string, Result<ProcessId>>> started;
    started.emplace_back("start_process", start_process(sleeps));
    std::vector<StartedProcess> as_user;
    if (::geteuid() == 0) {
        auto user = start_process_as_user(sleeps, UserDesktop{.user = 65534});
        ASSERT_TRUE(user) << user.error().chain_text();
        as_user.push_back(*user);
        started.emplace_back("start_process_as_user", user->id());
    }
    std::optional<ChildProcess> child;
    if (auto made = start_child(ChildStart{.application = "/bin/sleep", .command_line = "sleep 60"}); made) {
        started.emplace_back("start_child", made->id());
        child.emplace(std::move(*made));
    } else {
        ADD_FAILURE() << "start_child: " << made.error().chain_text();
    }
    for (const auto& [how, pid] : started) {
        ASSERT_TRUE(pid) << how << ": " << pid.error().chain_text();
        // The program opens files of its own as it starts (the loader's cache, its libraries) and
        // closes them again: once it sleeps it holds only what it was given.
        EXPECT_TRUE(test::eventually([&] { return open_descriptors(*pid) == "0 1 2 "; }, 10s))
            << how << ": " << open_descriptors(*pid);
        ::kill(static_cast<pid_t>(*pid), SIGKILL);
    }
    // A child let go of is collected too.
    child.reset();
    for (const auto& [how, pid] : started) {
        EXPECT_TRUE(test::eventually([&] { return collected(*pid); })) << how;
    }
    ::close(leaked);
    ::close(pipe_ends[0]);
    ::close(pipe_ends[1]);
}

// A child whose standard error goes to its starter: what it writes there arrives, its standard
// output still goes nowhere, and a child that writes a lot is not held up by a starter that looks
// only now and then.
TEST(Process, AChildsStandardErrorReachesItsStarterWithoutHoldingItUp) {
    auto child = start_child(ChildStart{.application = "/bin/sh",
                                        .command_line = "sh -c \"echo out; echo first >&2; printf %0300000d 0 | tr 0 x >&2; "
                                                        "echo >&2; echo last >&2\"",
                                        .error_to_starter = true});
    ASSERT_TRUE(child) << child.error().chain_text();
    ASSERT_TRUE(child->wait_for_end(30s)) << "held up by a full pipe";
    EXPECT_EQ(child->exit_code(), 0u);
    // Each take is one read of at most the buffer's size; the bytes come whole and in order.
    std::array<char, 64 * 1024> buffer{};
    std::string said;
    for (int takes = 0; takes < 1000; ++takes) {
        const auto got = child->take_error_output(buffer);
        ASSERT_LE(got, buffer.size());
        if (got == 0) break;
        said.append(buffer.data(), got);
    }
    EXPECT_EQ(said.size(), 300012u);
    EXPECT_TRUE(said == "first\n" + std::string(300000, 'x') + "\nlast\n") << said.substr(0, 20) << "…";
    EXPECT_EQ(child->take_error_output(buffer), 0u) << "taken once; and no wait at its end";

    auto silent = start_child(ChildStart{.application = "/bin/sleep", .command_line = "sleep 60", .error_to_starter = true});
    ASSERT_TRUE(silent) << silent.error().chain_text();
    EXPECT_EQ(silent->take_error_output(buffer), 0u) << "nothing to take does not wait";
    EXPECT_TRUE(test::eventually([&] { return open_descriptors(silent->id()) == "0 1 2 "; }, 10s))
        << open_descriptors(silent->id());
    ASSERT_TRUE(silent->terminate());
}

TEST(Process, AMissingProgramIsAnError) {
    const auto pid = start_process(ProcessCommand{.program = "/nonexistent/corvane", .args = {}});
    ASSERT_FALSE(pid);
    EXPECT_EQ(pid.error().message(), "could not start /nonexistent/corvane");
}

TEST(Process, RunsAProgramInItsFolderToItsEnd) {
    test::TempFolder temp;
    struct Case {
        const char* script;
        std::int32_t exit_code;
    };
    const Case cases[] = {
        {"pwd > here; exit 0", 0},
        {"pwd > here; exit 3", 3},
        {"pwd > here; kill -KILL $$", 128 + 9},
    };
    for (const auto& c : cases) {
        const auto code = run_process(ProcessCommand{
            .program = "/bin/sh", .args = {"-c", c.script}, .null_stdio = true, .working_folder = temp.path()});
        ASSERT_TRUE(code) << code.error().chain_text();
        EXPECT_EQ(*code, c.exit_code) << c.script;
        EXPECT_EQ(read_text(temp.path() / "here"), fs::canonical(temp.path()).string() + "\n") << c.script;
    }
    const auto missing = run_process(ProcessCommand{.program = temp.path() / "nothing", .args = {}});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().causes(), std::vector<std::string>{"No such file or directory (os error 2)"});
    EXPECT_EQ(current_process_id(), static_cast<ProcessId>(::getpid()));
}

// The X layer ignores SIGPIPE for its connections' sake; a program started from here still gets
// the default, as a shell started with it ignored could not take it back.
TEST(Process, AStartedProgramHasTheDefaultSigpipeWhateverThisProcessDoes) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction before {};
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &before), 0);
    const auto code = run_process(ProcessCommand{.program = "/bin/sh", .args = {"-c", "kill -PIPE $$; exit 0"}, .null_stdio = true});
    ::sigaction(SIGPIPE, &before, nullptr);
    ASSERT_TRUE(code) << code.error().chain_text();
    EXPECT_EQ(*code, 128 + SIGPIPE);
}

// What a started program writes on its standard output comes to its starter line by line, as
// it comes, without a wait; a line longer than the bound is cut there.
TEST(Process, AStartedProgramsLinesReachItsStarter) {
    auto lines = start_process_with_lines(ProcessCommand{
        .program = "/bin/sh",
        .args = {"-c", "printf 'one\\ntw'; sleep 0.2; printf 'o\\n'; head -c 5000 /dev/zero | tr '\\0' x; printf '\\nend\\n'"},
        .null_stdio = true,
    });
    ASSERT_TRUE(lines) << lines.error().chain_text();
    std::vector<std::string> said;
    EXPECT_TRUE(test::eventually([&] {
        while (auto line = lines->next_line()) said.push_back(std::move(*line));
        return lines->ended() && said.size() >= 5;
    }));
    ASSERT_EQ(said.size(), 5u);
    EXPECT_EQ(said[0], "one");
    EXPECT_EQ(said[1], "two");
    EXPECT_EQ(said[2], std::string(ChildLines::kMostChildLineBytes, 'x'));
    EXPECT_EQ(said[3], std::string(5000 - ChildLines::kMostChildLineBytes, 'x'));
    EXPECT_EQ(said[4], "end");
}

// A process whose starter has gone sees it, and its word to that starter fails rather than end it
// (as SIGPIPE would); a standard output that is no such pipe never counts as a starter gone.
TEST(Process, AProcessTellsItsStarterAndSeesItGone) {
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    const int told = ::fork();
    if (told == 0) {
        (void)::dup2(ends[1], STDOUT_FILENO);
        ::close(ends[0]);
        const bool there_before = !starter_has_gone() && tell_starter("finishing").has_value();
        // Until the starter has closed its end.
        while (!starter_has_gone()) ::usleep(1000);
        const auto after = tell_starter("finishing again");
        ::_exit(there_before && !after ? 0 : 1);
    }
    ASSERT_GT(told, 0);
    ::close(ends[1]);
    ChildLines lines(ends[0]);
    std::optional<std::string> line;
    EXPECT_TRUE(test::eventually([&] { return (line = lines.next_line()).has_value(); }));
    EXPECT_EQ(line, "finishing");
    lines = ChildLines(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    int status = 0;
    ASSERT_EQ(::waitpid(told, &status, 0), told);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    EXPECT_FALSE(starter_has_gone()) << "this test's output is no starter's pipe";
}

// Whether a process runs a file is the file itself, not its name: a file that took the name
// afterwards is another.
TEST(Process, AProcessRunsTheFileItStartedFromByItsIdentity) {
    test::TempFolder temp;
    const auto own = fs::read_symlink("/proc/self/exe");
    EXPECT_EQ(process_runs_file(current_process_id(), own), true);
    const auto copy = temp.path() / "copy";
    fs::copy_file(own, copy);
    EXPECT_EQ(process_runs_file(current_process_id(), copy), false);
    // A second name of the file, beside it (on its file system).
    const auto second_name = own.parent_path() / fmt::format("{}.{}", own.filename().string(), ::getpid());
    fs::create_hard_link(own, second_name);
    EXPECT_EQ(process_runs_file(current_process_id(), second_name), true);
    fs::remove(second_name);
    EXPECT_FALSE(process_runs_file(current_process_id(), temp.path() / "nothing"));
}

// Who started a process is what the system keeps, whatever the process's name holds; a process
// that is gone has none.
TEST(Process, AProcessesParentIsTheOneThatStartedIt) {
    const auto parent_of = [](ProcessId process) { return parent_process(process).value(); };
    EXPECT_EQ(parent_of(current_process_id()), std::optional(static_cast<ProcessId>(::getppid())));
    test::TempFolder temp;
    // A name with a blank and a parenthesis, as /proc writes it between parentheses.
    const auto odd = temp.path() / "sl eep) 1 2";
    fs::copy_file("/bin/sleep", odd);
    test::BackgroundChild child(odd, {"30"}, {});
    EXPECT_EQ(parent_of(static_cast<ProcessId>(child.pid())), std::optional(current_process_id()));
    child.signal(SIGKILL);
    ASSERT_TRUE(child.wait_for_exit());
    EXPECT_EQ(parent_of(static_cast<ProcessId>(child.pid())), std::optional<ProcessId>());
}

TEST(Process, KnowsItsOwnProgram) {
    const auto own = own_program_path();
    ASSERT_TRUE(own);
    EXPECT_TRUE(own->is_absolute());
    EXPECT_EQ(own->filename(), "test_platform");
    EXPECT_EQ(started_program_path(), own);
}

// A program whose file is replaced while it runs (an update renames a new file over its name)
// knows the name it was started from, and a child it starts from that name runs the new file.
TEST(Process, AProgramWhoseFileWasReplacedStartsTheNewFileFromItsName) {
    const test::TempFolder temp;
    const auto own = own_program_path();
    ASSERT_TRUE(own);
    const auto program = temp.path() / "program";
    std::error_code linked;
    fs::create_hard_link(*own, program, linked);
    if (linked) fs::copy_file(*own, program);
    test::BackgroundChild running(program, {}, {{kReplacedProgramRun, "1"}});
    const auto exe = fmt::format("/proc/{}/exe", running.pid());
    ASSERT_TRUE(test::eventually([&] {
        std::error_code code;
        return fs::read_symlink(exe, code) == program;
    }));

    std::ofstream(temp.path() / "new") << "#!/bin/sh\necho the new program ran\n";
    fs::permissions(temp.path() / "new", fs::perms(0755));
    fs::rename(temp.path() / "new", program);
    ASSERT_EQ(fs::read_symlink(exe).string(), program.string() + " (deleted)");
    ASSERT_TRUE(running.write_line("replaced"));
    EXPECT_EQ(running.read_line(), program.string());
    EXPECT_EQ(running.read_line(), "the new program ran");
    EXPECT_EQ(running.wait_for_exit(), 0);
}

// A program replaced while it runs (an update renames a new file over its name) is started again
// from its name, never from the name the kernel gives its old file.
TEST(Process, APathStartsTheProgramNowThereAfterAReplacement) {
    const test::TempFolder temp;
    struct Case {
        const char* shows;
        std::string name;
        bool replaced;
    };
    const Case cases[] = {
        {"a running program's file replaced", "program", true},
        {"a program named like the kernel's mark, in place", "program (deleted)", false},
    };
    for (const auto& c : cases) {
        const auto program = temp.path() / c.name;
        fs::copy_file(test::find_program("sleep"), program, fs::copy_options::overwrite_existing);
        const auto started = start_process(ProcessCommand{.program = program, .args = {"30"}, .null_stdio = true});
        ASSERT_TRUE(started) << c.shows;
        ASSERT_TRUE(test::eventually([&] { return fs::read_symlink(fmt::format("/proc/{}/exe", *started)) == program; }))
            << c.shows;
        if (c.replaced) {
            std::ofstream(temp.path() / "new") << "#!/bin/sh\n";
            fs::rename(temp.path() / "new", program);
            EXPECT_EQ(fs::read_symlink(fmt::format("/proc/{}/exe", *started)).string(), program.string() + " (deleted)")
                << c.shows;
        }
        EXPECT_EQ(started_program_path_of(*started), program) << c.shows;
        ::kill(static_cast<pid_t>(*started), SIGKILL);
    }
}

}  // namespace
}  // namespace corvane::platform
