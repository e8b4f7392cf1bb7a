// A change of the paired list the host cannot save, told to the person who asked: a real per-user
// host (run as an unprivileged user) whose state folder that user may no longer write keeps its
// paired device in paired.json. Its own tray's Remove leaves the device in the status window, with
// the host's reason above, the administrator's `tray --forget` shows the reason in a message box,
// a pairing approved in the tray's pairing pane is said there to hold only until the host ends,
// and two pairings of a host whose folder turned read-only are both listed, each with its note.
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <span>
#include <thread>

#include <gtest/gtest.h>

#include "draw/pane_painter.hpp"
#include "nobody_tray_desktop.hpp"
#include "support/child_process.hpp"
#include "support/eventually.hpp"
#include "support/host_pipes.hpp"
#include "support/read_only_mount.hpp"
#include "support/scoped_environment.hpp"
#include "support/text_files.hpp"
#include "tray_messages.hpp"
#include "tray_screen.hpp"

namespace corvane::tray {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Shot;
using testing::TrayScreen;

constexpr std::uint32_t kRemoveButtonFace = 0xFBFBFB;  // an enabled, idle button on the light scheme
constexpr std::uint32_t kApproveArmed = 0x0F6CBD;      // the armed Approve button
const std::string kOldPhone(64, 'a');
constexpr std::string_view kNotSaved = "ERROR corvane: could not save the paired devices: ";

// The button in the right half of the status window: a device's Remove (Disconnect, the other
// button on the right, is there only in a session).
std::optional<std::pair<int, int>> remove_button(const Shot& shot) {
    Shot right = shot;
    for (int row = 0; row < shot.height; ++row) {
        for (int column = 0; column < shot.width / 2; ++column) right.pixels[static_cast<std::size_t>(row) * shot.width + column] = 0;
    }
    return right.centre_of(kRemoveButtonFace);
}

// Whether the shot's top rows show the error line as the tray's drawing kit draws it: the rows of
// the status window above its first heading.
bool shows_error_line(const Shot& shot, const std::string& note) {
    const auto with = render_pane_picture({.error_note = note}, 1.0, false);
    const auto without = render_pane_picture({}, 1.0, false);
    if (!with || !without || with->width != shot.width) return false;
    // The line and the space after it, below the content's top edge of 16 pixels.
    const int rows = 16 + (with->height - without->height) - 6;
    if (rows > shot.height) return false;
    const auto drawn = shot.rgb();
    const auto bytes = static_cast<std::ptrdiff_t>(rows) * shot.width * 3;
    return std::equal(with->rgb.begin(), with->rgb.begin() + bytes, drawn.begin());
}

class TrayRemoveE2e : public testing::NobodyTrayDesktop {
protected:
    void SetUp() override {
        start_desktop(1024, 768);
        if (IsSkipped() || HasFatalFailure()) return;
        const auto state = temp_.path() / "state";
        std::ofstream(state / "paired.json")
            << R"([{"device_id": ")" << kOldPhone << R"(", "name": "Old phone", "paired_at": 1700000000}])";
        ASSERT_EQ(::chown((state / "paired.json").c_str(), kNobodyUser, kNobodyUser), 0);
    }

    // The host of that user, with or without its own tray, once it has read its paired device.
    std::unique_ptr<test::BackgroundChild> start_host(bool tray, const std::vector<std::string>& extra = {}) {
        std::vector<std::string> words{"--reuid=65534", "--regid=65534", "--clear-groups", program().string(), "run", "--state",
                                       state().string(), "--service", service_.url(), "--name", "Remove host",
                                       "--allow-loopback", "--log-file", log_file().string(), "--exit-after", "120"};
        if (tray) words.emplace_back("--tray");
        words.insert(words.end(), extra.begin(), extra.end());
        auto host = std::make_unique<test::BackgroundChild>("/usr/bin/setpriv", words, environment("local"));
        EXPECT_FALSE(next_line_starting(*host, "source: ").empty());
        return host;
    }

    fs::path state() const { return temp_.path() / "state"; }
    fs::path log_file() const { return state() / "run.log"; }

    // The state folder as its user may read but no longer write.
    void lock_state_folder() { ASSERT_EQ(::chmod(state().c_str(), 0555), 0); }

    // The icon docked in trayer, once it says that its host is connected to the service.
    static std::optional<unsigned long> connected_icon(TrayScreen& screen) {
        const auto icon = screen.wait_for_docked_icon();
        EXPECT_TRUE(icon) << "no icon docked in trayer";
        if (!icon) return std::nullopt;
        const bool connected = test::eventually([&] { return screen.name(*icon) == "Corvane Host: connected to the service"; }, 30s);
        EXPECT_TRUE(connected) << screen.name(*icon);
        if (!connected) return std::nullopt;
        return icon;
    }

