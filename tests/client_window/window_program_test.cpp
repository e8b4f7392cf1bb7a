// The program's own window, each run its own process on an Xvfb of the test's own: the host list
// drawn on Mesa's OpenGL and written as a PNG by the scripted screenshot, the client folder's
// damaged and unreadable host lists, and a session with a real `corvane run` host over
// corvane-signal on loopback, whose test pattern the window shows.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>

#include "client_window/window_fixture.hpp"
#include "corvane/protocol/control_codec.hpp"
#include "support/child_process.hpp"
#include "support/signal_service.hpp"
#include "support/test_pattern_picture.hpp"
#include "support/window_desktop.hpp"
#include "support/xvfb.hpp"
#include "window/window_helpers.hpp"

namespace corvane::client::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Picture;

// The unprivileged user of the runs that need one: root reads every file.
constexpr uid_t kNobody = 65534;

// How many pixels are near the colour (each channel within `tolerance`).
std::size_t pixels_near(const Picture& picture, std::array<int, 3> colour, int tolerance) {
    std::size_t count = 0;
    for (std::size_t i = 0; i + 3 < picture.rgba.size(); i += 4) {
        bool close = true;
        for (int c = 0; c < 3; ++c) close = close && std::abs(picture.rgba[i + c] - colour[c]) <= tolerance;
        count += close ? 1 : 0;
    }
    return count;
}

// The window's title bar in a screenshot at one pixel a point.
constexpr std::uint32_t kTitleBarRows = 44;

// The part of a screenshot that shows the host's stream: the size the host streamed last, fitted
// into the window below its title bar, the area the window asks the host for.
std::optional<Picture> shown_stream(const Picture& shot, const std::string& host_log) {
    static const std::regex streaming(R"(session: streaming .* at (\d+)x(\d+) px)");
    double width = 0;
    double height = 0;
    for (auto it = std::sregex_iterator(host_log.begin(), host_log.end(), streaming); it != std::sregex_iterator(); ++it) {
        width = std::stod((*it)[1]);
        height = std::stod((*it)[2]);
    }
    if (width <= 0 || height <= 0 || shot.height <= kTitleBarRows) return std::nullopt;
    const std::uint32_t area_height = shot.height - kTitleBarRows;
    const double scale = std::min(shot.width / width, area_height / height);
    const auto shown_width = static_cast<std::uint32_t>(std::lround(width * scale));
    const auto shown_height = static_cast<std::uint32_t>(std::lround(height * scale));
    const std::uint32_t left = (shot.width - shown_width) / 2;
    const std::uint32_t top = kTitleBarRows + (area_height - shown_height) / 2;
    Picture shown{.width = shown_width, .height = shown_height, .rgba = {}};
    for (std::uint32_t y = top; y < top + shown_height; ++y) {
        const auto row = shot.rgba.begin() + (static_cast<std::ptrdiff_t>(y) * shot.width + left) * 4;
        shown.rgba.insert(shown.rgba.end(), row, row + static_cast<std::ptrdiff_t>(shown_width) * 4);
    }
    return shown;
}

// The bands of rows (top, bottom) in which two screenshots of one size differ within their
// columns [0, columns), each separated from the next by rows that are the same.
std::vector<std::pair<std::uint32_t, std::uint32_t>> differing_bands(const Picture& a, const Picture& b,
                                                                     std::uint32_t columns) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> bands;
    if (a.width != b.width || a.height != b.height) return bands;
    const std::size_t row_bytes = std::size_t(a.width) * 4;
    const auto compared = static_cast<std::ptrdiff_t>(std::min(columns, a.width)) * 4;
    for (std::uint32_t y = 0; y < a.height; ++y) {
        const auto at = static_cast<std::ptrdiff_t>(y * row_bytes);
        if (std::equal(a.rgba.begin() + at, a.rgba.begin() + at + compared, b.rgba.begin() + at)) continue;
        if (!bands.empty() && bands.back().second == y) bands.back().second = y + 1;
        else bands.emplace_back(y, y + 1);
    }
    return bands;
}

