// `corvane update` handing builds to `corvane service` under the simulated service manager, in a
// scratch program folder: the service's watcher checks and swaps them in, `finish-update` starts
// the service on the new program, or puts the earlier one back when the new one exits at once.
#include <gtest/gtest.h>

#include <unistd.h>

#include <thread>

#include "corvane/host/state_dir.hpp"
#include "corvane/platform/command_line.hpp"
#include "corvane/platform/services.hpp"
#include "corvane/update/update_folder.hpp"
#include "support/child_process.hpp"
#include "support/crash_points.hpp"
#include "support/eventually.hpp"
#include "support/scoped_environment.hpp"
#include "update_testing.hpp"

namespace corvane::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_text;
using testing::write_text;

using test::eventually;

class UpdateE2eTest : public ::testing::Test {
protected:
    UpdateE2eTest() {
        fs::permissions(temp_.path(), fs::perms(0755));
        environment_.set("CORVANE_SYSTEM_ROOT", root().string());
        environment_.set("CORVANE_SERVICE_MANAGER", "simulated");
        environment_.set("NO_COLOR", "1");
        for (const auto* name : {"ProgramFiles", "ProgramData", "DISPLAY", "NOTIFY_SOCKET", "CORVANE_LOG"}) {
            environment_.unset(name);
        }
        fs::create_directories(program_folder());
        fs::copy_file(test::corvane_program(), installed());
        fs::create_directories(temp_.path() / "new");
    }
    ~UpdateE2eTest() override {
        if (platform::service_installed()) (void)platform::uninstall_service();
    }

    fs::path root() const { return temp_.path() / "root"; }
    fs::path program_folder() const { return root() / "opt/Corvane"; }
    fs::path installed() const { return program_folder() / installed_program_name(); }
    fs::path host_folder() const { return program_folder() / "state/host"; }
    std::string log() const { return read_text(host_folder() / "host.log"); }

    static UpdatePlaces places() {
        return UpdatePlaces{
            .program_files_dir = host::program_files_dir,
            .service_host_folder = []() -> Result<fs::path> {
                auto folder = host::service_state_dir("host");
                if (!folder) return fail(folder.error());
                return folder->path;
            },
            .create_shared_folder = host::create_shared_folder,
        };
    }

    bool service_running() const {
        auto opened = platform::system_service_manager().open_service(platform::kServiceName,
                                                                       platform::service_access::kQueryStatus);
        if (!opened) return false;
        auto status = (*opened)->query_status();
        return status && status->state == platform::ServiceState::Running;
    }

    // A build and its signature file, written where a user keeps them.
    fs::path signed_build(std::string_view name, std::string_view bytes, std::uint64_t seq) {
        const auto path = temp_.path() / "new" / name;
        write_text(path, bytes);
        fs::permissions(path, fs::perms(0755));
        write_text(path.string() + ".sig", signer_.file_for(seq, bytes));
        return path;
    }

    test::ChildResult update(const fs::path& program) {
        return test::run_child(test::corvane_program(), {"update", program.string()},
                               {{"CORVANE_SYSTEM_ROOT", root().string()}, {"CORVANE_SERVICE_MANAGER", "simulated"}});
    }

    test::TempFolder temp_;
    test::ScopedEnvironment environment_;
    testing::TestSigner signer_;
};

TEST_F(UpdateE2eTest, TheServiceInstallsASignedBuildOrPutsTheEarlierOneBack) {
    const auto host = places().service_host_folder();
    ASSERT_TRUE(host) << host.error().chain_text();
    ASSERT_EQ(install_update_key(places(), *host, signer_.key_text()), true);
    const auto base = load_update_seq(*host);
    const std::vector<std::string> words{"service"};
    ASSERT_TRUE(platform::install_service(platform::command_line(installed(), words)));
    ASSERT_TRUE(eventually([&] { return service_running(); })) << log();
    ASSERT_TRUE(eventually([&] {
        return log().find(fmt::format("service: installs updates signed with this PC's update key, from {}",
                                      (program_folder() / "update").string())) != std::string::npos;
    })) << log();

    // The builds handed over are small programs, so that what is handed over is the same whatever
    // this build's size: one that works runs the program it replaced, which the update keeps
    // beside it under the earlier program's name.
    const auto earlier_bytes = read_text(installed());
    const std::string working =
        fmt::format("#!/bin/sh\nexec \"$(dirname \"$0\")/{}\" \"$@\"\n", earlier_program_name());

    // A forged build is refused and the service keeps running its program.
    const auto forged = signed_build("forged", working, base + 1);
    write_text(forged.string() + ".sig", testing::TestSigner().file_for(base + 1, working));
    const auto refused = update(forged);
    EXPECT_EQ(refused.exit_code, 1) << refused.output();
    EXPECT_EQ(refused.err, "Error: the service did not install it: the signature is not by this PC's update key\n");

    // A build that exits at once is rolled back: the bad one kept, the earlier one runs again.
    const auto broken = signed_build("broken", "#!/bin/sh\nexit 3\n", base + 1);
    const auto rolled = update(broken);
    EXPECT_EQ(rolled.exit_code, 1) << rolled.output();
    EXPECT_EQ(rolled.err,
              "Error: the new program did not keep the service running; the earlier one is back (see host.log in " +
                  (program_folder() / "state/host").string() + ", as root)\n");
    EXPECT_EQ(read_text(program_folder() / bad_program_name()), "#!/bin/sh\nexit 3\n");
    EXPECT_EQ(read_text(installed()), earlier_bytes);
    EXPECT_EQ(read_text(program_folder() / earlier_program_name()), earlier_bytes);
    EXPECT_TRUE(eventually([&] { return service_running(); })) << log();

    // A build that works is installed, the earlier one kept. It goes last: the service then runs
    // from the earlier program's name.
    const auto build = signed_build("corvane", working, base + 2);
    const auto ran = update(build);
    ASSERT_EQ(ran.exit_code, 0) << ran.output() << log();
    EXPECT_EQ(ran.out, fmt::format("Update {}; handed to the Corvane service. Waiting for its answer...\n"
                                   "The signature is this PC's update key's. The service is starting again with the "
                                   "new program...\n"
                                   "Installed: the Corvane service is running update {} (SHA-256 {}).\n",
                                   base + 2, base + 2, testing::sha256_of(working)));
    EXPECT_EQ(read_text(installed()), working);
    EXPECT_EQ(read_text(program_folder() / earlier_program_name()), earlier_bytes);
    EXPECT_EQ(load_update_seq(*host), base + 2);
    EXPECT_TRUE(service_running());
    EXPECT_NE(log().find("update: the service is running the new program (update " + std::to_string(base + 2) + ")"),
              std::string::npos)
        << log();
}

