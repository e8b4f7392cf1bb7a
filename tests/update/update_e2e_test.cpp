// `corvane update` handing builds to `corvane service` under the simulated service manager, in a
// scratch program folder: the service's watcher checks and swaps them in, `finish-update` starts
// the service on the new program, or puts the earlier one back when the new one exits at once.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "corvane/host/state_dir.hpp"
#include "corvane/platform/command_line.hpp"
#include "corvane/platform/files.hpp"
#include "corvane/platform/plain_file.hpp"
#include "corvane/platform/services.hpp"
#include "corvane/update/update_commands.hpp"
#include "corvane/update/update_folder.hpp"
#include "drop_folder.hpp"
#include "pending_update.hpp"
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

    // A build and its signature file, written where a user keeps them.
    fs::path signed_build(std::string_view name, std::string_view bytes, std::uint64_t seq) {
        const auto path = temp_.path() / "new" / name;
        write_text(path, bytes);
        fs::permissions(path, fs::perms(0755));
        write_text(path.string() + ".sig", signer_.file_for(seq, bytes));
        return path;
    }

    // A build of this very program, told apart by bytes added at its end (which the system's
    // loader does not read), signed with `seq`: it runs as the service as the program does.
    fs::path program_build(std::uint64_t seq) {
        const auto path = temp_.path() / "new" / fmt::format("corvane-{}", seq);
        fs::copy_file(test::corvane_program(), path, fs::copy_options::overwrite_existing);
        std::ofstream(path, std::ios::app | std::ios::binary) << fmt::format("\nbuild {}\n", seq);
        write_text(path.string() + ".sig", signer_.file(seq, program_sha256(path)));
        return path;
    }

    static std::string program_sha256(const fs::path& path) {
        auto file = platform::open_file(path);
        if (!file) return {};
        return file_sha256(*file).value_or(std::string());
    }

    // Why a test that hands over builds of this program, and kills processes at chosen steps,
    // cannot run here; empty when it can.
    static std::string cannot_hand_over_builds_of_this_program() {
        if (test::strace_program().empty()) return "strace is not installed, or may not trace here";
        if (fs::file_size(test::corvane_program()) + 64 > kMostProgramBytes) {
            return "this build's program is larger than an update may be";
        }
        return {};
    }

    // The service installed with the test's update key, and running.
    void install_service_with_the_key() {
        const auto host = places().service_host_folder();
        ASSERT_TRUE(host) << host.error().chain_text();
        ASSERT_EQ(install_update_key(places(), *host, signer_.key_text()), true);
        const std::vector<std::string> words{"service"};
        ASSERT_TRUE(platform::install_service(platform::command_line(installed(), words)));
        ASSERT_TRUE(eventually([&] { return platform::service_running(); })) << log();
    }

    // The service's process, by the simulated manager's record.
    int service_pid() const {
        const auto record = nlohmann::json::parse(read_text(root() / "var/lib/corvane-services/CorvaneHost.json"));
        return record["process"].is_null() ? 0 : record["process"]["pid"].get<int>();
    }

    // The thread of the process with that name, or 0.
    static int thread_named(int pid, std::string_view name) {
        for (const auto& task : fs::directory_iterator(fmt::format("/proc/{}/task", pid))) {
            if (proc_text(task.path() / "comm") == fmt::format("{}\n", name)) return std::stoi(task.path().filename().string());
        }
        return 0;
    }

    // A file of /proc, which may go as it is read; empty then.
    static std::string proc_text(const fs::path& path) {
        auto read = platform::read_file_if_present(path);
        return read && *read ? **read : std::string();
    }

    // Whether the thread is in a call that renames a file (held there by a tracer, say).
    static bool in_a_rename(int task) {
        const auto call = proc_text(fmt::format("/proc/{}/syscall", task));
        const auto number = call.substr(0, call.find(' '));
        return number == std::to_string(SYS_rename) || number == std::to_string(SYS_renameat) ||
               number == std::to_string(SYS_renameat2);
    }

    // The `finish-update` of this test's program folder that the watcher started (not its guard,
    // which is nobody's child), or 0.
    int finish_update_process() const {
        const auto words = fmt::format("{}{}finish-update{}", (program_folder() / earlier_program_name()).string(), '\0', '\0');
        const auto service = fmt::format("PPid:\t{}\n", service_pid());
        for (const auto& entry : fs::directory_iterator("/proc")) {
            const auto name = entry.path().filename().string();
            if (!std::ranges::all_of(name, [](char c) { return c >= '0' && c <= '9'; })) continue;
            if (proc_text(entry.path() / "cmdline") != words) continue;
            if (proc_text(entry.path() / "status").find(service) != std::string::npos) return std::stoi(name);
        }
        return 0;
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
    ASSERT_TRUE(eventually([&] { return platform::service_running(); })) << log();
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
    EXPECT_TRUE(eventually([&] { return platform::service_running(); })) << log();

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
    EXPECT_TRUE(platform::service_running());
    EXPECT_NE(log().find("update: the service is running the new program (update " + std::to_string(base + 2) + ")"),
              std::string::npos)
        << log();
}