// Whether two screenshots differ in the rows [top, bottom) within their columns [0, columns).
bool differ_in(const Picture& a, const Picture& b, std::uint32_t top, std::uint32_t bottom, std::uint32_t columns) {
    for (const auto& band : differing_bands(a, b, columns)) {
        if (band.first < bottom && band.second > top) return true;
    }
    return false;
}

// The rows [top, bottom) of a screenshot within its columns [0, columns), as RGBA bytes.
std::vector<std::uint8_t> rows_of(const Picture& picture, std::uint32_t top, std::uint32_t bottom, std::uint32_t columns) {
    std::vector<std::uint8_t> part;
    for (std::uint32_t y = top; y < bottom && y < picture.height; ++y) {
        const auto row = picture.rgba.begin() + static_cast<std::ptrdiff_t>(std::size_t(y) * picture.width * 4);
        part.insert(part.end(), row, row + static_cast<std::ptrdiff_t>(std::min(columns, picture.width)) * 4);
    }
    return part;
}

// Names in the scripts of the world, and the same number of characters as "?" and as a
// character no font has (U+0378 is unassigned).
struct ScriptName {
    std::string name;
    std::string question_marks;
    std::string boxes;
};
std::vector<ScriptName> script_names(const std::vector<std::string>& names) {
    std::vector<ScriptName> out;
    for (const auto& name : names) {
        const std::size_t count = character_count(name);
        std::string boxes;
        for (std::size_t i = 0; i < count; ++i) boxes += "\u0378";
        out.push_back({name, std::string(count, '?'), boxes});
    }
    return out;
}

// The status text's colour of the host list.
constexpr std::array<int, 3> kNoticeColour{230, 170, 90};
constexpr std::array<int, 3> kPanelColour{27, 27, 27};

// The pixel at x, y as RGB.
std::array<int, 3> rgb_at(const Picture& picture, std::uint32_t x, std::uint32_t y) {
    const auto* p = &picture.rgba[(std::size_t(y) * picture.width + x) * 4];
    return {p[0], p[1], p[2]};
}

