// The panes' drawing kit and their content, drawn into canvases of the test's own.
#include <algorithm>
#include <ctime>
#include <filesystem>

#include <gtest/gtest.h>

#include "draw/pane_content.hpp"
#include "draw/pane_painter.hpp"
#include "support/child_process.hpp"
#include "support/scoped_environment.hpp"
#include "tray_pictures.hpp"

namespace corvane::tray {
namespace {

// Takes the snapshot by value, so the caller's copy keeps its own state. The device id is 64 'c'
// characters, which the card tests rely on: they expect its first 16 in the drawn text and the
// whole id in the Approve and Deny actions.
host::Snapshot with_request(host::Snapshot s, std::string code, std::uint32_t seconds) {
    s.request = host::Request{.device_id = std::string(64, 'c'), .name = "Pixel 9", .code = std::move(code), .seconds_left = seconds};
    return s;
}

// The view points at a snapshot it does not own, so a case may not outlive the snapshots it was
// made from.
struct ViewCase {
    const char* name;
    PaneView view;
};

// Covers the states of both panes for the test that compares measuring with drawing. The views
// keep the addresses of the arguments, so callers pass snapshots that live on, as the fixture's
// members do, and not temporaries. A pane state added later needs a row here to be covered by that
// comparison.
std::vector<ViewCase> view_cases(const host::Snapshot& sample, const host::Snapshot& link, const host::Snapshot& request,
                                 const host::Snapshot& closed) {
    PaneView scrolled{.snapshot = &sample, .scroll = 40};
    // Hover is given as the action under the pointer and not as a position. It names the first
    // paired device, so the sample needs at least one.
    PaneView hovered{.snapshot = &sample, .hover = PaneAction{action::Remove{sample.paired[0].device_id}}};
    return {
        {"status", {.snapshot = &sample}},
        {"status scrolled", scrolled},
        {"status hovered", hovered},
        {"status waiting", {.waiting = true}},
        {"status not running", {.error_note = std::string("The Corvane host is not running.")}},
        {"pairing link", {.snapshot = &link, .pairing = true}},
        {"pairing link short", {.height_limit = 250, .snapshot = &link, .pairing = true}},
        {"pairing request", {.snapshot = &request, .pairing = true}},
        {"pairing request armed", {.snapshot = &request, .pairing = true, .approve_ready = true}},
        {"paired note", {.snapshot = &closed, .paired_note = std::string("Paired with Pixel 9."), .pairing = true}},
        {"pairing closed", {.snapshot = &closed, .pairing = true}},
    };
}

class PaneDrawingTest : public ::testing::Test {
protected:
    // The snapshots build on each other, so the order matters. The request is added to a copy that
    // already has the pairing link, and so request_ carries both; the test of the pane's
    // precedence depends on that. closed_ is the plain sample, which the pairing pane shows as
    // closed.
    void SetUp() override {
        sample_ = sample_snapshot();
        link_ = sample_;
        link_.pairing_link = "corvane://pair?v=1&host=abc&secret=def";
        request_ = with_request(link_, "123456", 57);
        closed_ = sample_;
    }

    // Draws a view in the light palette on a canvas as wide as the pane and 2000 pixels high,
    // which leaves room for content of any height these tests use. When texts is given, the
    // strings the pane draws are recorded there in drawing order, so tests can check wording and
    // order without reading pixels.
    tray::PaneDrawing draw(const PaneView& view, double scale, std::vector<std::string>* texts = nullptr) {
        auto fonts = make_pane_fonts(scale);
        EXPECT_TRUE(fonts) << fonts.error().chain_text();
        auto canvas = Canvas::make(pane_width(view.pairing, scale), 2000);
        return draw_pane(&*canvas, scale, *fonts, make_palette(false), view, texts);
    }

