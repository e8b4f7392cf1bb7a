/*
 * Checks how a service's configuration becomes a systemd unit and how an existing unit is changed.
 * service_unit turns a configuration into a unit or an error, set_failure_actions then writes the
 * restart settings into it, and change_service_unit rewrites a unit already there; the tests read
 * the result as whole text or by single key. The quoting of command lines is tested by itself,
 * from words to a line and back. At the end systemd's own checker judges a finished unit.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

#include "corvane/platform/command_line.hpp"
#include "corvane/platform/services.hpp"
#include "linux/unit_file.hpp"
#include "support/child_process.hpp"

namespace corvane::platform {
namespace {

using namespace std::chrono_literals;

// The name argument holds a space, a percent sign and a dollar sign, all of which mean something
// to systemd in ExecStart and so have to be quoted or doubled. The empty account comes out as
// User=root.
const ServiceConfig kInstalled{
    .display_name = "Corvane Host",
    .command_line = R"(/opt/Corvane/corvane service --name "50% $HOME off")",
    .automatic_start = true,
    .account = "",
};

TEST(UnitFile, ServiceUnitRunsTheCommandLineAsRootWithTheFailureActions) {
    auto unit = service_unit(kInstalled);
    ASSERT_TRUE(unit) << unit.error().chain_text();
    set_failure_actions(*unit, service_failure_actions());
    // Compares the whole text, so the order of sections and keys and the blank lines between
    // sections count too.
    EXPECT_EQ(unit->text(),
              "[Unit]\n"
              "Description=Corvane Host\n"
              "StartLimitIntervalSec=60s\n"
              "StartLimitBurst=3\n"
              "\n"
              "[Service]\n"
              "Type=notify\n"
              R"(ExecStart="/opt/Corvane/corvane" "service" "--name" "50%% $$HOME off")" "\n"
              "User=root\n"
              "KillMode=process\n"
              "Restart=on-failure\n"
              "RestartSec=5s\n"
              "\n"
              "[Install]\n"
              "WantedBy=multi-user.target\n");
}

// The first delay becomes RestartSec, the last the interval of the start limit, and the number of
// delays the burst. So 1500 ms and 30000 ms give "1500ms", "30s" and 2. A single delay sets the
// interval to 0, which turns systemd's limit off, and an empty list gives Restart=no without the
// other keys.
TEST(UnitFile, FailureActionsBecomeARestartDelayAndAStartLimit) {
    struct Case {
        const char* what;
        std::vector<std::chrono::milliseconds> delays;
        std::optional<std::string> restart, restart_sec, interval, burst;
    };
    const Case cases[] = {
        {"the service's: three starts a minute", {5000ms, 5000ms, 60000ms}, "on-failure", "5s", "60s", "3"},
        {"a longer wait from the second failure", {1500ms, 30000ms}, "on-failure", "1500ms", "30s", "2"},
        {"one delay for every failure: no limit", {5000ms}, "on-failure", "5s", "0", std::nullopt},
        {"no action: no restart", {}, "no", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        auto unit = service_unit(kInstalled).value();
        // Set twice: the second setting replaces the first rather than adding to it.
        set_failure_actions(unit, {.reset_period = 86400s, .restart_delays = {7000ms, 9000ms}});
        // For the shorter lists this must also remove keys: the two delays set just before leave a
        // burst that one delay or none does not have.
        set_failure_actions(unit, {.reset_period = 86400s, .restart_delays = c.delays});
        EXPECT_EQ(unit.get("Service", "Restart"), c.restart) << c.what;
        EXPECT_EQ(unit.get("Service", "RestartSec"), c.restart_sec) << c.what;
        EXPECT_EQ(unit.get("Unit", "StartLimitIntervalSec"), c.interval) << c.what;
        EXPECT_EQ(unit.get("Unit", "StartLimitBurst"), c.burst) << c.what;
        const auto text = unit.text();
        // First and last match coincide only if the key stands there once. RestartSec= does not
        // match, because the equals sign must follow directly.
        EXPECT_EQ(text.find("Restart="), text.rfind("Restart=")) << c.what << "\n" << text;
    }
}

TEST(UnitFile, ChangingTheServiceKeepsItsDescriptionAndOtherLines) {
    auto unit = UnitFile::parse(
        "# kept\n[Unit]\nDescription=Renamed by hand\nAfter=network.target\n\n[Service]\nType=notify\n"
        "ExecStart=\"/old/corvane\" \"service\"\nUser=nobody\nEnvironment=A=1\n\n[Install]\nWantedBy=multi-user.target\n");
    // Only the command line and the account are taken over: LocalSystem becomes root in place of
    // nobody, while the comment, the description and the Environment line stay where they were.
    ASSERT_TRUE(change_service_unit(unit, {.display_name = "Ignored", .command_line = "/new/corvane service --no-tray",
                                           .automatic_start = true, .account = "LocalSystem"}));
    EXPECT_EQ(unit.text(),
              "# kept\n[Unit]\nDescription=Renamed by hand\nAfter=network.target\n\n[Service]\nType=notify\n"
              "ExecStart=\"/new/corvane\" \"service\" \"--no-tray\"\nUser=root\nEnvironment=A=1\n\n[Install]\n"
              "WantedBy=multi-user.target\n");
}

// What runs first before each start is an ExecStartPre= whose failure ("-") does not keep the
// service from starting, within a start's time-out of its own; a service without one has none,
// even where it had one before.
TEST(UnitFile, WhatRunsFirstIsAnExecStartPreThatMayFail) {
    auto config = kInstalled;
    config.start_first = "/opt/Corvane/corvane.old settle-update";
    auto unit = service_unit(config);
    ASSERT_TRUE(unit) << unit.error().chain_text();
    // The leading "-" is systemd's mark for a command whose failure is ignored; it stands outside
    // the quotes.
    EXPECT_EQ(unit->get("Service", "ExecStartPre"), R"(-"/opt/Corvane/corvane.old" "settle-update")");
    // It may hold the start: the start's own time-out ends it, whatever the machine's default.
    EXPECT_EQ(unit->get("Service", "TimeoutStartSec"), "90s");
    const auto text = unit->text();
    // ExecStart= comes first in the text although it runs second; systemd goes by the key, not by
    // the order of the two lines.
    EXPECT_LT(text.find("ExecStart="), text.find("ExecStartPre=")) << text;
    // The configuration without a first command takes away both the command and the time-out that
    // came with it.
    ASSERT_TRUE(change_service_unit(*unit, kInstalled));
    EXPECT_EQ(unit->get("Service", "ExecStartPre"), std::nullopt);
    EXPECT_EQ(unit->get("Service", "TimeoutStartSec"), std::nullopt);

    // The full-path rule holds for the first command as well as for the service's own.
    config.start_first = "corvane.old settle-update";
    EXPECT_EQ(service_unit(config).error().message(), "systemd starts a service only from the full path of its program");
}

TEST(UnitFile, ARelativeProgramIsRefused) {
    const auto unit = service_unit({.display_name = "x", .command_line = "corvane service"});
    ASSERT_FALSE(unit);
    EXPECT_EQ(unit.error().message(), "systemd starts a service only from the full path of its program");
}

// Writes awkward words as one line and reads them back: empty and blank words, a lone semicolon,
// percent and dollar forms, quotes, backslashes, control characters and text beyond ASCII.
TEST(UnitFileExecWords, EveryWordComesBackWithoutExpansion) {
    const std::vector<std::string> words{
        "/opt/Corvane/corvane", "", " ", ";", "\\;", "%h", "%%", "$HOME", "${HOME}", "$$", "a\"b", "a\\b", "\\",
        "tab\there", "line\nfeed", "\x01\x7f", "caf\u00e9", "'single'", "--state=/x y/",
    };
    std::string line;
    for (const auto& word : words) line += (line.empty() ? "" : " ") + exec_word(word);
    EXPECT_EQ(exec_words(line), words) << line;
    // A raw line feed would end the setting in the middle of the unit file, so it has to be
    // written as an escape.
    EXPECT_EQ(line.find('\n'), std::string::npos);
    EXPECT_EQ(exec_word("50% $x"), R"("50%% $$x")");
    // The reader takes only the quoted form: it refuses a bare word, an open quote, an unknown
    // escape, a single percent sign, and two quoted words with no space between.
    for (const auto* unreadable : {"unquoted", R"("open)", R"("bad\q")", R"("%h")", R"("a""b")"}) {
        EXPECT_FALSE(exec_words(unreadable)) << unreadable;
    }
}

// systemd-analyze comes with Debian's systemd package, which scripts/setup installs; it reads a
// unit without a running systemd.
std::string systemd_analyze() {
    auto tool = test::find_program("systemd-analyze");
    // Only root can install packages. The outcome of the installation is ignored because the
    // second search shows whether the tool is there; an empty result tells the caller to skip.
    if (tool.empty() && ::geteuid() == 0) {
        (void)test::run_child("/usr/bin/apt-get", {"install", "-y", "-qq", "--no-install-recommends", "systemd"},
                              {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}, {"DEBIAN_FRONTEND", "noninteractive"}});
        tool = test::find_program("systemd-analyze");
    }
    return tool;
}

TEST(UnitFile, SystemdAcceptsTheServiceUnit) {
    const auto analyze = systemd_analyze();
    if (analyze.empty()) GTEST_SKIP() << "no systemd-analyze: install Debian's systemd package (scripts/setup does)";
    test::TempFolder folder;
    const std::vector<std::string> words{"service", "--service", "wss://signal.example/x y", "--name", "100% $USER"};
    // systemd checks that the program is there: any program serves.
    auto unit = service_unit({.display_name = "Corvane Host", .command_line = command_line(test::find_program("true"), words)});
    ASSERT_TRUE(unit) << unit.error().chain_text();
    set_failure_actions(*unit, service_failure_actions());
    // systemd tells the kind of a unit by its suffix, so the file name must end in .service.
    const auto path = folder.path() / "CorvaneHost.service";
    // The unnamed stream closes at the end of this statement, so the text is on disk before the
    // checker reads it.
    std::ofstream(path) << unit->text();
    const auto verified = test::run_child(analyze, {"verify", path.string()}, {{"PATH", "/usr/bin:/bin"}});
    EXPECT_EQ(verified.exit_code, 0) << verified.output() << unit->text();
    // The checker can warn about a line and still exit with 0, so its error output must be empty
    // too.
    EXPECT_EQ(verified.err, "") << unit->text();
}

}  // namespace
}  // namespace corvane::platform