// A button of the host list: its rectangle in a screenshot.
struct ButtonPlace {
    std::uint32_t left = 0;
    std::uint32_t top = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// The topmost button at least `least` pixels wide within the columns [0, columns): the first row
// with a run of one colour that long, not the list's fill, down to where its left edge's colour
// ends.
std::optional<ButtonPlace> first_wide_button(const Picture& picture, std::uint32_t columns, std::uint32_t least) {
    for (std::uint32_t y = 0; y < picture.height; ++y) {
        for (std::uint32_t x = 0, run = 0; x + 1 < columns; ++x) {
            const auto fill = rgb_at(picture, x, y);
            run = rgb_at(picture, x + 1, y) == fill && fill != kPanelColour ? run + 1 : 0;
            if (run < least) continue;
            const std::uint32_t left = x + 1 - run;
            std::uint32_t right = x + 1;
            while (right + 1 < columns && rgb_at(picture, right + 1, y) == fill) ++right;
            std::uint32_t bottom = y;
            while (bottom < picture.height && rgb_at(picture, left, bottom) == fill) ++bottom;
            return ButtonPlace{left, y, right + 1 - left, bottom - y};
        }
    }
    return std::nullopt;
}

// The glyphs of a button's caption, left to right: each run of columns with bright pixels, with
// the rows its pixels reach.
struct GlyphRun {
    std::uint32_t first = 0;
    std::uint32_t last = 0;
    std::uint32_t high = 0;
    std::uint32_t low = 0;
};

std::vector<GlyphRun> glyph_runs(const Picture& picture, const ButtonPlace& button) {
    std::vector<GlyphRun> runs;
    for (std::uint32_t x = button.left; x < button.left + button.width; ++x) {
        std::optional<GlyphRun> column;
        for (std::uint32_t y = button.top; y < button.top + button.height; ++y) {
            const auto c = rgb_at(picture, x, y);
            if (c[0] + c[1] + c[2] < 3 * 150) continue;
            column = column ? GlyphRun{x, x, column->high, y} : GlyphRun{x, x, y, y};
        }
        if (!column) continue;
        if (!runs.empty() && runs.back().last + 1 == x) {
            runs.back() = {runs.back().first, x, std::min(runs.back().high, column->high),
                           std::max(runs.back().low, column->low)};
        } else {
            runs.push_back(*column);
        }
    }
    return runs;
}

class WindowProgram : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        x_ = test::Xvfb::start({.width = 1600, .height = 900}, why);
        if (!x_) GTEST_SKIP() << why;
        for (const auto* sub : {"home", "appdata", "local", "client", "state"}) {
            fs::create_directories(temp_.path() / sub);
            if (::chown((temp_.path() / sub).c_str(), kNobody, kNobody) != 0) ADD_FAILURE() << "chown " << sub;
        }
        ::chmod(temp_.path().c_str(), 0755);
        fs::create_directories(temp_.path() / "root");
        // The unprivileged runs must reach the program: a build folder inside a private one is
        // out of their reach.
        std::error_code linked;
        fs::create_hard_link(test::corvane_program(), user_program(), linked);
        if (linked) fs::copy_file(test::corvane_program(), user_program());
    }

    fs::path user_program() const { return temp_.path() / "corvane"; }
    fs::path client_folder() const { return temp_.path() / "client"; }
    fs::path screenshot() const { return client_folder() / "window.png"; }

    std::map<std::string, std::string> environment(std::string_view local = "local") const {
        return {
            {"PATH", "/usr/bin:/bin"},
            {"HOME", (temp_.path() / "home").string()},
            {"APPDATA", (temp_.path() / "appdata").string()},
            {"LOCALAPPDATA", (temp_.path() / local).string()},
            {"CORVANE_SYSTEM_ROOT", (temp_.path() / "root").string()},
            {"NO_COLOR", "1"},
            {"DISPLAY", x_->display()},
        };
    }

    // The window with the client folder and a screenshot at `shot` seconds, closing a second
    // later; as the unprivileged user when asked.
    test::ChildResult run_window(std::vector<std::string> words, double shot, bool as_nobody = false) const {
        std::vector<std::string> all{"--state", client_folder().string(), "--screenshot-after", fmt::format("{}", shot),
                                     "--screenshot", screenshot().string(), "--exit-after", fmt::format("{}", shot + 1)};
        all.insert(all.end(), words.begin(), words.end());
        if (!as_nobody) return test::run_child(user_program(), all, environment(window_local_));
        all.insert(all.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups", user_program().string()});
        return test::run_child("/usr/bin/setpriv", all, environment(window_local_));
    }

    std::optional<Picture> shot() const { return test::read_png(screenshot()); }

    test::TempFolder temp_;
    std::unique_ptr<test::Xvfb> x_;
    // The window's folder for its data-protection key (the identity in the client folder is
    // sealed under it).
    std::string window_local_ = "local";
};

TEST_F(WindowProgram, OpensOnTheHostListAndWritesItsScreenshot) {
    const auto ran = run_window({"--window", "0,0,800x600"}, 1);
    ASSERT_EQ(ran.exit_code, 0) << ran.output();
    EXPECT_NE(ran.err.find("screenshot " + screenshot().string() + ": saved"), std::string::npos) << ran.output();
    const auto picture = shot();
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->width, 800u);
    EXPECT_EQ(picture->height, 600u);
    // The host list's fill, and the fill of the panel of the host on this PC above it (a window
    // narrower than 860 points gives that panel the top half).
    const auto background = pixels_near(*picture, kPanelColour, 2) + pixels_near(*picture, {30, 31, 36}, 2);
    EXPECT_GT(background, 800u * 600u / 2) << "the panels' fill";
    EXPECT_LT(background, 800u * 600u - 2000u) << "something is drawn on it";
    // The heading "Corvane" in white, in the band 18 % down the window.
    EXPECT_GT(pixels_near(*picture, {255, 255, 255}, 30), 50u);
    EXPECT_TRUE(fs::exists(client_folder() / "identity.bin"));
}