// `finish-update` killed while it waits for the service to stop: its guard starts it again, and
// the service, once stopped, is started on the new program all the same.
TEST_F(UpdateE2eTest, AFinishUpdateKilledWhileItWaitsForTheStopLeavesTheServiceStarted) {
    if (test::strace_program().empty()) GTEST_SKIP() << "strace is not installed, or may not trace here";
    // finish-update hashes the installed program to know it for the new one.
    if (fs::file_size(test::corvane_program()) > kMostProgramBytes) {
        GTEST_SKIP() << "this build's program is larger than an update may be";
    }
    fs::copy_file(installed(), program_folder() / earlier_program_name());
    // What the watcher recorded before it started `finish-update`.
    const auto host = places().service_host_folder();
    ASSERT_TRUE(host) << host.error().chain_text();
    auto program = platform::open_file(installed());
    ASSERT_TRUE(program);
    ASSERT_TRUE(save_pending_update(*host, PendingUpdate{"mark", 1, file_sha256(*program).value()}));
    const std::vector<std::string> words{"service"};
    ASSERT_TRUE(platform::install_service(platform::command_line(installed(), words)));
    ASSERT_TRUE(test::eventually([&] { return platform::service_running(); })) << log();

    // The watcher started it, and asks for the stop only after its answer: it is killed at its
    // first wait for the stop, before the stop came.
    const test::KillPoint waiting{"waiting for the stop", {"clock_nanosleep", "nanosleep"}, {}};
    auto strace = test::strace_words(waiting);
    strace.insert(strace.end(), {(program_folder() / earlier_program_name()).string(), "finish-update"});
    const auto killed = test::run_child(test::strace_program(), strace,
                                        {{"CORVANE_SYSTEM_ROOT", root().string()}, {"CORVANE_SERVICE_MANAGER", "simulated"}});
    EXPECT_NE(killed.exit_code, 0) << killed.output();
    EXPECT_TRUE(platform::service_running());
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
    EXPECT_TRUE(test::eventually([&] { return starts() == 2 && platform::service_running(); })) << log();
    EXPECT_NE(log().find("update: `finish-update` ended before it was done: starting it again"), std::string::npos) << log();
    EXPECT_TRUE(test::eventually([&] { return !fs::exists(host_folder() / "update-pending.json"); }, 30s)) << log();
    EXPECT_NE(log().find("update: the service is running the new program (update 1)"), std::string::npos) << log();
    EXPECT_EQ(starts(), 2) << log();
}

