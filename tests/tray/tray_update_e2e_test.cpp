// The icon tray's self-update thread as it runs in `corvane tray`: a newer build on a local feed
// is fetched, checked and swapped in while the host has no session, and the tray then asks its
// host to restart.
#include <algorithm>
#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "scripted_tray_host.hpp"
#include "support/child_process.hpp"
#include "support/https_server.hpp"
#include "support/scoped_environment.hpp"
#include "support/xvfb.hpp"
#include "corvane/update/update_source.hpp"
#include "update/update_testing.hpp"

namespace corvane::tray {
namespace {

namespace fs = std::filesystem;

const std::string kUpdatePipe = "CorvaneHost-fedcba9876543210";
const std::string kNewProgram = "#!/bin/sh\necho the new tray\n";

// The names of a process's threads, as the system keeps them (15 bytes).
std::multiset<std::string> thread_names(int pid) {
    std::multiset<std::string> names;
    std::error_code code;
    for (fs::directory_iterator tasks(fmt::format("/proc/{}/task", pid), code), end; !code && tasks != end; tasks.increment(code)) {
        auto name = update::testing::read_text(tasks->path() / "comm");
        while (!name.empty() && name.back() == '\n') name.pop_back();
        names.insert(name);
    }
    return names;
}

class TrayUpdateE2e : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        xvfb_ = test::Xvfb::start(test::Xvfb::Options{.width = 320, .height = 240}, why);
        if (!xvfb_) GTEST_SKIP() << why;
        environment_.set("XDG_RUNTIME_DIR", (folder_.path() / "run").string());
        for (const char* sub : {"home", "run", "bin", "root/usr/bin"}) fs::create_directories(folder_.path() / sub);
        // The program's tools come from its system root.
        fs::create_symlink(test::find_program("curl"), folder_.path() / "root/usr/bin/curl");
        fs::copy_file(test::corvane_program(), program());

        const auto manifest = fmt::format(
            R"({{"format": 1, "version": "0.2.8", "build": 11, "artifacts": {{"{}": {{"file": "corvane-0.2.8", "sha256": "{}", "size": {}}}}}}})",
            update::kPlatformKey, update::testing::sha256_of(kNewProgram), kNewProgram.size());
        feed_ = std::make_unique<test::HttpsFileServer>(
            std::map<std::string, std::string>{{"/v1/updates/manifest.json", manifest},
                                               {"/v1/updates/manifest.sig", signer_.sign_bytes(manifest)},
                                               {"/v1/updates/files/corvane-0.2.8", kNewProgram}},
            folder_.path());
    }

    fs::path program() const { return folder_.path() / "bin/corvane"; }

    std::map<std::string, std::string> tray_environment() const {
        return {
            {"PATH", "/usr/bin:/bin"},
            {"HOME", (folder_.path() / "home").string()},
            {"XDG_RUNTIME_DIR", (folder_.path() / "run").string()},
            {"DISPLAY", xvfb_->display()},
            {"CORVANE_SYSTEM_ROOT", (folder_.path() / "root").string()},
            {"CORVANE_UPDATE_URL", feed_->address("")},
            {"CORVANE_UPDATE_KEY", signer_.key_text()},
            {"CURL_CA_BUNDLE", feed_->certificate_file().string()},
            {"TMPDIR", folder_.path().string()},
            {"no_proxy", "*"},
        };
    }

    update::testing::TestSigner signer_;
    test::TempFolder folder_;
    test::ScopedEnvironment environment_;
    std::unique_ptr<test::Xvfb> xvfb_;
    std::unique_ptr<test::HttpsFileServer> feed_;
};

TEST_F(TrayUpdateE2e, ANewerBuildIsSwappedInWhileTheHostIsIdleAndTheHostRestarts) {
    host::Reply idle;
    idle.state.host_name = "desk";
    idle.state.service_connected = true;
    testing::ScriptedTrayHost host(kUpdatePipe, idle);
    test::BackgroundChild host_process("/bin/sleep", {"600"}, {});
    test::BackgroundChild tray(program(), {"tray", "--pipe", kUpdatePipe, "--host-pid", std::to_string(host_process.pid())},
                               tray_environment());

    ASSERT_TRUE(testing::eventually([&] { return update::testing::read_text(program()) == kNewProgram; },
                                    std::chrono::seconds(60)));
    EXPECT_TRUE(fs::exists(folder_.path() / "bin/corvane.old"));
    // A host of this user starts its new tray itself.
    EXPECT_TRUE(testing::eventually([&] {
        const auto commands = host.commands();
        return std::ranges::find(commands, "restart") != commands.end();
    }));
}

TEST_F(TrayUpdateE2e, ACopyUnderAnotherNameNeverLooksForUpdates) {
    host::Reply idle;
    idle.state.service_connected = true;
    testing::ScriptedTrayHost host(kUpdatePipe, idle);
    // The icon tray from a copy under another name runs, and its program stays as it is.
    const auto other = folder_.path() / "bin/corvane-copy";
    fs::copy_file(test::corvane_program(), other);
    test::BackgroundChild host_process("/bin/sleep", {"600"}, {});
    test::BackgroundChild tray(other, {"tray", "--pipe", kUpdatePipe, "--host-pid", std::to_string(host_process.pid())},
                               tray_environment());
    ASSERT_TRUE(testing::eventually([&] { return !host.commands().empty(); }));
    // The tray is up and asking its host; it started no check thread.
    EXPECT_EQ(thread_names(tray.pid()).count("corvane-self-up"), 0u);
    EXPECT_NE(update::testing::read_text(other), kNewProgram);
}

}  // namespace
}  // namespace corvane::tray