TEST_F(WindowProgram, ADamagedHostListIsSetAsideWithTheNotice) {
    write_file(client_folder() / "hosts.json", "[{\"host_id\": ");
    const auto ran = run_window({"--window", "0,0,800x600"}, 1);
    ASSERT_EQ(ran.exit_code, 0) << ran.output();
    EXPECT_NE(ran.err.find("hosts.json cannot be read: "), std::string::npos) << ran.output();
    EXPECT_EQ(read_file(client_folder() / "hosts.json.unreadable"), "[{\"host_id\": ");
    EXPECT_FALSE(fs::exists(client_folder() / "hosts.json"));
    const auto picture = shot();
    ASSERT_TRUE(picture);
    EXPECT_GT(pixels_near(*picture, kNoticeColour, 12), 50u) << "the notice";
}

// A size larger than the screen takes, given at the start or by a script, makes the window as
// large as the screen: no renderer or X error, and the exit comes on time.
TEST_F(WindowProgram, AWindowAskedLargerThanTheScreenIsHeldToIt) {
    const std::vector<std::vector<std::string>> asked = {
        {"--window", "0,0,40000x40000"},
        {"--window", "0,0,800x600", "--resize-after", "0.2", "--resize", "100000x100000"},
        {"--window", "0,0,800x600", "--resize-after", "0.2", "--resize", "10000x10000"},
    };
    for (const auto& words : asked) {
        const auto ran = run_window(words, 1.5);
        ASSERT_EQ(ran.exit_code, 0) << words.back() << "\n" << ran.output();
        EXPECT_EQ(ran.err.find("X Error"), std::string::npos) << ran.output();
        const auto picture = shot();
        ASSERT_TRUE(picture) << ran.output();
        EXPECT_EQ(picture->width, 1600u) << words.back();
        EXPECT_EQ(picture->height, 900u) << words.back();
    }
}

// A list the window's user may not read may still hold every pairing: it stays as it was.
TEST_F(WindowProgram, AHostListItsUserCannotReadIsLeftAsItWas) {
    const auto path = client_folder() / "hosts.json";
    const auto list = host_list_to_json(HostList{saved_host(kDenId, "Den")});
    write_file(path, list);
    ::chmod(path.c_str(), 0600);
    const auto ran = run_window({"--window", "0,0,800x600", "--host", "Den"}, 1, true);
    ASSERT_EQ(ran.exit_code, 0) << ran.output();
    EXPECT_NE(ran.err.find("could not read hosts.json"), std::string::npos) << ran.output();
    EXPECT_EQ(read_file(path), list);
    struct stat facts {};
    ASSERT_EQ(::stat(path.c_str(), &facts), 0);
    EXPECT_EQ(facts.st_uid, 0u);
    EXPECT_EQ(facts.st_mode & 07777, 0600u);
    EXPECT_FALSE(fs::exists(client_folder() / "hosts.json.unreadable"));
    const auto picture = shot();
    ASSERT_TRUE(picture);
    EXPECT_GT(pixels_near(*picture, kNoticeColour, 12), 50u);
}

