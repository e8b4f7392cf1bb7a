// mic-setup against a sound server of the test's own and an HTTPS server that serves a stand-in
// for VB-Audio's package: a tar archive whose setup program adds the "CABLE Input" sink.
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "sound/cable_setup.hpp"
#include "support/child_process.hpp"
#include "support/https_server.hpp"
#include "support/pulse.hpp"
#include "support/scoped_environment.hpp"
#include "support/text_files.hpp"

namespace corvane::host {
namespace {

using test::read_text;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Drives mic_setup, and download_vb_cable beneath it, from end to end against local servers. The
// fixture packs a shell script as the vendor's setup program, serves it over HTTPS and steers the
// code under test through environment variables to folders inside a temporary one. Each run gets
// its answer from a string and writes into a buffer, so a test can compare the whole text, the
// error and the files left behind. A package has to be served before it is run, because its
// address, digest and trusted certificate come out of that step.
constexpr const char* kPackagePath = "/Download_CABLE/VBCABLE_Driver_Pack46.zip";
// The refusals end with this page, so the expected messages below are built from it.
constexpr const char* kCablePage = "https://vb-audio.com/Cable/";

// Gives lowercase hex with two digits for each byte, 64 characters in all. The zero padding
// matters: byte 0x0a has to become "0a", or the digest would be shorter and match nothing.
std::string sha256_of(const std::string& bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    std::string hex;
    for (const auto byte : digest) hex += fmt::format("{:02x}", byte);
    return hex;
}

// Passed to the code under test as its way to find tools. It gives a full path, so "tar" becomes
// /usr/bin/tar whatever PATH says.
platform::ProcessCommand usr_bin_tool(std::string_view tool) { return {.program = fs::path("/usr/bin") / tool, .args = {}}; }

// What the stand-in setup does once it has noted its words and its folder.
enum class SetupDoes { AddsTheCable, AddsTheCableAndTakesTheDefault, Fails, CannotStart };

// Fixture that adds the package, its server and a private system root to the sound server of
// PulseTest. Tests take away parts of that root to play a user without administrator rights.
class MicSetup : public test::PulseTest {
protected:
    void SetUp() override {
        PulseTest::SetUp();
        // A skip in the base class only returns from its own SetUp, so without this check the rest
        // would still run for a test that is not going to.
        if (IsSkipped()) return;
        fs::create_directories(root() / "etc/systemd/system");  // may create services: an administrator
        fs::create_directories(root() / "run/systemd/system");  // where systemd runs
        fs::create_directories(temp_.path() / "tmp");
        environment_.set("CORVANE_SYSTEM_ROOT", root().string());
        environment_.set("TMPDIR", (temp_.path() / "tmp").string());
        // The setup script inherits this variable and writes to the path in it, so the path itself
        // need not be written into the script.
        environment_.set("CORVANE_TEST_SETUP_REPORT", report().string());
    }

    fs::path root() const { return temp_.path() / "root"; }
    // Written by nothing but the setup script, so a missing report proves that the script never
    // ran.
    fs::path report() const { return temp_.path() / "setup-report"; }
    // SetUp does not create this folder: the code under test has to make it and, after an
    // installation, take it away again.
    fs::path download_folder() const { return temp_.path() / "program/vb-cable-setup"; }

