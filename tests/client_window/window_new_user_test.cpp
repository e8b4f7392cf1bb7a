// The window tried as a new user would, on a desktop of its own (Xvfb with openbox), against a
// real `corvane run --pair` host (the per-user host, run as nobody) over corvane-signal on
// loopback: the link the host prints is pasted into the window's pairing field and "Pair" is
// clicked through XTest, the host's console approves, the host shows at the front of the list
// and in hosts.json, its picture reaches the window, and after the host's process is killed the
// window connects again by itself once the host is back.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "client_window/window_fixture.hpp"
#include "support/child_process.hpp"
#include "support/host_pipes.hpp"
#include "support/signal_service.hpp"
#include "support/test_pattern_picture.hpp"
#include "support/window_desktop.hpp"
#include "support/x_clipboard_peer.hpp"
#include "support/x_drawing.hpp"
#include "support/x_keyboard.hpp"

namespace corvane::client::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::BackgroundChild;
using test::Picture;
using Place = test::XDrawing::Place;

constexpr uid_t kHostUid = 65534;

fs::path built_program(std::string_view name) { return fs::path(CORVANE_BINARY_DIR) / name; }

std::string whole_file(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

bool holds_within(std::chrono::seconds limit, const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

// The toolkit's default colours of a text field and a button, each blended over the panel's fill
// rgb(27, 27, 27) at its alpha.
constexpr std::array<int, 3> kFieldColour{35, 52, 78};
constexpr std::array<int, 3> kButtonColour{43, 76, 116};

bool near_colour(const Picture& picture, int x, int y, std::array<int, 3> colour) {
    const auto at = (static_cast<std::size_t>(y) * picture.width + static_cast<std::size_t>(x)) * 4;
    for (int c = 0; c < 3; ++c) {
        if (std::abs(picture.rgba[at + c] - colour[c]) > 3) return false;
    }
    return true;
}

// The bands of rows that hold the colour, top to bottom, each as wide as its pixels of the
// colour reach: one per row of items (a text field; a host's two buttons). Small specks of the
// colour, like antialiased text, are left out.
std::vector<Place> bands_of(const Picture& picture, std::array<int, 3> colour) {
    std::vector<Place> bands;
    int gap = 0;
    for (int y = 0; y < static_cast<int>(picture.height); ++y) {
        int left = -1;
        int right = -1;
        int count = 0;
        for (int x = 0; x < static_cast<int>(picture.width); ++x) {
            if (!near_colour(picture, x, y, colour)) continue;
            if (left < 0) left = x;
            right = x;
            ++count;
        }
        if (count < 20) {
            ++gap;
            continue;
        }
        if (bands.empty() || gap > 2) {
            bands.push_back(Place{left, y, right + 1 - left, 1});
        } else {
            Place& band = bands.back();
            const int band_right = std::max(band.x + band.width, right + 1);
            band.x = std::min(band.x, left);
            band.width = band_right - band.x;
            band.height = y + 1 - band.y;
        }
        gap = 0;
    }
    std::erase_if(bands, [](const Place& band) { return band.height < 10; });
    return bands;
}

class WindowNewUser : public test::WindowDesktopFixture {
protected:
    void SetUp() override {
        WindowDesktopFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        for (const auto* sub : {"home", "appdata", "local", "client", "client-local", "state"}) {
            fs::create_directories(temp_.path() / sub);
            if (::chown((temp_.path() / sub).c_str(), kHostUid, kHostUid) != 0) ADD_FAILURE() << "chown " << sub;
        }
        ::chmod(temp_.path().c_str(), 0755);
        fs::create_directories(temp_.path() / "root");
        std::error_code linked;
        fs::create_hard_link(test::corvane_program(), program(), linked);
        if (linked) fs::copy_file(test::corvane_program(), program());
        drawing_ = test::XDrawing::open(server_->display());
        ASSERT_TRUE(drawing_);
        std::string why;
        keyboard_ = test::XKeyboard::open(server_->display(), why);
        ASSERT_TRUE(keyboard_) << why;
        clipboard_ = test::XClipboardPeer::open(server_->display());
        ASSERT_TRUE(clipboard_);
    }

    fs::path program() const { return temp_.path() / "corvane"; }
    fs::path client_folder() const { return temp_.path() / "client"; }
    fs::path host_log() const { return temp_.path() / "state" / "run.log"; }
    fs::path window_log() const { return temp_.path() / "window.log"; }

    std::map<std::string, std::string> environment(std::string_view local) const {
        return {
            {"PATH", "/usr/bin:/bin"},
            {"HOME", (temp_.path() / "home").string()},
            {"APPDATA", (temp_.path() / "appdata").string()},
            {"LOCALAPPDATA", (temp_.path() / local).string()},
            {"CORVANE_SYSTEM_ROOT", (temp_.path() / "root").string()},
            {"NO_COLOR", "1"},
            {"DISPLAY", server_->display()},
        };
    }

    // The per-user host with the test pattern; it prints a pairing link when asked or when
    // nothing is paired.
    std::unique_ptr<BackgroundChild> start_host(bool pair) const {
        std::vector<std::string> words{"--reuid=65534", "--regid=65534", "--clear-groups", program().string(), "run",
                                       "--state", (temp_.path() / "state").string(), "--service", service_.url(),
                                       "--name", "Picture host", "--allow-loopback", "--source", "test-pattern",
                                       "--log-file", host_log().string(), "--exit-after", "300"};
        if (pair) words.push_back("--pair");
        return std::make_unique<BackgroundChild>("/usr/bin/setpriv", words, environment("local"));
    }

    // The window as a person starts it, its log in a file of the test's; as the unprivileged user
    // when asked.
    std::unique_ptr<BackgroundChild> start_window(bool as_nobody = false) const {
        std::vector<std::string> words{"-c", "exec \"$0\" \"$@\" >\"$LOG\" 2>&1", program().string(), "--state",
                                       client_folder().string(), "--window", "0,0,1280x720", "--loopback", "--name",
                                       "Window", "--exit-after", "300"};
        if (as_nobody) words.insert(words.begin() + 2, {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
        return std::make_unique<BackgroundChild>("/bin/sh", words, [&] {
            auto all = environment("client-local");
            all["LOG"] = window_log().string();
            return all;
        }());
    }

    bool window_logged(std::string_view text) const { return whole_file(window_log()).find(text) != std::string::npos; }

    // The window's inside as it shows on the screen, once it is drawn: under the program's name,
    // or during the session under the host's too.
    std::optional<Picture> window_picture() {
        auto place = drawing_->find_window("Corvane");
        if (!place) place = drawing_->find_window("Corvane - Picture host");
        if (!place) return std::nullopt;
        window_ = *place;
        return drawing_->read(*place);
    }

    // Clicks into the band of the colour that `choose` picks from those on show (its left end when
    // `near_left`, else its middle); false when none shows in time.
    bool click_band(std::array<int, 3> colour, const std::function<std::optional<Place>(std::vector<Place>)>& choose,
                    bool near_left = false) {
        std::optional<Place> band;
        holds_within(20s, [&] {
            const auto picture = window_picture();
            if (picture) band = choose(bands_of(*picture, colour));
            return band.has_value();
        });
        if (!band) return false;
        const int x = near_left ? band->x + 30 : band->x + band->width / 2;
        drawing_->click(window_.x + x, window_.y + band->y + band->height / 2);
        return true;
    }

    static std::optional<Place> only(std::vector<Place> bands) {
        if (bands.size() != 1) return std::nullopt;
        return bands.front();
    }

    // The pairing field's band and, below the hosts' rows, the enabled "Pair" button's.
    static std::function<std::optional<Place>(std::vector<Place>)> nth_of(std::size_t index, std::size_t count) {
        return [=](std::vector<Place> bands) -> std::optional<Place> {
            if (bands.size() != count) return std::nullopt;
            return bands[index];
        };
    }

    // The per-user host's control pipe.
    std::string pipe_name() const { return test::user_pipe_name(temp_.path() / "local", 30s); }

    std::string pipe_command(const std::string& request) const {
        BackgroundChild peer(built_program("tests/pipe_peer/pipe_peer"),
                             {"--user", "65534", "--groups", "65534", "send", pipe_name(), request},
                             environment("local"));
        return peer.read_line(30s);
    }

    bool shows_test_pattern(std::chrono::seconds limit) {
        return holds_within(limit, [&] {
            const auto picture = window_picture();
            return picture && test::shows_colour_bars(*picture);
        });
    }

    // The host's console up to the line that starts with `prefix`; empty when it did not come.
    std::string line_starting(BackgroundChild& child, std::string_view prefix) {
        for (auto line = child.read_line(); !line.empty() || !child.wait_for_exit(0ms); line = child.read_line()) {
            console_ += line + "\n";
            if (line.starts_with(prefix)) return line;
        }
        return {};
    }

    std::string diagnostics() const {
        return "\nwindow log:\n" + whole_file(window_log()) + "\nhost log:\n" + whole_file(host_log()) +
               "\nhost console:\n" + console_;
    }

    test::TempFolder temp_;
    test::SignalService service_;
    std::unique_ptr<test::XDrawing> drawing_;
    std::unique_ptr<test::XKeyboard> keyboard_;
    std::unique_ptr<test::XClipboardPeer> clipboard_;
    Place window_{};
    std::string console_;
};

// A Forget in a client folder its user may read but no longer write: the host stays in the list,
// the notice above the list says why, and hosts.json keeps it for the next start.
TEST_F(WindowNewUser, AForgetInAReadOnlyClientFolderKeepsTheHostListedAndSaysWhy) {
    constexpr std::array<int, 3> kNoticeColour{230, 170, 90};
    const auto list = host_list_to_json(HostList{saved_host(kDenId, "Den")});
    const auto hosts = client_folder() / "hosts.json";
    write_file(hosts, list);
    ASSERT_EQ(::chown(hosts.c_str(), kHostUid, kHostUid), 0);
    // The window makes its identity in the folder first, as at its first start.
    {
        const auto first = start_window(true);
        ASSERT_TRUE(holds_within(30s, [&] { return fs::exists(client_folder() / "identity.bin"); })) << diagnostics();
    }
    ASSERT_EQ(::chmod(client_folder().c_str(), 0555), 0);

    const auto window = start_window(true);
    // The host's row: "Connect to Den" and, at its right end, "Forget" (70 points wide).
    std::optional<Place> row;
    ASSERT_TRUE(holds_within(30s, [&] {
        const auto picture = window_picture();
        if (!picture) return false;
        const auto bands = bands_of(*picture, kButtonColour);
        if (bands.empty()) return false;
        row = bands.front();
        return true;
    })) << "no host row" << diagnostics();
    drawing_->click(window_.x + row->x + row->width - 35, window_.y + row->y + row->height / 2);

    // The notice in its colour, above the list (its letters' edges blended).
    const auto notice_shown = [&](const Picture& picture) {
        std::size_t near = 0;
        for (std::size_t i = 0; i + 3 < picture.rgba.size(); i += 4) {
            bool close = true;
            for (int c = 0; c < 3; ++c) close = close && std::abs(picture.rgba[i + c] - kNoticeColour[c]) <= 12;
            near += close ? 1 : 0;
        }
        return near > 50;
    };
    EXPECT_TRUE(holds_within(30s, [&] {
        const auto picture = window_picture();
        return picture && notice_shown(*picture);
    })) << "no notice" << diagnostics();
    // Off the button, the row shows as before the click, below the notice above it.
    drawing_->move_pointer(window_.x + 5, window_.y + 5);
    EXPECT_TRUE(holds_within(30s, [&] {
        const auto picture = window_picture();
        if (!picture) return false;
        const auto bands = bands_of(*picture, kButtonColour);
        return !bands.empty() && bands.front().width == row->width && bands.front().x == row->x &&
               bands.front().y > row->y;
    })) << "the host's row is gone";
    EXPECT_EQ(whole_file(hosts), list);
    EXPECT_TRUE(window_logged("could not save the list of hosts: could not write hosts.json: ")) << diagnostics();
}

TEST_F(WindowNewUser, PairsByThePastedLinkConnectsAndComesBackAfterTheHostDied) {
    // A host paired before, which the new one goes in front of.
    HostEntry attic = saved_host(kAtticId, "Attic");
    write_file(client_folder() / "hosts.json", host_list_to_json(HostList{attic}));

    auto host = start_host(true);
    const auto link = line_starting(*host, "corvane://pair?");
    ASSERT_FALSE(link.empty()) << diagnostics();
    // The user copies the printed link, then opens the window.
    clipboard_->copy_text(link);
    auto window = start_window();

    // Into the pairing field with a click, the link pasted with Ctrl+V, then "Pair", below the
    // row of the host paired before (greyed, in another colour, while the field is empty).
    ASSERT_TRUE(click_band(kFieldColour, only)) << "no pairing field" << diagnostics();
    ASSERT_TRUE(holds_within(20s, [&] { return drawing_->has_focus("Corvane"); })) << "the window has no focus";
    keyboard_->press(test::XKeyboard::kA);
    std::this_thread::sleep_for(150ms);
    keyboard_->release(test::XKeyboard::kA);
    std::this_thread::sleep_for(500ms);
    // Held a moment, as fingers do: the toolkit reads which keys are down once a frame.
    keyboard_->press(test::XKeyboard::kLeftCtrl);
    keyboard_->press(test::XKeyboard::kV);
    std::this_thread::sleep_for(150ms);
    keyboard_->release(test::XKeyboard::kV);
    keyboard_->release(test::XKeyboard::kLeftCtrl);
    ASSERT_TRUE(click_band(kButtonColour, nth_of(1, 2))) << "no Pair button" << diagnostics();

    EXPECT_TRUE(line_starting(*host, "Window wants to pair.").starts_with("Window wants to pair. It should be showing "
                                                                          "the code "))
        << diagnostics();
    EXPECT_EQ(host->read_line(), "Allow it to control this PC? [y/N] ");
    // The window draws its new screen a frame after the click, which may come after the host's
    // question on a busy machine.
    EXPECT_TRUE(holds_within(20s, [&] {
        const auto waiting = window_picture();
        return waiting && bands_of(*waiting, kFieldColour).empty();
    })) << "the connecting screen shows instead of the list";
    ASSERT_TRUE(host->write_line("y"));
    EXPECT_EQ(line_starting(*host, "Paired with "), "Paired with Window.");

    // The session starts at once with the new host, first in the list.
    ASSERT_TRUE(shows_test_pattern(60s)) << diagnostics();
    const auto saved = parse_host_list(whole_file(client_folder() / "hosts.json"));
    ASSERT_TRUE(saved) << whole_file(client_folder() / "hosts.json");
    ASSERT_EQ(saved->size(), 2u);
    EXPECT_EQ(saved->at(0).name, "Picture host");
    EXPECT_EQ(saved->at(1).host_id, kAtticId);

    // The host ends the session; its row is the first of the list, and Connect brings the
    // picture back.
    ASSERT_TRUE(pipe_command(R"({"t":"disconnect"})").starts_with("reply ")) << diagnostics();
    ASSERT_TRUE(holds_within(30s, [&] {
        const auto picture = window_picture();
        return picture && bands_of(*picture, kFieldColour).size() == 1;
    })) << "the host list is not back" << diagnostics();
    ASSERT_TRUE(click_band(kButtonColour, nth_of(0, 2), true)) << "no Connect button" << diagnostics();
    ASSERT_TRUE(shows_test_pattern(60s)) << diagnostics();

    // Killed mid-session: the window tries again, and is back once the host is.
    host->signal(SIGKILL);
    host->wait_for_exit();
    ASSERT_TRUE(holds_within(90s, [&] { return window_logged("the connection to Picture host was lost: connecting again"); }))
        << diagnostics();
    // The frame that logs the loss draws the connecting screen; it shows once that frame is done.
    EXPECT_TRUE(holds_within(20s, [&] {
        const auto reconnecting = window_picture();
        return reconnecting && !test::shows_colour_bars(*reconnecting);
    })) << "the connecting screen shows";
    host = start_host(false);
    ASSERT_TRUE(holds_within(60s, [&] { return window_logged("connected again on try "); })) << diagnostics();
    EXPECT_TRUE(shows_test_pattern(60s)) << diagnostics();
}

}  // namespace
}  // namespace corvane::client::testing