// A list of more hosts than the window has room for, on a desktop with openbox: a failed
// connection's notice shows where it is seen, and a name too long for its button ends in "…".
TEST_F(WindowProgram, ANoticeShowsAboveALongHostListAndALongNameEndsInAnEllipsis) {
    std::string why;
    const auto window_manager = test::RunningWindowManager::start(
        x_->display(), {{"DISPLAY", x_->display()}, {"PATH", "/usr/bin:/bin"}, {"HOME", (temp_.path() / "home").string()}},
        why);
    ASSERT_TRUE(window_manager) << why;
    HostList hosts;
    for (int i = 0; i < 30; ++i) hosts.push_back(saved_host(fmt::format("{:f>64}", i), fmt::format("Host {}", i)));
    hosts.front().name = "Conference room projector PC 101";
    hosts.back().name = "Far End";
    // Nothing answers there: the connection fails at once.
    hosts.back().service_url = "https://127.0.0.1:9";
    write_file(client_folder() / "hosts.json", host_list_to_json(hosts));
    const auto ran = run_window({"--window", "0,0,1280x800", "--host", "Far End"}, 3);
    ASSERT_EQ(ran.exit_code, 0) << ran.output();
    const auto picture = shot();
    ASSERT_TRUE(picture) << ran.output();
    EXPECT_GT(pixels_near(*picture, kNoticeColour, 12), 50u) << "the notice is not on show";

    // The first "Connect to" button, in the list's column left of the panel of the host on this PC.
    const auto button = first_wide_button(*picture, 900, 270);
    ASSERT_TRUE(button) << "no button";
    const auto runs = glyph_runs(*picture, *button);
    ASSERT_GE(runs.size(), 3u);
    // Three dots on the line the letters stand on, the last of them clear of the button's edge.
    for (std::size_t i = runs.size() - 3; i < runs.size(); ++i) {
        EXPECT_LE(runs[i].low - runs[i].high, 3u) << "glyph " << i << " from x " << runs[i].first << " is no dot";
        EXPECT_GE(runs[i].high, runs.front().high + (runs.front().low - runs.front().high) / 2)
            << "glyph " << i << " is above the line";
    }
    EXPECT_LT(runs.back().last + 4, button->left + button->width) << "the caption runs into the button's edge";
}

// Hosts named in the scripts of the world draw in the host list as their own glyphs: each row
// differs from one of as many "?" and from one of as many boxes (no font has those), and an
// Arabic name draws joined and right to left, as its presentation forms laid out left to right
// (an override keeps them in that order) draw.
TEST_F(WindowProgram, HostNamesInEveryScriptDrawInTheHostList) {
    const auto names = script_names({"Łódź · Škoda", "Офис ПК", "Ελλάδα", "東京", "שלום", "مرحبا"});
    const std::string laid_out = "\u202D\uFE8E\uFE92\uFEA3\uFEAE\uFEE3\u202C";
    std::map<std::string, Picture> shots;
    for (const std::string kind : {"names", "question marks", "boxes"}) {
        HostList hosts;
        for (std::size_t i = 0; i < names.size(); ++i) {
            const auto& name = kind == "names" ? names[i].name : kind == "boxes" ? names[i].boxes : names[i].question_marks;
            hosts.push_back(saved_host(std::string(63, 'a') + char('0' + i), name));
        }
        const auto& forms = kind == "names" ? laid_out : kind == "boxes" ? script_names({"?????"})[0].boxes : "?????";
        hosts.push_back(saved_host(std::string(63, 'b'), forms));
        write_file(client_folder() / "hosts.json", host_list_to_json(hosts));
        // Time for the first frames' font atlas on a busy machine.
        const auto ran = run_window({"--window", "0,0,1280x900"}, 3);
        ASSERT_EQ(ran.exit_code, 0) << kind << "\n" << ran.output();
        const auto picture = shot();
        ASSERT_TRUE(picture) << kind << "\n" << ran.output();
        shots.emplace(kind, *picture);
    }
    // The list's column, left of the panel of the host on this PC. One band a row, a row apart:
    // every name differs from its question marks.
    constexpr std::uint32_t kListColumns = 900;
    const auto rows = differing_bands(shots.at("names"), shots.at("question marks"), kListColumns);
    ASSERT_GE(rows.size(), names.size() + 1) << "rows whose names drew differently from \"?\"";
    // Glyphs above and below the line (Ł, Š) move a band's edge by a few pixels.
    const std::uint32_t pitch = rows[2].first - rows[1].first;
    for (std::size_t i = 0; i <= names.size(); ++i) {
        if (i > 0) {
            EXPECT_NEAR(double(rows[i].first - rows[i - 1].first), double(pitch), 4.0) << "row " << i;
        }
        const std::uint32_t top = rows[i].first > 8 ? rows[i].first - 8 : 0;
        const std::uint32_t bottom = rows[i].second + 8;
        EXPECT_TRUE(differ_in(shots.at("names"), shots.at("boxes"), top, bottom, kListColumns))
            << "row " << i << ": the name drew as boxes";
        EXPECT_TRUE(differ_in(shots.at("question marks"), shots.at("boxes"), top, bottom, kListColumns))
            << "row " << i << ": a box is a \"?\"";
    }
    // The Arabic row and the row of its forms laid out by hand, one row further down.
    const auto arabic = rows[names.size() - 1];
    const auto forms = rows[names.size()];
    ASSERT_EQ(arabic.second - arabic.first, forms.second - forms.first);
    EXPECT_TRUE(rows_of(shots.at("names"), arabic.first, arabic.second, kListColumns) ==
                rows_of(shots.at("names"), forms.first, forms.second, kListColumns))
        << "the Arabic name is not drawn joined and right to left";
}