    // Views hold pointers to these, so they must stay in place until a test's last draw.
    host::Snapshot sample_, link_, request_, closed_;
};

// A null canvas makes draw_pane measure: it lays out the same content and returns height and zones
// without painting. The two passes must agree, or a click would land beside the button that was
// painted. The scale of 1.5 is there because fractional scales bring rounding, where two passes
// could drift apart by a pixel.
TEST_F(PaneDrawingTest, MeasuringAndDrawingRecordTheSameZonesAndHeight) {
    for (const double scale : {1.0, 1.5}) {
        auto fonts = make_pane_fonts(scale);
        ASSERT_TRUE(fonts);
        for (const auto& [name, view] : view_cases(sample_, link_, request_, closed_)) {
            const auto measured = draw_pane(nullptr, scale, *fonts, make_palette(false), view);
            // The canvas is at least one pixel high, so a view that wrongly measures 0 still gets
            // as far as the check below, which reports it by name.
            auto canvas = Canvas::make(pane_width(view.pairing, scale), std::max(measured.content_height, 1));
            const auto drawn = draw_pane(&*canvas, scale, *fonts, make_palette(false), view);
            EXPECT_EQ(measured.content_height, drawn.content_height) << name << " at " << scale;
            EXPECT_EQ(measured.zones, drawn.zones) << name << " at " << scale;
            EXPECT_GT(measured.content_height, 0) << name;
        }
    }
}

// The expected fills follow from the accent. Hovering moves each channel 12% of the way to white:
// 0x0F is 15, and 15 + 240 * 0.12 = 43.8, rounded to 44 or 0x2C. Pressing keeps three quarters:
// 189 * 0.75 = 141.75, rounded to 142 or 0x8E. When a button is both hovered and pressed, pressed
// wins.
TEST_F(PaneDrawingTest, PrimaryButtonsDarkenWhenPressedAndLightenWhenHovered) {
    struct Case {
        bool dark;
        bool hovered;
        bool pressed;
        std::uint32_t fill;
    } cases[] = {
        {false, false, false, 0x0F6CBD}, {false, true, false, 0x2C7EC5}, {false, false, true, 0x0B518E}, {false, true, true, 0x0B518E},
        {true, false, false, 0x2B88D8},  {true, true, false, 0x4496DD},  {true, false, true, 0x2066A2},
    };
    for (const auto& c : cases) {
        const auto palette = make_palette(c.dark);
        const auto colours = button_colours(palette, true, true, c.hovered, c.pressed);
        EXPECT_EQ(colours.fill, c.fill) << c.dark << c.hovered << c.pressed;
        // Border and label do not follow the pointer: the border stays the plain accent while the
        // fill changes.
        EXPECT_EQ(colours.border, palette.accent);
        EXPECT_EQ(colours.label, 0xFFFFFFu);
    }
    const auto light = make_palette(false);
    // With the first flag off the button takes the palette's plain face, divider and off colours,
    // although the primary, hovered and pressed flags are all set. A button that cannot be used
    // must not react to the pointer.
    EXPECT_EQ(button_colours(light, false, true, true, true), (ButtonColours{light.button, light.divider, light.off}));
}

// Checks the whole way from the view to the pixels: the hover action has to equal the action of
// the zone, device id included, for the button to light up.
TEST_F(PaneDrawingTest, AHoveredArmedApproveIsPaintedInTheLighterAccent) {
    PaneView view{.snapshot = &request_, .hover = PaneAction{action::Approve{request_.request->device_id}}, .pairing = true,
                  .approve_ready = true};
    auto fonts = make_pane_fonts(1.0);
    ASSERT_TRUE(fonts);
    auto canvas = Canvas::make(600, 1000);
    const auto drawn = draw_pane(&*canvas, 1.0, *fonts, make_palette(false), view);
    const auto approve = std::ranges::find_if(drawn.zones, [](const HitZone& z) { return std::holds_alternative<action::Approve>(z.action); });
    // An assertion and not an expectation, because the iterator is dereferenced below.
    ASSERT_NE(approve, drawn.zones.end());
    // Inside the face, clear of the label and of the rounded corners.
    EXPECT_EQ(canvas->pixel(approve->rect.left + 4, (approve->rect.top + approve->rect.bottom) / 2), 0x2C7EC5u);
    EXPECT_EQ(approve->rect.height(), 30);
}

// A button is 30 DIPs high, so 30 * 1.5 = 45 and 30 * 2.0 = 60 pixels. The edges are compared
// through dip_pixels, the same conversion for margin and gap, so the test holds whatever way it
// rounds.
TEST_F(PaneDrawingTest, ButtonsAndRowsFollowTheScale) {
    const PaneView view{.snapshot = &closed_, .pairing = true};
    for (const auto& [scale, height] : {std::pair(1.0, 30), std::pair(1.5, 45), std::pair(2.0, 60)}) {
        const auto drawn = draw(view, scale);
        // The closed pairing pane has two buttons. The count is asserted first because both are
        // indexed below.
        ASSERT_EQ(drawn.zones.size(), 2u);
        for (const auto& zone : drawn.zones) EXPECT_EQ(zone.rect.height(), height) << scale;
        // The row's buttons, drawn from the last: it is rightmost at the content's right edge,
        // and the one before it ends 8 DIPs to its left.
        EXPECT_EQ(drawn.zones[0].action, PaneAction{action::Done{}});
        EXPECT_EQ(drawn.zones[0].rect.right, pane_width(true, scale) - dip_pixels(20, scale));
        EXPECT_EQ(drawn.zones[0].rect.left - drawn.zones[1].rect.right, dip_pixels(8, scale));
    }
}

// Approve has its zone from the start, but the zone is disabled until approve_ready is set; Deny
// is enabled in both passes. Keeping the zone in place means that the buttons do not move when
// Approve becomes usable.
TEST_F(PaneDrawingTest, TheRequestCardShowsTheGroupedCodeAndOneDenyAndOneApprove) {
    for (const bool ready : {false, true}) {
        std::vector<std::string> texts;
        const auto drawn = draw({.snapshot = &request_, .pairing = true, .approve_ready = ready}, 1.0, &texts);
        EXPECT_NE(std::ranges::find(texts, "123 456"), texts.end());
        // The name sits in a bidirectional isolate: the marks show nothing.
        EXPECT_NE(std::ranges::find(texts, "\u201C\u2068Pixel 9\u2069\u201D wants to pair with this PC."), texts.end());
        // Joins the first 16 characters of the 64-character id, an ellipsis and the 57 seconds set
        // in SetUp.
        EXPECT_NE(std::ranges::find(texts, "Device cccccccccccccccc… · expires in 57 seconds"), texts.end());
        ASSERT_EQ(drawn.zones.size(), 2u);
        // A row is drawn from its rightmost button.
        EXPECT_EQ(drawn.zones[0], (HitZone{action::Approve{std::string(64, 'c')}, drawn.zones[0].rect, ready}));
        // The expected zone borrows the drawn rectangle, so this compares the action and the
        // enabled flag; the position is checked separately below.
        EXPECT_EQ(drawn.zones[1], (HitZone{action::Deny{std::string(64, 'c')}, drawn.zones[1].rect, true}));
        EXPECT_LT(drawn.zones[1].rect.right, drawn.zones[0].rect.left);
    }
}

// Six bytes are split three and three, letters as well as digits. A code of another length comes
// back unchanged, as 12345 and 1234567 do, so that an unexpected code is still shown exactly as
// the host sent it.
TEST_F(PaneDrawingTest, CodesAreGroupedOnlyWhenTheyAreSixAsciiBytes) {
    EXPECT_EQ(grouped_code("123456"), "123 456");
    EXPECT_EQ(grouped_code("ab3456"), "ab3 456");
    EXPECT_EQ(grouped_code("12345"), "12345");
    EXPECT_EQ(grouped_code("1234567"), "1234567");
    // The literal is split after \xA9 because a hex escape takes all hex digits that follow it,
    // and would take the 4 as well.
    EXPECT_EQ(grouped_code("12\xC3\xA9" "4"), "12\xC3\xA9" "4");
}

// The rows stand in order of precedence. Several views meet more than one condition, and the
// earlier state has to win: the view of the user who may not manage the host also has a link, and
// request_ has both a request and a link.
TEST_F(PaneDrawingTest, TheStatesOfThePairingPaneComeInTheirOrder) {
    // Copied from link_ so that there is a link to hold back: the pane must refuse before it comes
    // to show it.
    host::Snapshot not_manager = link_;
    not_manager.may_manage = false;
    struct Case {
        const char* name;
        PaneView view;
        const char* text;
    } cases[] = {
        {"waiting", {.pairing = true, .waiting = true}, "Asking the Corvane host…"},
        {"not running", {.pairing = true}, "The Corvane host is not running."},
        {"not a manager", {.snapshot = &not_manager, .pairing = true}, "Pairing a device with this host takes an administrator."},
        {"request before link", {.snapshot = &request_, .pairing = true}, "Approve only if the device shows this code:"},
        {"link", {.snapshot = &link_, .pairing = true}, "Scan with Corvane, or paste this link there:"},
        {"note", {.snapshot = &closed_, .paired_note = std::string("Paired with X."), .pairing = true}, "Paired with X."},
        {"closed", {.snapshot = &closed_, .pairing = true}, "Pairing is closed."},
    };
    for (const auto& c : cases) {
        // A fresh list for each case, so that one case's text cannot satisfy the check of another.
        std::vector<std::string> texts;
        draw(c.view, 1.0, &texts);
        EXPECT_NE(std::ranges::find(texts, c.text), texts.end()) << c.name;
    }
    // Finding the request's text is not enough, since the pane could show both. This makes sure
    // that the link's part is left out while a request waits.
    std::vector<std::string> texts;
    draw({.snapshot = &request_, .pairing = true}, 1.0, &texts);
    EXPECT_EQ(std::ranges::find(texts, "Scan with Corvane, or paste this link there:"), texts.end());
}

// What keeps the service's host running, as the service manager in use starts the service; and
// why it is not running, where the service knows.
TEST_F(PaneDrawingTest, TheStatusWindowSaysWhatTheServiceManagerDoesAndWhyTheHostIsNotRunning) {
    auto service = sample_;
    // Selects the sentence about the system service, which the three cases then vary through
    // service_starting alone.
    service.as_service = true;
    struct Case {
        const char* what;
        // Three outcomes: without a value the pane claims nothing about the time before sign-in;
        // with with_the_system set it promises that the host runs then; with the flag left at its
        // default it says that nothing starts the host. The manager's name is capitalised there,
        // because it opens a sentence.
        std::optional<platform::ServiceStarting> starting;
        const char* text;
    } cases[] = {
        {"unknown", std::nullopt, "Kept running by the system service CorvaneHost, also while this PC is locked."},
        {"systemd", platform::ServiceStarting{.manager = "systemd", .with_the_system = true},
         "Kept running by the system service CorvaneHost: also while this PC is locked, and before anyone signs in."},
        {"simulated", platform::ServiceStarting{.manager = "the simulated service manager"},
         "Kept running by the system service CorvaneHost, also while this PC is locked. The simulated service manager "
         "starts it only when this program asks: nothing starts it before anyone signs in."},
    };
    for (const auto& c : cases) {
        std::vector<std::string> texts;
        draw({.snapshot = &service, .service_starting = c.starting}, 1.0, &texts);
        EXPECT_NE(std::ranges::find(texts, c.text), texts.end()) << c.what;
    }

    std::vector<std::string> texts;
    // There is no snapshot here, and the reason is placed inside a longer sentence. The pane has
    // to supply the text around it and the full stop, since the reason comes without one.
    draw({.why_no_host = std::string("--fps takes a number (exit code 1)")}, 1.0, &texts);
    EXPECT_NE(std::ranges::find(texts, "The system service CorvaneHost starts it, and it ended: --fps takes a number (exit "
                                       "code 1). The service starts it again, less often each time it ends at once."),
              texts.end());
}

// A host that holds its pipe and does not answer is not said to be absent, and the advice fits one
// that is stopped or hung: the service's host is started again once it ends.
TEST_F(PaneDrawingTest, TheStatusWindowSaysSinceWhenTheHostHasNotAnswered) {
    // Both passes must show the same heading and the same time; only the advice depends on who
    // started the host.
    for (const bool service : {false, true}) {
        SCOPED_TRACE(service);
        std::vector<std::string> texts;
        // The reason for an earlier end is passed along with the silence on purpose. Silence has
        // to win, and the loop below checks that nothing of the reason gets through.
        draw({.why_no_host = std::string("--fps takes a number (exit code 1)"), .silent_since = std::string("18:40:12"),
              .service_host = service},
             1.0, &texts);
        for (const char* text : {"The Corvane host does not answer",
                                 "It has not answered since 18:40:12: it runs and holds its pipe, but may be stopped or hung.",
                                 service ? "If it stays so, an administrator can end its process: the system service "
                                           "CorvaneHost starts it again."
                                         : "If it stays so, end its process and start it again."}) {
            EXPECT_NE(std::ranges::find(texts, text), texts.end()) << text;
        }
        // Looks for the words inside each text and not for whole texts, so that no sentence
        // containing them can slip past.
        for (const auto& text : texts) {
            EXPECT_EQ(text.find("not running"), std::string::npos) << text;
            EXPECT_EQ(text.find("ended"), std::string::npos) << "an earlier end is not why: " << text;
        }
        // The pairing pane has a shorter sentence of its own for a silent host, without advice. It
        // must appear in place of the one that says the host is not running.
        std::vector<std::string> pairing;
        draw({.silent_since = std::string("18:40:12"), .pairing = true}, 1.0, &pairing);
        EXPECT_NE(std::ranges::find(pairing, "The Corvane host has not answered since 18:40:12."), pairing.end());
    }
}

// Changes one copy of the sample in several places and checks all the resulting lines in one
// drawing. The sample must have a session with a stream, as both are dereferenced here.
TEST_F(PaneDrawingTest, TheStatusWindowNamesSessionsDevicesAndErrors) {
    auto s = sample_;
    s.sessions = 2;
    s.service_error = "Forbidden";
    s.paired.clear();
    // Ids differ in their last digit, 0 to 7, so a Remove action can be traced back to its row.
    // Eight devices are two more than the pane lists, which gives the line "And 2 more".
    for (int i = 0; i < 8; ++i) s.paired.push_back(host::Device{.device_id = std::string(63, 'a') + char('0' + i), .name = "d"});
    // The rate is cut to whole kilobits and not rounded: 12345678 is 12345.678 kbps and is shown
    // as 12345.
    s.session->stream->bitrate = 12345678;
    // A client that has reported no frame rate is shown with 0.0 fps, and the rest of its line
    // stays.
    s.session->client_fps.reset();
    std::vector<std::string> texts;
    const auto drawn = draw({.snapshot = &s}, 1.0, &texts);
    for (const char* text : {"· 2 sessions", "The service does not take this host: Forbidden.", "And 2 more: `corvane devices` lists them all.",
                             "3392×1908 px · display 1 · target 12345 kbps", "Client shows 0.0 fps · decode 2.4 ms · frame age 21.5 ms",
                             " INFO corvane: stats: 3392x1908 display, 59.0 fps, 18420 kbps, encode 4.7 ms, dropped 0, rtt 3 ms via DirectLocal"}) {
        EXPECT_NE(std::ranges::find(texts, text), texts.end()) << text;
    }
    std::vector<std::string> removes;
    // Rows are drawn from the top, so the Remove actions come in the order of the devices. Six are
    // expected, and the sixth belongs to the id ending in 5: devices past the list have no Remove
    // zone.
    for (const auto& zone : drawn.zones) {
        if (const auto* remove = std::get_if<action::Remove>(&zone.action)) removes.push_back(remove->device_id);
    }
    ASSERT_EQ(removes.size(), 6u);
    EXPECT_EQ(removes[5], std::string(63, 'a') + '5');
}

// A device the host holds but could not save has its note right under its own row, also when it
// is past the rows listed, and whatever the pane's error line says.
TEST_F(PaneDrawingTest, EachDeviceTheHostCouldNotSaveHasItsNoteUnderItsRow) {
    // Names as people give them, in any script: the note names the device in its own.
    for (const std::string_view stem : {"device", "устройство", "端末", "جهاز"}) {
        SCOPED_TRACE(std::string(stem));
        const auto name = [&](int i) { return fmt::format("{} {}", stem, i); };
        auto s = sample_;
        // Together with the error note below, this is the view of a person who may not remove
        // devices. The notes have to appear all the same.
        s.may_manage = false;
        s.paired.clear();
        for (int i = 0; i < 8; ++i) {
            s.paired.push_back(host::Device{.device_id = std::string(63, 'a') + char('0' + i), .name = name(i)});
        }
        // The host writes the whole sentence, name included, and the pane must draw it unchanged,
        // so the expected text is the same string that is put into not_saved.
        const auto note = [&](int i) {
            return fmt::format("{} stays paired only until this host ends: could not save the paired devices: Read-only "
                               "file system",
                               name(i));
        };
        const std::string second = note(1);
        const std::string last = note(7);
        // Six rows are listed, so index 1 has a row of its own and index 7 falls under the line
        // that counts the rest.
        s.paired[1].not_saved = second;
        s.paired[7].not_saved = last;
        std::vector<std::string> texts;
        draw({.snapshot = &s, .error_note = std::string("Removing a device takes an administrator.")}, 1.0, &texts);
        // The place of a text in drawing order, or the size of the list when it was not drawn. The
        // positions are therefore asserted to be below the size before they are compared with each
        // other.
        const auto at = [&](const std::string& text) { return std::ranges::find(texts, text) - texts.begin(); };
        ASSERT_LT(at(second), static_cast<std::ptrdiff_t>(texts.size())) << "the note of a listed device is not drawn";
        EXPECT_EQ(at(second), at(name(1)) + 2) << "not right under its row (its name, then its id and date)";
        EXPECT_EQ(at(name(2)), at(second) + 2) << "the next row (its Remove, then its name) does not follow it";
        ASSERT_LT(at(last), static_cast<std::ptrdiff_t>(texts.size())) << "the note of a device past the list is not drawn";
        EXPECT_EQ(at(last), at("And 2 more: `corvane devices` lists them all.") + 1);
        // Exactly two: neither note is drawn twice, and no device that was saved gets one.
        EXPECT_EQ(std::ranges::count_if(texts, [](const std::string& text) { return text.find("stays paired only") != std::string::npos; }),
                  2);
    }
}

// Removed from the front, in this order: the time, the level if it is INFO, and the target if it
// is one of the program's own. ERROR and WARN stay, and so does a foreign target such as
// vererav::host. With two spaces after the time, one is left over, the level is no longer at the
// front, and the rest stays as it is.
TEST_F(PaneDrawingTest, LogLinesLoseTheirTimeTheirInfoLevelAndTheProgramsTargets) {
    struct Case {
        const char* line;
        const char* shown;
    } cases[] = {
        {"2026-12-01T03:59:10.252123Z ERROR corvane::session: it broke", "ERROR it broke"},
        {"2026-12-01T03:59:10.252123Z INFO corvane::session: it runs", "it runs"},
        {"2026-12-01T03:59:10.252123Z WARN vererav::host: slow", "WARN vererav::host: slow"},
        {"INFO jexclient: plain", "plain"},
        {"2026-12-01T03:59:10.252123Z  INFO corvane: stats", " INFO corvane: stats"},
        {"no time here", "no time here"},
    };
    for (const auto& c : cases) EXPECT_EQ(shown_log_line(c.line), c.shown) << c.line;
}

// The rectangle ends at x = 110 on a canvas 200 pixels wide, so text that runs over would leave
// ink in the 90 columns to its right. The right edge is exclusive: column 110 itself has to stay
// white.
TEST_F(PaneDrawingTest, LongTextsEndInAnEllipsisInsideTheirRectangle) {
    auto fonts = make_pane_fonts(1.0);
    ASSERT_TRUE(fonts);
    auto canvas = Canvas::make(200, 40);
    canvas->fill(0xFFFFFF);
    const std::string text(200, 'W');
    draw_text(*canvas, *fonts->body, text, 0x000000, {10, 0, 110, 40}, kOneLineCut);
    for (int y = 0; y < 40; ++y) {
        // Asserting stops at the first stray pixel; an expectation could report up to 40 * 90 =
        // 3600 of them.
        for (int x = 110; x < 200; ++x) ASSERT_EQ(canvas->pixel(x, y), 0xFFFFFFu) << x << "," << y;
    }
    // An empty text still takes the height of one line, so a row does not collapse when its text
    // is missing.
    EXPECT_EQ(measure_text(*fonts->body, "", 100, kOneLine).height, fonts->body->line_height());
    const auto wrapped = measure_text(*fonts->body, "many words that do not fit on one narrow line", 80, kWrapped);
    EXPECT_LE(wrapped.width, 80);
    EXPECT_GT(wrapped.height, fonts->body->line_height());
    // A name that is one long word (a peer's choice) breaks between characters.
    const std::string word(5000, 'm');
    const auto broken = measure_text(*fonts->body, "\u201C" + word + "\u201D wants to pair", 200, kWrapped);
    EXPECT_LE(broken.width, 200);
    EXPECT_GE(broken.height / fonts->body->line_height(), 5000 * fonts->body->width(U"m") / 200);
}

TEST_F(PaneDrawingTest, TheQrSquareStaysWithinItsLimitsAndDecodesToTheLink) {
    test::TempFolder folder;
    // A limit of 100 is less than the pane needs, which forces the QR square down to its smallest
    // size. The other picture has no limit and gets the largest.
    const auto short_limit = render_pane_picture({.height_limit = 100, .snapshot = &link_, .pairing = true}, 1.0, false);
    const auto tall = render_pane_picture({.snapshot = &link_, .pairing = true}, 1.0, false);
    ASSERT_TRUE(short_limit && tall);
    // 544 DIPs at most and 180 at least: the content's height changes by the difference.
    EXPECT_EQ(tall->height - short_limit->height, 544 - 180);
    // The smaller picture is the one decoded, since its modules are the finest and the hardest to
    // read.
    ASSERT_TRUE(write_png_rgb(folder.path() / "qr.png", short_limit->width, short_limit->height, short_limit->rgb));
    // Skipping comes after the size checks, so these still run on a machine without the decoder.
    if (!std::filesystem::exists("/usr/bin/zbarimg")) GTEST_SKIP() << "zbarimg is not installed";
    // With --raw the decoder prints the content without naming the kind of code, and ends it with
    // a newline, which the comparison adds to the link.
    const auto decoded = test::run_child("/usr/bin/zbarimg", {"--raw", "-q", (folder.path() / "qr.png").string()}, {});
    EXPECT_EQ(decoded.out, *link_.pairing_link + "\n") << decoded.output();
}

// The ink of a text drawn on one line at the left of a white canvas.
std::vector<std::uint32_t> drawn_line(FontFace& font, const std::string& text) {
    // The size is the same for each text, so two results can be compared pixel by pixel.
    auto canvas = Canvas::make(200, 30);
    canvas->fill(0xFFFFFF);
    draw_text(*canvas, font, text, 0x000000, {0, 0, 200, 30}, kOneLine);
    return canvas->pixels();
}

TEST_F(PaneDrawingTest, ControlCharactersDrawNothingAndATabIsABlank) {
    auto fonts = make_pane_fonts(1.0);
    ASSERT_TRUE(fonts);
    struct Case {
        const char* what;
        // The text with \x7f is split before its b, because b is a hex digit and would otherwise
        // become part of the escape.
        std::string text;
        std::string same_as;
    } const cases[] = {
        {"C0 and DEL", "a\x01\x1b\x7f" "b", "ab"},
        {"C1", "a\u0085\u009b" "b", "ab"},
        {"a tab", "a\tb", "a b"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(drawn_line(*fonts->body, c.text), drawn_line(*fonts->body, c.same_as)) << c.what;
        // Measured as well as drawn: a control character that leaves no ink could still take up
        // width and shift whatever is placed after it.
        EXPECT_EQ(measure_text(*fonts->body, c.text, 200, kOneLine), measure_text(*fonts->body, c.same_as, 200, kOneLine)) << c.what;
    }
}

TEST_F(PaneDrawingTest, ACharacterDejaVuSansLacksIsDrawnFromAnotherFontNotAsABox) {
    auto fonts = make_pane_fonts(1.0);
    ASSERT_TRUE(fonts);
    // U+1D400 (a bold mathematical A) is in DejaVu Serif, not in Sans; U+10FFFD is in no font:
    // that one is Sans's missing-glyph box.
    const auto box = drawn_line(*fonts->body, "\U0010FFFD");
    const auto bold_a = drawn_line(*fonts->body, "\U0001D400");
    // A blank is needed as a third picture. Differing from the box alone would also hold for a
    // letter that was dropped, and differing from the blank alone would also hold for the box.
    const auto blank = drawn_line(*fonts->body, " ");
    EXPECT_NE(box, blank) << "the box is drawn";
    EXPECT_NE(bold_a, blank) << "the letter is drawn";
    EXPECT_NE(bold_a, box);
}

// Builds a German locale in a temporary folder, so the test does not depend on which locales the
// machine has installed. It needs localedef and the locale sources, and is skipped without them.
TEST_F(PaneDrawingTest, DatesFollowTheUsersLocale) {
    test::TempFolder locales;
    if (!std::filesystem::exists("/usr/bin/localedef") || !std::filesystem::exists("/usr/share/i18n/locales/de_DE")) {
        GTEST_SKIP() << "no locale sources to make a German locale from";
    }
    const auto made = test::run_child("/usr/bin/localedef", {"-i", "de_DE", "-f", "UTF-8", (locales.path() / "de_DE.UTF-8").string()}, {});
    ASSERT_EQ(made.exit_code, 0) << made.output();
    test::ScopedEnvironment environment;
    // LOCPATH makes the C library look for locales in the temporary folder, where it finds the one
    // just made.
    environment.set("LOCPATH", locales.path().string());
    environment.set("TZ", "UTC");
    // LC_ALL and LC_TIME both outrank LANG, so either one left set would hide the values that the
    // cases give to LANG.
    environment.unset("LC_ALL");
    environment.unset("LC_TIME");
    // Makes the C library read TZ again now that it has changed.
    tzset();
    constexpr std::int64_t kMarchFifth = 1772719620;  // 2026-03-05 14:07 UTC
    // German has its own month name and the 24-hour clock. The C locale and one that does not
    // exist both give the English form, where 14:07 becomes 2:07 PM.
    struct Case {
        const char* lang;
        const char* text;
    } const cases[] = {
        {"de_DE.UTF-8", "Mär 5, 2026 14:07"},
        {"C.UTF-8", "Mar 5, 2026 2:07 PM"},
        {"", "Mar 5, 2026 2:07 PM"},
        {"xx_NOWHERE.UTF-8", "Mar 5, 2026 2:07 PM"},
    };
    for (const auto& c : cases) {
        // LANG changes between calls in one process, so the function may not keep the locale of
        // its first call.
        environment.set("LANG", c.lang);
        EXPECT_EQ(format_local_date(kMarchFifth), c.text) << c.lang;
    }
    environment.unset("TZ");
    tzset();
}

// Times beyond either end of the range give no value, so the caller can leave the date out and not
// show a wrong one. Zero is an ordinary time and has a date.
TEST_F(PaneDrawingTest, DatesAreLocalAndOutOfRangeTimesHaveNone) {
    EXPECT_TRUE(format_local_date(0).has_value());
    EXPECT_FALSE(format_local_date(std::numeric_limits<std::int64_t>::max()).has_value());
    EXPECT_FALSE(format_local_date(-11644473601).has_value());
    // The short form is the bare first 16 characters; the ellipsis seen on the request card is
    // added by the pane. An id that is already shorter is kept whole.
    EXPECT_EQ(short_device_id(std::string(64, 'a')), std::string(16, 'a'));
    EXPECT_EQ(short_device_id("short"), "short");
}

}  // namespace
}  // namespace corvane::tray