// `finish-update` puts the earlier program back after a build that did not run by renaming that very
// file over the installed name (no second name of it can be made: each link fails), cannot give it
// its own name back, and is killed as it answers. Its guard, a process of the same file, starts it
// again from the earlier program's name as it was started (the system's name for that file is the
// installed one by then), gives that name back to its own file first, and the update is settled.
TEST_F(UpdateE2eTest, AFinishUpdateKilledAfterItRenamedTheEarlierProgramItselfBackIsStartedAgain) {
    if (test::strace_program().empty()) GTEST_SKIP() << "strace is not installed, or may not trace here";
    const auto earlier = program_folder() / earlier_program_name();
    const auto earlier_bytes = read_text(installed());
    fs::copy_file(installed(), earlier);
    const std::vector<std::string> words{"service"};
    ASSERT_TRUE(platform::install_service(platform::command_line(installed(), words)));
    ASSERT_TRUE(eventually([&] { return platform::service_running(); })) << log();
    // The build that did not run, in place, and the roll-back recorded.
    const std::string bad = "#!/bin/sh\nexit 3\n";
    const auto staged = program_folder() / "bad.staged";
    write_text(staged, bad);
    fs::permissions(staged, fs::perms(0755));
    fs::rename(staged, installed());
    const auto host = places().service_host_folder();
    ASSERT_TRUE(host) << host.error().chain_text();
    ASSERT_TRUE(save_pending_update(*host, PendingUpdate{"mark", 1, testing::sha256_of(bad), PendingStep::RollingBack}));

    const test::KillPoint answering{"writing the roll-back's answer", {"write"}, program_folder() / "update-result.tmp",
                                    1, "", 1, {},
                                    {test::KillPoint{"giving the earlier program a second name", {"link", "linkat"},
                                                     program_folder() / new_program_name(), 1, "EIO", 100, {earlier}}}};
    auto strace = test::strace_words(answering);
    strace.insert(strace.end(), {earlier.string(), "finish-update"});
    const auto killed = test::run_child(test::strace_program(), strace,
                                        {{"CORVANE_SYSTEM_ROOT", root().string()}, {"CORVANE_SERVICE_MANAGER", "simulated"}});
    EXPECT_NE(killed.exit_code, 0) << killed.output();
    EXPECT_NE(log().find(fmt::format("update: {} is back, but not under the name {}", installed().string(), earlier.string())),
              std::string::npos)
        << log();

    EXPECT_TRUE(eventually([&] { return !fs::exists(host_folder() / "update-pending.json"); }, 30s)) << log();
    EXPECT_TRUE(eventually([&] { return platform::service_running(); })) << log();
    EXPECT_EQ(read_text(installed()), earlier_bytes);
    EXPECT_TRUE(fs::exists(earlier) && fs::equivalent(earlier, installed()));
    EXPECT_EQ(read_text(program_folder() / bad_program_name()), bad);
    EXPECT_NE(log().find("update: `finish-update` ended before it was done: starting it again"), std::string::npos) << log();
    EXPECT_EQ(read_outcome(read_text(program_folder() / "update-result.json")).value_or(Outcome{}).state, "rolled-back")
        << log();
}