// A host named in the scripts of the world: the session's bar shows its name as glyphs, not as
// "?" and not as boxes. The name holds no character of the font atlas's first ones (no Latin-1
// letter, no space), so that a bar whose atlas never took its characters draws it as the boxes.
TEST_F(WindowProgram, TheBarShowsTheHostsNameInEveryScript) {
    const auto name = script_names({"Офис・Ελλάδα・東京・שלום・مرحبا"}).front();
    test::SignalService service;
    const auto environment_here = environment("local");
    std::string link;
    {
        test::BackgroundChild host(build_path("corvane-link-peer"),
                                   {"host", "--service", service.url(), "--state", (temp_.path() / "state").string(),
                                    "--name", "Host", "--pair", "--approve", "auto", "--loopback"},
                                   environment_here);
        link = test::line_starting(host, "pairing link: ");
        ASSERT_FALSE(link.empty());
        link = link.substr(std::string_view("pairing link: ").size());
        const auto paired = test::run_child(build_path("corvane-link-peer"),
                                            {"client", "--state", client_folder().string(), "--link", link, "--name",
                                             "Window", "--loopback"},
                                            environment_here);
        ASSERT_EQ(paired.exit_code, 0) << paired.output();
    }
    const auto saved = read_file(client_folder() / "host");
    const auto space = saved.find(' ');
    ASSERT_NE(space, std::string::npos) << saved;
    HostEntry entry;
    entry.host_id = saved.substr(0, space);
    entry.name = "Host";
    entry.service_url = saved.substr(space + 1, saved.find_last_not_of("\n ") - space);
    write_file(client_folder() / "hosts.json", host_list_to_json(HostList{entry}));

    std::map<std::string, Picture> bars;
    for (const auto& [kind, shown] : {std::pair{"name", name.name}, std::pair{"question marks", name.question_marks},
                                       std::pair{"boxes", name.boxes}}) {
        // The same host each time, its welcome naming it as the round says.
        protocol::HostWelcome welcome;
        welcome.host_name = shown;
        welcome.platform = "windows";
        welcome.input_mode = "inject";
        const std::string message = protocol::encode_control(welcome);
        std::string framed;
        for (const int shift : {24, 16, 8, 0}) framed.push_back(static_cast<char>((message.size() >> shift) & 0xFF));
        framed += message;
        const auto welcome_file = temp_.path() / "welcome.bin";
        write_file(welcome_file, framed);
        test::BackgroundChild host(build_path("corvane-link-peer"),
                                   {"host", "--service", service.url(), "--state", (temp_.path() / "state").string(),
                                    "--name", "Host", "--control", welcome_file.string(), "--loopback"},
                                   environment_here);
        ASSERT_FALSE(test::line_starting(host, "service: connected").empty()) << kind;
        // Past the notices of the session's start.
        const auto ran = run_window({"--window", "0,0,1024x600", "--host", "Host", "--loopback"}, 6);
        ASSERT_EQ(ran.exit_code, 0) << kind << "\n" << ran.output();
        ASSERT_NE(ran.err.find("welcome from"), std::string::npos) << kind << "\n" << ran.output();
        const auto picture = shot();
        ASSERT_TRUE(picture) << kind;
        bars.emplace(kind, *picture);
    }
    // The label's part of the bar: from its left end to the toggle buttons.
    const auto label = [&](const std::string& kind) { return rows_of(bars.at(kind), 0, kTitleBarRows, 600); };
    EXPECT_NE(label("name"), label("question marks")) << "the name drew as \"?\"";
    EXPECT_NE(label("name"), label("boxes")) << "the name drew as boxes";
    EXPECT_NE(label("question marks"), label("boxes")) << "a box is not a \"?\"";
}