    // A package whose setup program does what is asked, as a tar archive.
    std::string package(SetupDoes does) {
        // Starts from an empty folder, so a file from an earlier package cannot end up in this
        // archive.
        const fs::path folder = temp_.path() / "package";
        fs::remove_all(folder);
        fs::create_directories(folder);
        // printf repeats its format for each argument, which puts the working folder on the first
        // line and each word on a line of its own. It comes before the steps that differ, so a
        // setup that fails has still left its report.
        std::string script = "#!/bin/sh\nprintf '%s\\n' \"$PWD\" \"$@\" > \"$CORVANE_TEST_SETUP_REPORT\"\n";
        // Two layers of quoting keep the space in the name: after C++ and the shell, pactl
        // receives sink_properties='device.description="CABLE Input"'. Its output, the number of
        // the new module, is thrown away.
        const std::string add_cable =
            "/usr/bin/pactl load-module module-null-sink sink_name=CABLE_Input "
            "\"sink_properties='device.description=\\\"CABLE Input\\\"'\" rate=48000 > /dev/null\n";
        if (does == SetupDoes::AddsTheCable || does == SetupDoes::AddsTheCableAndTakesTheDefault) script += add_cable;
        if (does == SetupDoes::AddsTheCableAndTakesTheDefault) script += "/usr/bin/pactl set-default-sink CABLE_Input\n";
        // Leaves no cable behind and ends with a status that the test can find again in the
        // message.
        if (does == SetupDoes::Fails) script += "exit 3\n";
        // The stream is a temporary, closed at the end of the statement, so the script is complete
        // on disk before its mode is set and tar reads it.
        std::ofstream(folder / "VBCABLE_Setup_x64.exe") << script;
        std::ofstream(folder / "readme.txt") << "the licence\n";
        ::chmod((folder / "VBCABLE_Setup_x64.exe").c_str(), does == SetupDoes::CannotStart ? 0644 : 0755);
        // Beside the packed folder and not in it, so that tar does not meet its own output.
        const auto archive = temp_.path() / "package.tar";
        const auto tar = test::run_child("/usr/bin/tar", {"-cf", archive.string(), "-C", folder.string(), "."},
                                         {{"PATH", "/usr/bin:/bin"}});
        // EXPECT and not ASSERT, because ASSERT returns without a value and this method has to
        // return a string.
        EXPECT_EQ(tar.exit_code, 0) << tar.err;
        return read_text(archive);
    }

    // Serves the package and trusts the server's certificate for curl.
    CablePackage serve(const std::string& bytes, std::string digest = "") {
        // One path is served, so a request for another path on this server is a download that
        // fails.
        server_ = std::make_unique<test::HttpsFileServer>(std::map<std::string, std::string>{{kPackagePath, bytes}},
                                                          temp_.path());
        environment_.set("CURL_CA_BUNDLE", server_->certificate_file().string());
        // With no digest given, the package carries the true one of its bytes. A test passes
        // another digest to play a package that has changed.
        return {server_->address(kPackagePath), digest.empty() ? sha256_of(bytes) : digest};
    }

    // Calls mic_setup once with the given words and answer. The default answer is an empty input,
    // so a question asked by mistake meets the end of input and does not wait for a person.
    Status run(std::vector<std::string> words, const CablePackage& package, std::string answer = "",
               CableSetupTimes times = {}) {
        std::istringstream in(answer);
        // Emptied first, so out() holds the text of the latest run alone, which the tests with
        // several runs rely on.
        out_.str("");
        return mic_setup(words, usr_bin_tool, download_folder(), SetupConsole{in, out_}, package, times);
    }

    std::string out() const { return out_.str(); }

    // The text that has to stand before the question or the download. It is compared letter by
    // letter, so a change to the wording in the program has to be made here too.
    static std::string notice() {
        return "VB-CABLE is a virtual audio cable by VB-Audio Software: https://vb-audio.com\n"
               "VB-CABLE is a donationware, all participations are welcome.\n"
               "\n"
               "Corvane uses it as the microphone: a phone's microphone is played into \"CABLE Input\", and\n"
               "programs on this PC choose \"CABLE Output\" as their microphone. It is VB-Audio's program, not\n"
               "part of Corvane. Installing it means accepting VB-Audio's licence agreement (readme.txt in\n"
               "their package, and https://vb-audio.com/Services/licensing.htm). In a company or other\n"
               "organization, a licence has to be bought from VB-Audio.\n"
               "\n";
    }