// No user's files hold another's update: while one user keeps taking the shared names (and
// every name of a third user's own that it sees), drops junk signature files, and keeps making
// junk hand-overs under names that carry the third user's id (a user's newest few hand-overs are
// kept: were those the third user's, its own would go), the third user's signed build is installed
// all the same.
TEST_F(UpdateE2eTest, AnotherUsersFilesHoldNoUpdate) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to be other users";
    const auto* daemon = ::getpwnam("daemon");
    ASSERT_NE(daemon, nullptr);
    const auto host = places().service_host_folder();
    ASSERT_TRUE(host) << host.error().chain_text();
    ASSERT_EQ(install_update_key(places(), *host, signer_.key_text()), true);
    const auto seq = load_update_seq(*host) + 1;
    const std::vector<std::string> words{"service"};
    ASSERT_TRUE(platform::install_service(platform::command_line(installed(), words)));
    ASSERT_TRUE(eventually([&] { return platform::service_running(); })) << log();
    ASSERT_TRUE(eventually([&] { return log().find("service: installs updates signed") != std::string::npos; })) << log();

    const auto shared = shared_hand_over();
    const auto holder = testing::nobody_beside(fmt::format(
        "cd '{0}' && i=0 && while :; do "
        "for name in '{1}' '{2}'; do [ -e \"$name\" ] || : > \"$name\"; done; "
        "[ -e '{3}' ] || printf 'junk\\n' > '{3}'; "
        "for taken in corvane.{4}.*; do [ -e \"$taken\" ] || continue; base=${{taken%.tmp}}; base=${{base%.sig}}; "
        "for name in \"$base\" \"$base.sig\" \"$base.sig.tmp\"; do [ -e \"$name\" ] || : > \"$name\"; done; done; "
        "i=$((i+1)); junk=corvane.{4}.ffffffff$((10000000 + i)); printf x > \"$junk\"; printf junk > \"$junk.sig\"; "
        "sleep 0.01; done 2>/dev/null",
        (program_folder() / "update").string(), shared.program(), shared.temporary(), shared.signature(), daemon->pw_uid));
    ASSERT_TRUE(eventually([&] { return fs::exists(program_folder() / "update" / shared.signature()); }));

    const std::string working =
        fmt::format("#!/bin/sh\nexec \"$(dirname \"$0\")/{}\" \"$@\"\n", earlier_program_name());
    const auto build = signed_build("corvane", working, seq);
    const auto ran = test::run_child(
        "/usr/bin/setpriv",
        {"--reuid=daemon", "--regid=daemon", "--clear-groups", test::corvane_program().string(), "update", build.string()},
        {{"CORVANE_SYSTEM_ROOT", root().string()}, {"CORVANE_SERVICE_MANAGER", "simulated"}});
    EXPECT_EQ(ran.exit_code, 0) << ran.output() << log();
    EXPECT_NE(ran.out.find(fmt::format("Installed: the Corvane service is running update {} (SHA-256 {}).", seq,
                                       testing::sha256_of(working))),
              std::string::npos)
        << ran.output();
    EXPECT_EQ(read_text(installed()), working);
    EXPECT_TRUE(eventually([&] { return platform::service_running(); })) << log();
}

// The service killed at its update (strace on each of its threads): before `finish-update` has
// started, the service stays stopped until its manager starts it again (as failure actions do),
// and its watcher takes the update up where it stopped; after, `finish-update` starts the service
// on the new program. Either way the service runs the new program from its own name, its host
// is started from that name (never the kernel's "(deleted)" one), the build is installed once,
// and the number is recorded.
TEST_F(UpdateE2eTest, AServiceKilledAtItsUpdateRunsTheNewProgramFromItsName) {
    if (const auto why = cannot_hand_over_builds_of_this_program(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_NO_FATAL_FAILURE(install_service_with_the_key());
    const auto host = host_folder();
    const std::map<std::string, std::string> environment{{"CORVANE_SYSTEM_ROOT", root().string()},
                                                         {"CORVANE_SERVICE_MANAGER", "simulated"}};

    struct Case {
        const char* shows;
        fs::path path;         // what the watcher renames as it is killed
        bool manager_starts;   // nothing else would start the service again
    };
    const Case cases[] = {
        {"recording the number, before `finish-update` starts", host / "update-seq.json.tmp", true},
        {"renaming the new program in, `finish-update` on its way", program_folder() / new_program_name(), false},
    };
    auto seq = load_update_seq(host);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shows);
        ASSERT_TRUE(eventually([&] { return log().find("service: installs updates signed") != std::string::npos; }));
        const auto earlier = program_sha256(installed());
        const auto build = program_build(++seq);
        const auto pid = service_pid();
        ASSERT_NE(pid, 0);
        auto strace = test::strace_words({c.shows, {"rename", "renameat", "renameat2"}, c.path});
        std::vector<int> threads;
        for (const auto& task : fs::directory_iterator(fmt::format("/proc/{}/task", pid))) {
            threads.push_back(std::stoi(task.path().filename().string()));
            strace.insert(strace.end(), {"-p", task.path().filename().string()});
        }
        test::BackgroundChild tracer(test::strace_program(), strace, {});
        ASSERT_TRUE(eventually([&] { return std::ranges::all_of(threads, [](int thread) { return test::tracer_of(thread) != 0; }); }));
        test::BackgroundChild updating(test::corvane_program(), {"update", build.string()}, environment);
        ASSERT_TRUE(eventually([&] { return !fs::exists(fmt::format("/proc/{}", pid)); }, 60s)) << log();
        (void)tracer.wait_for_exit(10s);
        if (c.manager_starts) {
            ASSERT_TRUE(platform::start_service_again());
        }

        EXPECT_EQ(test::line_starting(updating, "Installed: ", 120s),
                  fmt::format("Installed: the Corvane service is running update {} (SHA-256 {}).", seq, program_sha256(build)))
            << log();
        ASSERT_TRUE(eventually([&] { return platform::service_running(); })) << log();
        EXPECT_EQ(fs::read_symlink(fmt::format("/proc/{}/exe", service_pid())), installed());
        const auto text = log();
        const auto started = text.rfind("service: started; the host is ");
        ASSERT_NE(started, std::string::npos) << text;
        EXPECT_EQ(text.substr(started, text.find('\n', started) - started),
                  fmt::format("service: started; the host is {} run --background --service-pid {}", installed().string(),
                              service_pid()));
        EXPECT_EQ(program_sha256(installed()), program_sha256(build));
        EXPECT_EQ(program_sha256(program_folder() / earlier_program_name()), earlier);
        EXPECT_EQ(load_update_seq(host), seq);
        EXPECT_TRUE(fs::is_empty(program_folder() / "update"));
        EXPECT_EQ(text.find("putting the earlier"), std::string::npos) << text;
    }

    // The build before is not taken again.
    const auto older = signed_build("older", "#!/bin/sh\n", seq - 1);
    const auto refused = update(older);
    EXPECT_EQ(refused.err, fmt::format("Error: the service did not install it: it is not newer than what is installed (its "
                                       "number is {}, and the last one here is {}): sign it again\n",
                                       seq - 1, seq));
}