// `finish-update` killed while it waits for the service to stop: the service, once stopped, is
// started again all the same.
TEST_F(UpdateE2eTest, AFinishUpdateKilledWhileItWaitsForTheStopLeavesTheServiceStarted) {
    if (test::strace_program().empty()) GTEST_SKIP() << "strace is not installed, or may not trace here";
    fs::copy_file(installed(), program_folder() / earlier_program_name());
    const std::vector<std::string> words{"service"};
    ASSERT_TRUE(platform::install_service(platform::command_line(installed(), words)));
    ASSERT_TRUE(test::eventually([&] { return service_running(); })) << log();

    // The watcher started it, and asks for the stop only after its answer: it is killed at its
    // first wait for the stop, before the stop came.
    const test::KillPoint waiting{"waiting for the stop", {"clock_nanosleep", "nanosleep"}, {}};
    auto strace = test::strace_words(waiting);
    strace.insert(strace.end(), {(program_folder() / earlier_program_name()).string(), "finish-update"});
    const auto killed = test::run_child(test::strace_program(), strace,
                                        {{"CORVANE_SYSTEM_ROOT", root().string()}, {"CORVANE_SERVICE_MANAGER", "simulated"}});
    EXPECT_NE(killed.exit_code, 0) << killed.output();
    EXPECT_TRUE(service_running());
    // How many times the service has started.
    const auto starts = [&] {
        const auto text = log();
        int count = 0;
        for (auto at = text.find("service: started;"); at != std::string::npos; at = text.find("service: started;", at + 1)) {
            ++count;
        }
        return count;
    };
    EXPECT_EQ(starts(), 1) << log();

    // The watcher's stop request.
    auto service = platform::system_service_manager().open_service(
        platform::kServiceName, platform::service_access::kStop | platform::service_access::kQueryStatus);
    ASSERT_TRUE(service && *service);
    ASSERT_TRUE((*service)->stop());
    EXPECT_TRUE(test::eventually([&] { return starts() == 2 && service_running(); })) << log();
    EXPECT_NE(log().find("update: `finish-update` ended before it was done: starting the service again"), std::string::npos)
        << log();
}

// A file of one user's under a name of the hand-over holds that name for every other user (only
// its owner may replace it): the user blocked is told whose it is and when it goes.
TEST_F(UpdateE2eTest, ANameAnotherUserHoldsIsSaidInWords) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to be other users";
    const std::vector<std::string> words{"service"};
    ASSERT_TRUE(platform::system_service_manager().create_service(
        platform::kServiceName, platform::ServiceConfig{.command_line = platform::command_line(installed(), words)},
        platform::service_access::kQueryStatus));
    const auto drop = program_folder() / "update";
    ASSERT_TRUE(host::create_shared_folder(drop));
    const auto build = signed_build("corvane", "#!/bin/sh\n", 1);
    for (const auto& name : {installed_program_name(), installed_program_name() + ".sig.tmp"}) {
        ASSERT_EQ(testing::as_nobody(fmt::format("touch '{}'", (drop / name).string())).exit_code, 0) << name;
        const auto refused = test::run_child(
            "/usr/bin/setpriv",
            {"--reuid=daemon", "--regid=daemon", "--clear-groups", test::corvane_program().string(), "update", build.string()},
            {{"CORVANE_SYSTEM_ROOT", root().string()}, {"CORVANE_SERVICE_MANAGER", "simulated"}});
        EXPECT_EQ(refused.exit_code, 1) << refused.output();
        EXPECT_EQ(refused.err, fmt::format("Error: could not put the update in {}\n\nCaused by:\n    {} there is nobody's, and "
                                           "only they may replace it; the Corvane service takes such a file away 10 minutes "
                                           "after it first sees it without its signature file, so within 10 minutes from "
                                           "now: try again then\n",
                                           drop.string(), name))
            << name;
        EXPECT_FALSE(fs::exists(drop / (installed_program_name() + ".sig"))) << name;
        fs::remove(drop / name);
    }
}

}  // namespace
}  // namespace corvane::update