    // The device's Remove clicked in the status window of the tray on the screen, once its host
    // is connected and the state folder closed to it: what the window then says, or an empty text.
    std::string remove_unsaved(TrayScreen& screen) {
        const auto icon = connected_icon(screen);
        if (!icon) return {};
        lock_state_folder();
        screen.click_window(*icon);
        const auto status = testing::settled_shot(screen, "Corvane Host", [](const Shot& s) { return remove_button(s).has_value(); });
        EXPECT_TRUE(status) << "no status window with the device's Remove";
        if (!status) return {};
        const auto [rx, ry] = *remove_button(*status);
        screen.click(rx, ry);
        const auto reason = reason_not_saved();
        // Off the button, so that it shows as any button of the list does; only once the click has
        // been taken, since the window manager holds a click on a window until it has raised it.
        screen.move(status->x + status->width / 2, status->y + 30);
        EXPECT_FALSE(reason.empty()) << "the host saved the list in a folder it may not write; its log:\n"
                                     << test::read_text(log_file());
        if (reason.empty()) return {};
        const auto note = "could not save the paired devices: " + reason;
        const auto told = testing::settled_shot(screen, "Corvane Host", [&](const Shot& s) { return shows_error_line(s, note); });
        EXPECT_TRUE(told) << "the status window does not say " << note;
        return note;
    }