// A power cut while a build that cannot run is being tried: `finish-update`, its guard and the
// service killed at once, with the broken build under the installed name and the record at
// "trying". The service started then, as at boot, runs the earlier program's `settle-update` first,
// which gives the installed name back to that program: the service runs it, its watcher tries the
// broken build anew and rolls it back, and the person who handed it over is told so.
TEST_F(UpdateE2eTest, APowerCutWhileABrokenBuildIsTriedLeavesTheNextStartOnTheEarlierProgram) {
    const auto host = places().service_host_folder();
    ASSERT_TRUE(host) << host.error().chain_text();
    ASSERT_EQ(install_update_key(places(), *host, signer_.key_text()), true);
    const std::vector<std::string> words{"service"};
    ASSERT_TRUE(platform::install_service(platform::command_line(installed(), words), service_start_first(installed())));
    ASSERT_TRUE(eventually([&] { return log().find("service: installs updates signed") != std::string::npos; })) << log();
    const auto earlier_bytes = read_text(installed());

    const std::string broken = "#!/bin/sh\nexit 3\n";
    const auto build = signed_build("broken", broken, load_update_seq(*host) + 1);
    // What the person who hands it over is told, in the end (on standard error).
    auto updating = std::async(std::launch::async, [&] { return update(build); });
    ASSERT_TRUE(eventually(
        [&] {
            const auto pending = load_pending_update(*host);
            return pending && *pending && (*pending)->step == PendingStep::Trying;
        },
        60s))
        << log();

    // Every process of the program folder's files stopped, then killed: none of them acts on the
    // end of another (a guard starting `finish-update` again), as none does after a power cut.
    const auto of_the_program = [&] {
        std::vector<int> pids;
        for (const auto& entry : fs::directory_iterator("/proc")) {
            const auto name = entry.path().filename().string();
            if (!std::ranges::all_of(name, [](char c) { return c >= '0' && c <= '9'; })) continue;
            std::error_code code;
            const auto exe = fs::read_symlink(entry.path() / "exe", code);
            if (!code && exe.parent_path() == program_folder()) pids.push_back(std::stoi(name));
        }
        return pids;
    };
    std::set<int> stopped;
    for (int sweep = 0; sweep < 50; ++sweep) {
        bool more = false;
        for (const int pid : of_the_program()) {
            if (stopped.insert(pid).second) more = true;
            ::kill(pid, SIGSTOP);
        }
        if (!more && sweep > 2) break;
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_FALSE(stopped.empty());
    for (const int pid : stopped) ::kill(pid, SIGKILL);
    ASSERT_TRUE(eventually([&] { return of_the_program().empty(); })) << log();
    ASSERT_EQ(read_text(installed()), broken) << "the power cut came too late";
    ASSERT_FALSE(platform::service_running());

    // The service started as at boot.
    ASSERT_TRUE(platform::start_service_again());
    const auto told = updating.get();
    EXPECT_EQ(told.err, "Error: the new program did not keep the service running; the earlier one is back (see host.log in " +
                            host->string() + ", as root)\n")
        << told.output() << log();
    EXPECT_TRUE(eventually([&] { return !fs::exists(host_folder() / kPendingUpdateFile) && platform::service_running(); },
                           60s))
        << log();
    EXPECT_EQ(read_text(installed()), earlier_bytes);
    EXPECT_EQ(read_text(program_folder() / bad_program_name()), broken);
    EXPECT_NE(log().find("nobody is at work on it: the service starts on the earlier program"), std::string::npos) << log();

    // The same build handed over again (its run may have died with the power): refused, and said to
    // be the one rolled back, the earlier program in place.
    const auto again = update(build);
    const auto seq = load_update_seq(*host);
    EXPECT_EQ(again.err, fmt::format("Error: the service did not install it: update {0} was put in place here before and "
                                     "rolled back (see host.log): the program before it is installed, and a build to "
                                     "install needs a number above {0}\n",
                                     seq))
        << again.output();
}

// The service killed as its watcher renames the new program into place (`finish-update` on its
// way), and started again by its manager while `finish-update`'s own rename of the new program is
// held: the service then runs the earlier program's file, whose name the new one takes a moment
// later. `finish-update` answers "installed" only of a service that runs the installed file
// itself: it stops the service and starts it on that file.
TEST_F(UpdateE2eTest, AServiceStartedAgainBeforeTheNewProgramTookItsNameIsStartedOnIt) {
    if (const auto why = cannot_hand_over_builds_of_this_program(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_NO_FATAL_FAILURE(install_service_with_the_key());
    ASSERT_TRUE(eventually([&] { return log().find("service: installs updates signed") != std::string::npos; })) << log();
    const auto pid = service_pid();
    ASSERT_NE(pid, 0);
    const auto watcher = thread_named(pid, "corvane-update");
    ASSERT_NE(watcher, 0);

    // A rename of the new program into its place is held at its start, for longer than the test
    // takes, until strace lets go.
    const auto held_renames = [&](int task) {
        return std::vector<std::string>{"-qq", "-o", "/dev/null", "-e", "trace=rename,renameat,renameat2", "-e",
                                        "inject=rename,renameat,renameat2:delay_enter=100000000", "-P",
                                        (program_folder() / new_program_name()).string(), "-p", std::to_string(task)};
    };
    auto holding_the_watcher = std::make_unique<test::BackgroundChild>(test::strace_program(), held_renames(watcher),
                                                                       std::map<std::string, std::string>{});
    ASSERT_TRUE(eventually([&] { return test::tracer_of(watcher) != 0; }));
    const auto seq = load_update_seq(host_folder()) + 1;
    const auto build = program_build(seq);
    test::BackgroundChild updating(test::corvane_program(), {"update", build.string()},
                                   {{"CORVANE_SYSTEM_ROOT", root().string()}, {"CORVANE_SERVICE_MANAGER", "simulated"}});
    ASSERT_TRUE(eventually([&] { return in_a_rename(watcher); }, 60s)) << log();
    // `finish-update`, started before that rename, waits for the lock; its own rename is held too.
    int finishing = 0;
    ASSERT_TRUE(eventually([&] { return (finishing = finish_update_process()) != 0; }));
    test::BackgroundChild holding_finish_update(test::strace_program(), held_renames(finishing), {});
    ASSERT_TRUE(eventually([&] { return test::tracer_of(finishing) != 0; }));

    // The service is killed before its watcher's rename; its manager sees it stopped.
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    holding_the_watcher.reset();
    ASSERT_TRUE(eventually([&] { return in_a_rename(finishing); }, 60s)) << log();
    ASSERT_FALSE(platform::service_running());

    // The manager starts the service again: on the earlier program, still under the installed name.
    ASSERT_TRUE(platform::start_service_again());
    ASSERT_TRUE(eventually([&] { return platform::service_running(); })) << log();
    const auto earlier_pid = service_pid();
    holding_finish_update.signal(SIGINT);
    ASSERT_TRUE(holding_finish_update.wait_for_exit(10s));

    EXPECT_EQ(test::line_starting(updating, "Installed: ", 120s),
              fmt::format("Installed: the Corvane service is running update {} (SHA-256 {}).", seq, program_sha256(build)))
        << log();
    ASSERT_TRUE(eventually([&] { return platform::service_running(); })) << log();
    EXPECT_NE(service_pid(), earlier_pid);
    EXPECT_EQ(fs::read_symlink(fmt::format("/proc/{}/exe", service_pid())), installed());
    EXPECT_EQ(program_sha256(installed()), program_sha256(build));
    EXPECT_NE(log().find(fmt::format("update: the service runs a program other than {}", installed().string())),
              std::string::npos)
        << log();
}

// `finish-update` killed as the watcher starts it (strace on the watcher's thread, following what
// it starts): the service is not asked to stop, since nothing said it is there; the watcher starts
// it again after its time, and that one installs the build.
TEST_F(UpdateE2eTest, AFinishUpdateKilledAtItsExecLeavesTheServiceRunningAndIsStartedAgain) {
    if (const auto why = cannot_hand_over_builds_of_this_program(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_NO_FATAL_FAILURE(install_service_with_the_key());
    ASSERT_TRUE(eventually([&] { return log().find("service: installs updates signed") != std::string::npos; })) << log();
    const auto host = host_folder();
    const auto pid = service_pid();
    int watcher = 0;
    for (const auto& task : fs::directory_iterator(fmt::format("/proc/{}/task", pid))) {
        if (read_text(task.path() / "comm") == "corvane-update\n") watcher = std::stoi(task.path().filename().string());
    }
    ASSERT_NE(watcher, 0);

    const auto traced = temp_.path() / "strace.log";
    auto strace = test::strace_words({"starting `finish-update`", {"execve"}, {}}, traced);
    strace.insert(strace.end(), {"-f", "-p", std::to_string(watcher)});
    test::BackgroundChild tracer(test::strace_program(), strace, {});
    ASSERT_TRUE(eventually([&] { return test::tracer_of(watcher) != 0; }));
    const auto seq = load_update_seq(host) + 1;
    const auto build = program_build(seq);
    test::BackgroundChild updating(test::corvane_program(), {"update", build.string()},
                                   {{"CORVANE_SYSTEM_ROOT", root().string()}, {"CORVANE_SERVICE_MANAGER", "simulated"}});
    // Once the first is killed, the watcher's thread is let go: what it starts next runs.
    ASSERT_TRUE(eventually([&] { return read_text(traced).find("+++ killed by SIGKILL +++") != std::string::npos; }, 60s))
        << log();
    tracer.signal(SIGINT);
    ASSERT_TRUE(tracer.wait_for_exit(10s));
    EXPECT_EQ(service_pid(), pid);
    EXPECT_TRUE(platform::service_running());

    EXPECT_EQ(test::line_starting(updating, "Installed: ", 120s),
              fmt::format("Installed: the Corvane service is running update {} (SHA-256 {}).", seq, program_sha256(build)))
        << log();
    ASSERT_TRUE(eventually([&] { return platform::service_running(); })) << log();
    EXPECT_NE(service_pid(), pid);
    EXPECT_EQ(program_sha256(installed()), program_sha256(build));
    EXPECT_NE(log().find(fmt::format("update: `finish-update` has not said that it is there for update {}: starting it again",
                                     seq)),
              std::string::npos)
        << log();
}

}  // namespace
}  // namespace corvane::update
