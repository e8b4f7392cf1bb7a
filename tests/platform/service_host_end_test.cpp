// The service's note of why its host ended, as the tray, the window and `install` read it.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "corvane/platform/service_host_end.hpp"
#include "support/child_process.hpp"
#include "support/scoped_environment.hpp"

namespace corvane::test {
namespace {

namespace fs = std::filesystem;
using platform::ServiceHostEnd;

class ServiceHostEndTest : public ::testing::Test {
protected:
    // Each test gets its own system root, set before its body runs, so notes land in the temporary
    // folder and not in the machine's real one.
    ServiceHostEndTest() { environment_.set("CORVANE_SYSTEM_ROOT", temp_.path().string()); }

    // The tests check this file's mode and overwrite it by hand, so the path has to match the one
    // the platform code uses below the system root.
    fs::path note() const { return temp_.path() / "run/corvane/CorvaneHost.host-end.json"; }

    TempFolder temp_;
    // Declared after temp_, so it is destroyed first, while the folder it points to still exists.
    ScopedEnvironment environment_;
};

TEST_F(ServiceHostEndTest, WhatTheServiceNotesEveryoneReadsUntilItIsForgotten) {
    EXPECT_EQ(platform::service_host_end(), std::nullopt);
    const ServiceHostEnd end{.session = "c7", .exit_code = 1u, .error = "--fps takes a number"};
    ASSERT_TRUE(platform::note_service_host_end(end));
    EXPECT_EQ(platform::service_host_end(), end);
    struct stat facts {};
    ASSERT_EQ(::stat(note().c_str(), &facts), 0);
    EXPECT_EQ(facts.st_mode & 0777, 0644u) << "every user may read it";
    EXPECT_EQ(facts.st_uid, ::geteuid());
    ASSERT_EQ(::stat(note().parent_path().c_str(), &facts), 0);
    EXPECT_EQ(facts.st_mode & 0777, 0755u) << "only its owner may change it";

    // No exit code is given here. Reading back an equal value shows that the second note replaces
    // the first whole, with no exit code 1 left over from it.
    const ServiceHostEnd not_started{.session = "c7", .error = "No such file or directory (os error 2)"};
    ASSERT_TRUE(platform::note_service_host_end(not_started));
    EXPECT_EQ(platform::service_host_end(), not_started);
    platform::forget_service_host_end();
    EXPECT_EQ(platform::service_host_end(), std::nullopt);
    // Forgetting again with no note left has to pass quietly.
    platform::forget_service_host_end();
}

TEST_F(ServiceHostEndTest, ItsTextStaysOnOneLineAndAnUnreadableNoteIsNone) {
    // Control characters come back as visible text: the newline becomes a backslash and an n, the
    // escape byte the four characters \x1b.
    ASSERT_TRUE(platform::note_service_host_end({.session = "c\n7", .exit_code = 137u, .error = "a\nb\x1b"}));
    EXPECT_EQ(platform::service_host_end(), (ServiceHostEnd{.session = "c\\n7", .exit_code = 137u, .error = "a\\nb\\x1b"}));

    // Bidirectional formatting characters would turn the text round where it is drawn: they are
    // written out as the logs write them, whether the note holds them written out already or, from
    // a writer that left them, as they are.
    const std::string turned = "\u202Eevil\u202C \u2066x\u2069";
    const std::string written_out = "\\u202eevil\\u202c \\u2066x\\u2069";
    ASSERT_TRUE(platform::note_service_host_end({.session = "c7", .exit_code = 1u, .error = turned}));
    EXPECT_EQ(platform::service_host_end(), (ServiceHostEnd{.session = "c7", .exit_code = 1u, .error = written_out}));
    // The session holds a JSON escape that parsing turns into the character, while the error holds
    // the raw characters. Both must come back written out, so reading has to escape as well as
    // writing.
    std::ofstream(note(), std::ios::trunc) << R"({"session":"c\u202e7","exit_code":1,"error":")" << turned << "\"}";
    const auto read = platform::service_host_end();
    ASSERT_TRUE(read);
    EXPECT_EQ(read->session, "c\\u202e7");
    EXPECT_EQ(read->error, written_out);
    EXPECT_EQ(platform::host_end_text(*read), written_out + " (exit code 1)");

    struct Case {
        const char* what;
        std::string bytes;
    };
    // The oversized case is well-formed and has a session, so its 20000-letter error is what sets
    // it apart.
    const Case cases[] = {
        {"not JSON", "Error: nothing"},
        {"no session", R"({"exit_code":1,"error":"x"})"},
        {"too large", R"({"session":"c7","error":")" + std::string(20000, 'e') + "\"}"},
    };
    for (const auto& c : cases) {
        // The temporary stream closes at the end of this statement, so the bytes are in the file
        // before the next line reads it.
        std::ofstream(note(), std::ios::trunc) << c.bytes;
        EXPECT_EQ(platform::service_host_end(), std::nullopt) << c.what;
    }
    // A link in its place leads nowhere.
    const auto elsewhere = temp_.path() / "elsewhere.json";
    // The target is a readable note, so a result of none comes from the link and not from the
    // content.
    std::ofstream(elsewhere) << R"({"session":"c7","exit_code":1,"error":"planted"})";
    // Creating a link fails where the name already exists, so the last case's file goes first.
    fs::remove(note());
    fs::create_symlink(elsewhere, note());
    EXPECT_EQ(platform::service_host_end(), std::nullopt);
}

// Error and code give the error with the code in brackets; either one alone gives a text without
// the other.
TEST(ServiceHostEndText, SaysWhatIsKnown) {
    EXPECT_EQ(platform::host_end_text({.session = "c7", .exit_code = 1u, .error = "--fps takes a number"}),
              "--fps takes a number (exit code 1)");
    EXPECT_EQ(platform::host_end_text({.session = "c7", .exit_code = 137u}), "it ended with exit code 137");
    EXPECT_EQ(platform::host_end_text({.session = "c7", .error = "No such file or directory (os error 2)"}),
              "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace corvane::test
