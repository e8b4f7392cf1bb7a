// The window's state as new_app builds it: the paired hosts and their notice, the remembered
// corner, and the connection the command line asks for.
#include <gtest/gtest.h>

#include <filesystem>

#include "client_window/window_fixture.hpp"
#include "corvane/link/pairing_link.hpp"
#include "support/log_capture.hpp"
#include "window/event_pump.hpp"
#include "window/new_app.hpp"

namespace corvane::client::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;


class NewApp : public WindowTest {};

// The file is well-formed JSON, but host_id is the number 5 where the list holds ids as text, so
// it is turned down for what it says and not for its syntax.
TEST_F(NewApp, ADamagedListIsSetAsideAndTheHostListSaysSo) {
    write_file(folder_.path() / "hosts.json", "[{\"host_id\": 5}]");
    // An older set-aside copy already has the name, so setting the new one aside has to replace
    // it: the text read back below is the new file's, not "an older one".
    write_file(folder_.path() / "hosts.json.unreadable", "an older one");
    open();
    ASSERT_TRUE(host_list());
    EXPECT_EQ(host_list()->notice,
              "The list of paired hosts could not be read. It is kept as hosts.json.unreadable. Pair the hosts again.");
    EXPECT_TRUE(app().hosts.empty());
    EXPECT_EQ(read_file(folder_.path() / "hosts.json.unreadable"), "[{\"host_id\": 5}]");
    EXPECT_FALSE(fs::exists(folder_.path() / "hosts.json"));
}

// A list that is there but cannot be read stays as it is for the whole run: a host paired in the
// meantime is not saved over it.
TEST_F(NewApp, AListThatCannotBeReadIsNeverSavedOver) {
    // A folder in the file's place is there but cannot be read as a file. With "kept" inside it is
    // not empty either, and finding "kept" again at the end shows that the save left it alone.
    fs::create_directories(folder_.path() / "hosts.json" / "kept");
    open();
    ASSERT_TRUE(host_list());
    ASSERT_TRUE(host_list()->notice);
    // Only the start of the notice is compared; what stands in its brackets is not fixed here.
    EXPECT_TRUE(host_list()->notice->starts_with("The list of paired hosts could not be read (")) << *host_list()->notice;
    // The new host changes the list in memory, so there is something to save. The log is captured
    // only from here on, which lets the check below ask for the warning and nothing else.
    remember_host(app().hosts, kDenId, "Den", "https://signal.example");
    test::LogCapture log;
    save_host_list(app());
    EXPECT_TRUE(fs::is_directory(folder_.path() / "hosts.json" / "kept"));
    EXPECT_FALSE(fs::exists(folder_.path() / "hosts.json.tmp"));
    EXPECT_EQ(log.lines(), std::vector<std::string>{
                               "WARN the list of hosts is not saved: hosts.json is there but could not be read"});
}

TEST_F(NewApp, TheHostOptionConnectsToTheOneHostItNames) {
    save_hosts({saved_host(kDenId, "Den"), saved_host(kOfficeId, "Office")});
    // "office" finds "Office", so the match ignores case. Den stands first in the list, so a
    // window that just took the first host would fail here.
    open({"--host", "office", "--loopback", "--name", "Laptop"});
    ASSERT_TRUE(connecting());
    EXPECT_EQ(connecting()->text, "Connecting to Office");
    EXPECT_FALSE(connecting()->cancellable);
    EXPECT_EQ(app().current_host_id, kOfficeId);
    // The host list comes back once the attempt has ended. Looking at the attempts only after that
    // means the connection task has already asked for its one.
    ASSERT_TRUE(frames_until([&] { return host_list() != nullptr; }));
    const auto attempts = connections_.attempts();
    ASSERT_EQ(attempts.size(), 1u);
    EXPECT_EQ(attempts[0].host_id, kOfficeId);
    EXPECT_EQ(attempts[0].device_name, "Laptop");
    EXPECT_TRUE(attempts[0].loopback);
    EXPECT_FALSE(attempts[0].relay);
    EXPECT_EQ(host_list()->notice, "Could not connect: the host is offline");
}

