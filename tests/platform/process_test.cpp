#include <fstream>
#include <sstream>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "corvane/platform/process.hpp"
#include "corvane/platform/program_path.hpp"
#include "support/child_process.hpp"
#include "support/text_files.hpp"

namespace corvane::platform {
namespace {

using test::read_text;

namespace fs = std::filesystem;

int wait_for(ProcessId pid) {
    int status = 0;
    EXPECT_EQ(::waitpid(static_cast<pid_t>(pid), &status, 0), static_cast<pid_t>(pid));
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Process, StartsTheProgramWithItsWordsUnsplit) {
    test::TempFolder temp;
    const auto report = temp.path() / "report";
    // The child writes its words, one per line, then where its standard streams lead and
    // whether it leads a session of its own.
    const std::string script =
        "out=$(readlink /proc/$$/fd/1); err=$(readlink /proc/$$/fd/2); sid=$(ps -o sid= -p $$ | tr -d ' '); "
        "{ for w in \"$@\"; do echo \"[$w]\"; done; echo \"$out\"; echo \"$err\"; "
        "if [ \"$sid\" = \"$$\" ]; then echo own; else echo shared; fi; } > \"$0\"";
    const auto pid = start_process(ProcessCommand{
        .program = "/bin/sh",
        .args = {"-c", script, report.string(), "two words", "", "--state"},
        .no_window = true,
        .null_stdio = true,
    });
    ASSERT_TRUE(pid) << pid.error().chain_text();
    EXPECT_EQ(wait_for(*pid), 0);
    EXPECT_EQ(read_text(report), "[two words]\n[]\n[--state]\n/dev/null\n/dev/null\nown\n");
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

TEST(Process, KnowsItsOwnProgram) {
    const auto own = own_program_path();
    ASSERT_TRUE(own);
    EXPECT_TRUE(own->is_absolute());
    EXPECT_EQ(own->filename(), "test_platform");
}

}  // namespace
}  // namespace corvane::platform