// The window with a real host: it pairs through corvane-link-peer with the client folder, which
// then names the host in hosts.json as the window keeps it; the window connects with --host,
// says hello with its viewport and features, and shows the host's test pattern.
TEST_F(WindowProgram, ConnectsToAHostAndShowsItsTestPattern) {
    test::SignalService service;
    const auto host_log = temp_.path() / "state" / "run.log";
    const auto host_output = [&] {
        std::ifstream in(host_log);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    test::BackgroundChild host("/usr/bin/setpriv",
                               {"--reuid=65534", "--regid=65534", "--clear-groups", user_program().string(), "run",
                                "--state", (temp_.path() / "state").string(), "--service", service.url(), "--name",
                                "Picture host", "--pair", "--auto-approve-pairing", "--allow-loopback", "--source",
                                "test-pattern", "--log-file", host_log.string(), "--exit-after", "120"},
                               environment("local"));
    std::string link;
    for (auto line = host.read_line(); !line.empty() || !host.wait_for_exit(0ms); line = host.read_line()) {
        if (line.starts_with("corvane://pair?")) {
            link = line;
            break;
        }
    }
    ASSERT_FALSE(link.empty()) << host_output();
    window_local_ = "client-local";
    const auto paired = test::run_child(build_path("corvane-link-peer"),
                                        {"client", "--state", client_folder().string(), "--link", link, "--name",
                                         "Window", "--loopback"},
                                        environment(window_local_));
    ASSERT_EQ(paired.exit_code, 0) << paired.output() << host_output();
    // The peer keeps "id service-url" of the host it paired with.
    const auto saved = read_file(client_folder() / "host");
    const auto space = saved.find(' ');
    ASSERT_NE(space, std::string::npos) << saved;
    HostEntry entry;
    entry.host_id = saved.substr(0, space);
    entry.name = "Picture host";
    entry.service_url = saved.substr(space + 1, saved.find_last_not_of("\n ") - space);
    write_file(client_folder() / "hosts.json", host_list_to_json(HostList{entry}));

    // Time enough to connect over the relay and decode on a busy machine.
    const auto ran = run_window({"--window", "0,0,1280x720", "--host", "picture HOST", "--loopback", "--name", "Window"},
                                15);
    ASSERT_EQ(ran.exit_code, 0) << ran.output() << host_output();
    const auto log = host_output();
    // --loopback turns controllers off, so "gamepad" is not offered.
    const std::regex hello(
        R"(session: hello from Window, protocol v1, viewport 1280x720 \(window\), platform linux, features \["displays", "windowList", "hostKeys", "mouse", "clipboard", "dataSaver", "region", "audio", "mic", "pen", "virtualDisplay", "frameRate", "hdr", "quality"\])");
    EXPECT_TRUE(std::regex_search(log, hello)) << log;
    EXPECT_NE(ran.err.find("welcome from Picture host"), std::string::npos) << ran.output();

    const auto picture = shot();
    ASSERT_TRUE(picture) << ran.output();
    ASSERT_EQ(picture->width, 1280u);
    ASSERT_EQ(picture->height, 720u);
    const auto stream = shown_stream(*picture, log);
    ASSERT_TRUE(stream) << log;
    EXPECT_TRUE(test::shows_pattern_top(*stream)) << "the picture's top rows are the first below the bar";
    EXPECT_TRUE(test::shows_colour_bars(*stream)) << ran.output() << log;
    EXPECT_NE(log.find("session: client said bye"), std::string::npos) << "the window said goodbye as it closed";
    const auto saved_list = parse_host_list(read_file(client_folder() / "hosts.json"));
    ASSERT_TRUE(saved_list);
    EXPECT_TRUE(saved_list->front().last_connected) << "the welcome stamps the host";
}

}  // namespace
}  // namespace corvane::client::testing