TEST_F(NewApp, AHostOptionThatNamesNoneOrSeveralHostsConnectsToNone) {
    struct Case {
        std::string words;
        std::string notice;
    };
    const Case cases[] = {
        {"Twin", "No paired host, or more than one, is called \"Twin\"."},
        {"Nobody", "No paired host, or more than one, is called \"Nobody\"."},
        {"a \"b\"\\c\nd\x01", "No paired host, or more than one, is called \"a \\\"b\\\"\\\\c\\nd\\u{1}\"."},
    };
    for (const Case& c : cases) {
        save_hosts({saved_host(kDenId, "Twin"), saved_host(kOfficeId, "Twin")});
        open({"--host", c.words});
        ASSERT_TRUE(host_list());
        EXPECT_EQ(host_list()->notice, c.notice);
        EXPECT_EQ(app().current_host_id, std::nullopt);
    }
    // Checked once after the loop, so it covers the windows of all three cases.
    EXPECT_TRUE(connections_.attempts().empty());
}

TEST_F(NewApp, ConnectTakesTheFirstHostAndAnEmptyListOpensQuietly) {
    // No list has been saved yet, so there is no first host to take, and that is no error: the
    // notice stays unset.
    open({"--connect"});
    ASSERT_TRUE(host_list());
    EXPECT_EQ(host_list()->notice, std::nullopt);

    save_hosts({saved_host(kAtticId, "Attic"), saved_host(kDenId, "Den")});
    open({"--connect"});
    ASSERT_TRUE(connecting());
    EXPECT_EQ(connecting()->text, "Connecting to Attic");
}

// With a pairing link, only the pairing starts: the host option connects to nothing.
TEST_F(NewApp, APairingLinkWinsOverTheHostOption) {
    save_hosts({saved_host(kDenId, "Den")});
    const std::array<std::uint8_t, 16> secret{};
    const auto link = link::pairing_link_text(link::DeviceId(link::ByteArray<32>{1}), secret, "https://signal.example",
                                              "Attic");
    // Den is a saved host that the option would find by itself, so the missing attempt below is
    // the link's doing.
    open({"--link", link, "--host", "Den"});
    ASSERT_TRUE(connecting());
    EXPECT_EQ(connecting()->text, "Waiting for the host to approve this computer");
    ASSERT_TRUE(frames_until([&] { return host_list() != nullptr; }));
    EXPECT_EQ(connections_.pairings().size(), 1u);
    EXPECT_TRUE(connections_.attempts().empty());
}

TEST_F(NewApp, TheCornerIsReadFromOneObjectAndNothingElse) {
    struct Case {
        std::string file;
        std::optional<Corner> corner;
    };
    // The first file goes through JSON's escapes: its doubled backslashes are read as
    // \\.\DISPLAY2, and the newline at its end does no harm. The second holds two objects, each
    // good by itself, and gives no corner at all rather than the first one's.
    const Case cases[] = {
        {"{\"monitor\":\"\\\\\\\\.\\\\DISPLAY2\",\"right\":true,\"bottom\":false}\n",
         Corner{"\\\\.\\DISPLAY2", true, false}},
        {"{\"monitor\":\"a\",\"right\":true,\"bottom\":true} {\"monitor\":\"b\",\"right\":false,\"bottom\":false}",
         std::nullopt},
        {"not json", std::nullopt},
    };
    for (const Case& c : cases) {
        write_file(folder_.path() / "put-away.json", c.file);
        // The corner is read while the window is built, so each file needs a window of its own.
        open();
        EXPECT_EQ(app().corner, c.corner) << c.file;
    }
}

}  // namespace
}  // namespace corvane::client::testing