    // Members are destroyed from the last to the first: the server goes before the folder that it
    // was given, and the environment is put back while that folder still exists.
    test::TempFolder temp_;
    test::ScopedEnvironment environment_;
    std::unique_ptr<test::HttpsFileServer> server_;
    std::ostringstream out_;
};

TEST_F(MicSetup, CheckSaysThePackageIsTheOneExpectedAndLeavesNothing) {
    fs::remove_all(root() / "etc");  // no administrator needed
    // The local variable hides the method of the same name even in its own initializer, hence
    // this->.
    const auto package = serve(this->package(SetupDoes::AddsTheCable));
    const auto checked = run({"--check"}, package);
    ASSERT_TRUE(checked) << checked.error().chain_text();
    // The whole output is compared, which also shows that a check prints no licence notice.
    EXPECT_EQ(out(), "Downloading " + package.address +
                         "\nVB-Audio's package is the one expected, with VBCABLE_Setup_x64.exe in it. Nothing was "
                         "installed.\n");
    // TMPDIR points here, so an empty folder means that the check removed its download.
    EXPECT_TRUE(fs::is_empty(temp_.path() / "tmp"));
    EXPECT_FALSE(fs::exists(report())) << "nothing was run";
    EXPECT_FALSE(fs::exists(download_folder()));
}

TEST_F(MicSetup, CheckRefusesAPackageWithAnotherDigest) {
    const auto bytes = package(SetupDoes::AddsTheCable);
    const auto package = serve(bytes, sha256_of("another package"));
    const auto checked = run({"--check"}, package);
    ASSERT_FALSE(checked);
    // The message names the digest of the bytes that arrived, not the one that was expected.
    EXPECT_EQ(checked.error().message(), "what came from VB-Audio is not the package this was written for (SHA-256 " +
                                             sha256_of(bytes) + "), so it is not run.\nTo install VB-CABLE yourself: " +
                                             kCablePage);
    EXPECT_TRUE(fs::is_empty(temp_.path() / "tmp"));
}

TEST_F(MicSetup, APackageWithAnotherDigestIsNeverUnpacked) {
    const auto package = serve(this->package(SetupDoes::AddsTheCable), sha256_of("another package"));
    std::ostringstream out;
    // Called directly, without mic_setup around it, so the download folder can still be looked at
    // after the refusal.
    const auto downloaded = download_vb_cable(usr_bin_tool, download_folder(), package, out);
    ASSERT_FALSE(downloaded);
    std::vector<std::string> files;
    for (const auto& entry : fs::directory_iterator(download_folder())) files.push_back(entry.path().filename());
    // The archive alone: had it been unpacked, the setup program and readme.txt would be listed
    // too.
    EXPECT_EQ(files, std::vector<std::string>{"VBCABLE_Driver_Pack.zip"});
}

TEST_F(MicSetup, ADownloadThatFailsOrIsNotTrustedSaysSo) {
    const auto package = serve(this->package(SetupDoes::AddsTheCable));
    const std::string failed = std::string("the download failed. To install it yourself: ") + kCablePage;
    auto missing = package;
    // Same server and same trusted certificate, so only the missing file can make this download
    // fail.
    missing.address = server_->address("/Download_CABLE/nothing.zip");
    const auto not_found = run({"--check"}, missing);
    ASSERT_FALSE(not_found);
    EXPECT_EQ(not_found.error().message(), failed);
    // Without the test's certificate among the trusted ones, the server is not believed.
    environment_.unset("CURL_CA_BUNDLE");
    // curl reads this variable as well. Naming a file that does not exist keeps it from falling
    // back to another set of certificates.
    environment_.set("SSL_CERT_FILE", (temp_.path() / "no-such-bundle.pem").string());
    const auto untrusted = run({"--check"}, package);
    ASSERT_FALSE(untrusted);
    EXPECT_EQ(untrusted.error().message(), failed);
}

TEST_F(MicSetup, InstallsWithTheVendorsSetupAndSaysTheDefaultDeviceChanged) {
    // The setup script adds this sink, not the test, and it is named before the run so that an
    // early return from an ASSERT does not leave it behind.
    remove_at_end("CABLE_Input");
    const auto package = serve(this->package(SetupDoes::AddsTheCableAndTakesTheDefault));
    const auto installed = run({"--yes"}, package);
    ASSERT_TRUE(installed) << installed.error().chain_text();
    EXPECT_EQ(out(), notice() + "Downloading " + package.address +
                         "\n"
                         "Running VB-Audio's setup. If Windows asks whether to install this device software, that is "
                         "VB-CABLE: choose Install.\n"
                         "VB-CABLE is installed: CABLE Input\n"
                         "A phone's microphone is played into it. In other programs, choose \"CABLE Output\" as the "
                         "microphone.\n"
                         "VB-Audio says to restart Windows to finish the installation.\n"
                         "\n"
                         "NOTE: Windows now plays sound through \"CABLE Input\" where it was \"Speakers\".\n"
                         "Set it back in Settings > System > Sound (choose where to play sound), or this PC is silent\n"
                         "and a phone's microphone is refused.\n");
    // The setup ran inside the download folder and was given exactly the words -i and -h.
    EXPECT_EQ(read_text(report()), download_folder().string() + "\n-i\n-h\n");
    EXPECT_FALSE(fs::exists(download_folder()));
}

TEST_F(MicSetup, ASetupThatRunsWithoutACableAsksForARestart) {
    const auto package = serve(this->package(SetupDoes::Fails));
    CableSetupTimes times;
    // Shortened because this cable never appears and the wait runs to its end: 100 ms with a look
    // every 20 ms is about five looks.
    times.wait_for_cable = 100ms;
    times.look_every = 20ms;
    const auto ran = run({"--yes"}, package, "", times);
    // A failing exit code is not an error of the command: the run succeeds and its text asks for a
    // restart.
    ASSERT_TRUE(ran) << ran.error().chain_text();
    EXPECT_TRUE(out().ends_with("VB-CABLE's setup has run (exit code: 3), but its device is not there yet: restart "
                                "Windows, then run this again to check.\n"))
        << out();
}

TEST_F(MicSetup, ASetupThatWillNotStartIsAnError) {
    // The script is packed with mode 0644, without the right to execute, so starting it fails
    // before it can do anything.
    const auto package = serve(this->package(SetupDoes::CannotStart));
    const auto ran = run({"--yes"}, package);
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().message(), "VB-CABLE's setup would not start");
    EXPECT_FALSE(fs::exists(download_folder()));
}

TEST_F(MicSetup, OnlyYesAnswersInstall) {
    // The package cannot be had, so an answer that installs ends in the download's failure.
    CablePackage unreachable{"https://127.0.0.1:1/none.zip", std::string(64, '0')};
    // Spaces around the answer, a capital Y and a missing line end are all accepted.
    for (const char* answer : {"y\n", " Y \n", "yes"}) {
        const auto ran = run({}, unreachable, answer);
        ASSERT_FALSE(ran) << answer;
        EXPECT_EQ(ran.error().message(), std::string("the download failed. To install it yourself: ") + kCablePage);
        EXPECT_TRUE(out().ends_with("[y/N] Downloading https://127.0.0.1:1/none.zip\n")) << out();
    }
    // Saying no is a success and not an error. Yes and YES with capitals count as no here, and so
    // do an empty line and the end of input.
    for (const char* answer : {"Yes\n", "YES\n", "no\n", "\n", ""}) {
        const auto ran = run({}, unreachable, answer);
        ASSERT_TRUE(ran) << answer;
        EXPECT_EQ(out(), notice() + "Download VB-CABLE from VB-Audio (1.3 MB) and install it? [y/N] Not installed. To do "
                                    "it yourself: https://vb-audio.com/Cable/\n")
            << answer;
    }
}

TEST_F(MicSetup, InstallingNeedsAnAdministratorEvenWithYes) {
    fs::remove_all(root() / "etc");
    const auto ran = run({"--yes"}, CablePackage{"https://127.0.0.1:1/none.zip", std::string(64, '0')});
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().message(), "installing a device needs an administrator console");
    EXPECT_EQ(ran.error().causes().front(), "could not reach the system's service manager");
    // The notice and nothing after it: the rights are checked before the download starts.
    EXPECT_EQ(out(), notice());
}