    // Why the host could not save the list, as its log says it.
    std::string reason_not_saved() const {
        std::string reason;
        test::eventually([&] {
            const auto log = test::read_text(log_file());
            const auto at = log.find(kNotSaved);
            if (at == std::string::npos) return false;
            const auto from = at + kNotSaved.size();
            reason = log.substr(from, log.find('\n', from) - from);
            return true;
        }, 30s);
        return reason;
    }
};

TEST_F(TrayRemoveE2e, RemoveThatCannotBeSavedKeepsTheDeviceListedAndShowsWhy) {
    const auto host = start_host(true);
    const auto before = test::read_text(state() / "paired.json");
    TrayScreen screen(display());
    ASSERT_TRUE(screen.ok());
    const auto note = remove_unsaved(screen);
    ASSERT_FALSE(note.empty());
    EXPECT_TRUE(testing::settled_shot(screen, "Corvane Host", [&](const Shot& s) { return shows_error_line(s, note) && remove_button(s); }))
        << "the device left the list";
    // Still there some answers later: each poll brings the host's list as it stands.
    std::this_thread::sleep_for(3s);
    const auto later = testing::settled_shot(screen, "Corvane Host", [](const Shot&) { return true; });
    ASSERT_TRUE(later);
    EXPECT_TRUE(remove_button(*later)) << "the device left the list";
    EXPECT_EQ(test::read_text(state() / "paired.json"), before);
}

// A tray that outlives its host (one started by hand, or the service's) keeps nothing of what
// that host could not do: once the host is started again in a folder it may write, the status
// window shows the device without the line of the host before.
TEST_F(TrayRemoveE2e, TheLineOfAHostThatCouldNotSaveGoesWhenTheHostStartsAgain) {
    auto host = start_host(false);
    const auto pipe = test::user_pipe_name(temp_.path() / "local");
    ASSERT_FALSE(pipe.empty());
    test::BackgroundChild tray("/usr/bin/setpriv",
                               {"--reuid=65534", "--regid=65534", "--clear-groups", program().string(), "tray", "--pipe", pipe},
                               environment("local"));
    TrayScreen screen(display());
    ASSERT_TRUE(screen.ok());
    const auto note = remove_unsaved(screen);
    ASSERT_FALSE(note.empty());

    host->signal(SIGTERM);
    ASSERT_EQ(host->wait_for_exit(), 0);
    ASSERT_EQ(::chmod(state().c_str(), 0755), 0);
    host = start_host(false);
    EXPECT_TRUE(testing::settled_shot(screen, "Corvane Host",
                                      [&](const Shot& s) { return remove_button(s) && !shows_error_line(s, note); }))
        << "the line of the host before stays";
}

// A pairing the host cannot save holds only until the host ends: the pairing pane whose Approve
// let the device in says so, and why, above its note that the device is paired, and the host's
// console says it after "Paired with …".
TEST_F(TrayRemoveE2e, APairingThatCannotBeSavedIsToldInThePairingPaneThatApprovedIt) {
    const auto host = start_host(true, {"--pair"});
    const auto link = next_line_starting(*host, "corvane://pair?v=1&host=");
    ASSERT_FALSE(link.empty());
    TrayScreen screen(display());
    ASSERT_TRUE(screen.ok());
    const auto icon = connected_icon(screen);
    ASSERT_TRUE(icon);
    const auto before = test::read_text(state() / "paired.json");
    lock_state_folder();

    test::BackgroundChild client(fs::path(CORVANE_BINARY_DIR) / "corvane-link-peer",
                                 {"client", "--state", (temp_.path() / "client").string(), "--link", link, "--name",
                                  "New phone", "--loopback", "--hold"},
                                 environment("client-local"));
    ASSERT_FALSE(next_line_starting(*host, "New phone wants to pair.").empty());
    const auto armed = testing::settled_shot(screen, "Corvane Host: pairing",
                                             [](const Shot& s) { return s.centre_of(kApproveArmed).has_value(); });
    ASSERT_TRUE(armed) << "Approve never armed";
    const auto [ax, ay] = *armed->centre_of(kApproveArmed);
    screen.click(ax, ay);
    EXPECT_FALSE(next_line_starting(client, "connected to ").empty());

    const auto reason = reason_not_saved();
    ASSERT_FALSE(reason.empty()) << "the host saved the list in a folder it may not write";
    const auto problem = "New phone stays paired only until this host ends: could not save the paired devices: " + reason;
    EXPECT_EQ(next_line_starting(*host, "New phone stays paired"), problem + ".");
    host::Snapshot managed;
    managed.may_manage = true;
    const auto told = render_pane_picture(
        {.snapshot = &managed, .error_note = problem, .paired_note = "Paired with New phone.", .pairing = true}, 1.0, false);
    ASSERT_TRUE(told);
    EXPECT_TRUE(testing::settled_shot(screen, "Corvane Host: pairing", [&](const Shot& s) { return s.rgb() == told->rgb; }))
        << "the pairing pane does not say " << problem;
    EXPECT_EQ(test::read_text(state() / "paired.json"), before);
}

// Whether the shot holds the rows of the picture from `top` to `bottom` whole, at any height.
bool shows_rows(const Shot& shot, const PanePicture& picture, int top, int bottom) {
    if (picture.width != shot.width || top < 0 || bottom > picture.height || top >= bottom) return false;
    const auto drawn = shot.rgb();
    const auto row_bytes = static_cast<std::size_t>(picture.width) * 3;
    const auto strip = picture.rgb.begin() + static_cast<std::ptrdiff_t>(top * row_bytes);
    const auto strip_bytes = static_cast<std::ptrdiff_t>((bottom - top) * row_bytes);
    for (int at = 0; at + (bottom - top) <= shot.height; ++at) {
        if (std::equal(strip, strip + strip_bytes, drawn.begin() + static_cast<std::ptrdiff_t>(at * row_bytes))) return true;
    }
    return false;
}

// A host whose state folder turns read-only after its start (a read-only mount over it, as a disk
// that came back read-only), two devices paired one after the other: the tray's status window
// lists both after the device kept before, each with the host's note under its row, as the
// tray's drawing kit draws them.
TEST_F(TrayRemoveE2e, TwoPairingsThatCannotBeSavedAreBothListedEachWithItsNote) {
    // The list's dates as the tray, whose environment names no locale or zone, writes them.
    test::ScopedEnvironment dates;
    for (const char* variable : {"LC_ALL", "LC_TIME", "LANG", "LOCPATH", "TZ"}) dates.unset(variable);
    const auto host = start_host(true, {"--auto-approve-pairing", "--pair"});
    const auto first_link = next_line_starting(*host, "corvane://pair?v=1&host=");
    ASSERT_FALSE(first_link.empty());
    const test::ReadOnlyMount read_only(state());
    if (!read_only.ok()) GTEST_SKIP() << read_only.why();
    TrayScreen screen(display());
    ASSERT_TRUE(screen.ok());
    const auto icon = connected_icon(screen);
    ASSERT_TRUE(icon);
    const auto client = [&](const std::string& link, const std::string& name, const std::string& folder) {
        return std::make_unique<test::BackgroundChild>(fs::path(CORVANE_BINARY_DIR) / "corvane-link-peer",
                                                       std::vector<std::string>{"client", "--state", (temp_.path() / folder).string(),
                                                                                "--link", link, "--name", name, "--loopback", "--hold"},
                                                       environment(folder + "-local"));
    };
    const auto pipe = test::user_pipe_name(temp_.path() / "local");
    ASSERT_FALSE(pipe.empty());
    const auto ask = [&](const std::string& request) {
        test::BackgroundChild peer(fs::path(CORVANE_BINARY_DIR) / "tests" / "pipe_peer" / "pipe_peer",
                                   {"--user", "65534", "--groups", "65534", "send", pipe, request}, environment("local"));
        return peer.read_line(30s);
    };
    auto first = client(first_link, "First phone", "first");
    ASSERT_FALSE(next_line_starting(*first, "connected to ").empty());
    ASSERT_TRUE(ask(R"({"t":"begin_pairing"})").starts_with("reply "));
    const auto opened = ask(R"({"t":"state"})");
    const auto at = opened.find("corvane://pair?");
    ASSERT_NE(at, std::string::npos) << opened;
    auto second = client(opened.substr(at, opened.find('"', at) - at), "Second tablet", "second");
    ASSERT_FALSE(next_line_starting(*second, "connected to ").empty());

    // The host's list, as its pipe gives it.
    const auto answer = ask(R"({"t":"state"})");
    ASSERT_TRUE(answer.starts_with("reply ")) << answer;
    auto reply = host::parse_reply(answer.substr(6));
    ASSERT_TRUE(reply) << answer;
    auto& snapshot = reply->state;
    ASSERT_EQ(snapshot.paired.size(), 3u) << answer;
    EXPECT_EQ(snapshot.paired[0].name, "Old phone");
    EXPECT_FALSE(snapshot.paired[0].not_saved) << "a device the file keeps is marked";
    for (const auto& device : std::span(snapshot.paired).subspan(1)) {
        ASSERT_TRUE(device.not_saved) << device.name;
        EXPECT_TRUE(device.not_saved->starts_with(device.name + " stays paired only until this host ends: could not save the paired "
                                                               "devices: "))
            << *device.not_saved;
    }

    // The window's rows from the first device's Remove to the list's end, as the drawing kit draws
    // them for that list (what lies above and the log below change as the host runs).
    snapshot.log.clear();
    const auto expected = render_pane_picture({.snapshot = &snapshot}, 1.0, false);
    ASSERT_TRUE(expected);
    auto unmarked = snapshot;
    for (auto& device : unmarked.paired) device.not_saved.reset();
    const auto without_notes = render_pane_picture({.snapshot = &unmarked}, 1.0, false);
    ASSERT_TRUE(without_notes);
    EXPECT_GT(expected->height, without_notes->height) << "the notes take no room in the list";
    const auto remove = std::ranges::find_if(
        expected->zones, [](const HitZone& zone) { return std::holds_alternative<action::Remove>(zone.action); });
    ASSERT_NE(remove, expected->zones.end());
    constexpr int kPaneBottomPixels = 14;
    screen.click_window(*icon);
    const auto listed = testing::settled_shot(screen, "Corvane Host", [&](const Shot& s) {
        return shows_rows(s, *expected, remove->rect.top, expected->height - kPaneBottomPixels);
    });
    EXPECT_TRUE(listed) << "the status window does not list both devices with their notes";
    EXPECT_FALSE(fs::exists(state() / "paired.json.tmp"));
}

TEST_F(TrayRemoveE2e, TheAdministratorsForgetThatCannotBeSavedIsToldInAMessageBox) {
    const auto host = start_host(false);
    const auto pipe = test::user_pipe_name(temp_.path() / "local");
    ASSERT_FALSE(pipe.empty());
    const auto before = test::read_text(state() / "paired.json");
    lock_state_folder();

    test::BackgroundChild forget("/usr/bin/setpriv",
                                 {"--reuid=65534", "--regid=65534", "--clear-groups", program().string(), "tray", "--pipe", pipe,
                                  "--forget", kOldPhone},
                                 environment("local"));
    const auto reason = reason_not_saved();
    ASSERT_FALSE(reason.empty()) << "the host saved the list in a folder it may not write";
    const auto expected = render_message_picture("The device was not removed: could not save the paired devices: " + reason + ".", 1.0, false);
    ASSERT_TRUE(expected);
    TrayScreen screen(display());
    ASSERT_TRUE(screen.ok());
    const auto sized = [&](const Shot& s) { return s.width == expected->width && s.height == expected->height; };
    const auto box = testing::settled_shot(screen, "Corvane Host", [&](const Shot& s) { return sized(s) && s.rgb() == expected->rgb; });
    ASSERT_TRUE(box) << (testing::settled_shot(screen, "Corvane Host", sized) ? "the box does not show the reason" : "no message box");
    EXPECT_EQ(test::read_text(state() / "paired.json"), before);

    // Its OK ends the one-shot tray.
    ASSERT_EQ(expected->zones.size(), 1u);
    const auto& ok = expected->zones[0].rect;
    const auto window = screen.shown_window("Corvane Host");
    ASSERT_TRUE(window);
    const auto place = screen.client_rect(*window);
    ASSERT_TRUE(place);
    screen.click(place->left + (ok.left + ok.right) / 2, place->top + (ok.top + ok.bottom) / 2);
    EXPECT_EQ(forget.wait_for_exit(30s), 0);
}

}  // namespace
}  // namespace corvane::tray