TEST_F(MicSetup, ACableAlreadyThereIsReportedWithoutDownloadOrAdministrator) {
    fs::remove_all(root() / "etc");
    // Nothing can be fetched from this address, so a run that tried to download would fail and be
    // noticed.
    const CablePackage unreachable{"https://127.0.0.1:1/none.zip", std::string(64, '0')};
    add_sink("CABLE_Input", "CABLE Input (VB-Audio Virtual Cable)");
    const auto one = run({}, unreachable);
    ASSERT_TRUE(one) << one.error().chain_text();
    // The microphone's name is the sink's with Input turned into Output, and what stands in
    // brackets is kept.
    EXPECT_EQ(out(), "There is a virtual audio cable on this PC already: CABLE Input (VB-Audio Virtual Cable)\n"
                     "A phone's microphone is played into it. In other programs, choose \"CABLE Output (VB-Audio "
                     "Virtual Cable)\" as the microphone.\n");
    // Otherwise the next run would find three cables instead of the two it expects.
    remove_sink("CABLE_Input");

    add_sink("CableA", "Cable A Input");
    add_sink("CableB", "Cable B Input");
    const auto several = run({"--yes"}, unreachable);
    ASSERT_TRUE(several) << several.error().chain_text();
    EXPECT_EQ(out(), "There are several virtual audio cables on this PC:\n"
                     "  Cable A Input\n"
                     "  Cable B Input\n"
                     "Say which one a phone's microphone is played into: start or install the host with\n"
                     "  --mic-device NAME   (enough of the name to mean one of them)\n");
}

// This system's own package: Linux cannot run VB-Audio's Windows setup, so nothing is
// downloaded, checked or run; the error says how a cable is made here. A cable that is there
// already is still found.
TEST_F(MicSetup, OnLinuxTheVendorsSetupIsLeftOutWithItsReason) {
    const CablePackage here = vb_cable_package();
    ASSERT_FALSE(here.not_here.empty());
    for (const auto& words : {std::vector<std::string>{"--check"}, std::vector<std::string>{"--yes"}}) {
        const auto refused = run(words, here);
        ASSERT_FALSE(refused);
        EXPECT_TRUE(refused.error().message().starts_with("VB-CABLE is a Windows driver, so this PC cannot install it."))
            << refused.error().message();
        EXPECT_NE(refused.error().message().find("module-null-sink"), std::string::npos);
        EXPECT_FALSE(fs::exists(download_folder()));
    }
    // The same package that was refused above now gives a success, so the search for a cable comes
    // before the refusal.
    add_sink("CABLE_Input", "CABLE Input");
    ASSERT_TRUE(run({}, here));
    EXPECT_TRUE(out().starts_with("There is a virtual audio cable on this PC already: CABLE Input\n")) << out();
    remove_sink("CABLE_Input");
}

TEST(MicSetupText, ExitStatus) {
    EXPECT_EQ(exit_status_text(0), "exit code: 0");
    EXPECT_EQ(exit_status_text(3), "exit code: 3");
    // Negative codes are shown as unsigned 32-bit hex: 4294967296 - 1073741819 = 3221225477, which
    // is 0xc0000005.
    EXPECT_EQ(exit_status_text(-1073741819), "exit code: 0xc0000005");
    EXPECT_EQ(exit_status_text(-1), "exit code: 0xffffffff");
}

using MicSetupSoundDevicesCommand = test::PulseTest;

TEST_F(MicSetupSoundDevicesCommand, ListsThePlaybackDevices) {
    add_sink("CABLE_Input", "CABLE Input");
    test::TempFolder home;
    auto environment = pulse_->client_environment();
    // An empty home folder keeps the settings of whoever runs the tests out of the result.
    environment["HOME"] = home.path().string();
    const auto result = test::run_child(test::corvane_program(), {"sound-devices"}, environment);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, "Playback devices (for --mic-device, any part of a name will do):\n  Speakers\n  CABLE Input\n");
}

}  // namespace
}  // namespace corvane::host
