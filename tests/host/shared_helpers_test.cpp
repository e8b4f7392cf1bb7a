// The small list, text and conversion helpers of the host.
#include <gtest/gtest.h>

#include <memory>

#include "corvane/host/state_dir.hpp"
#include "desktop/gamepad_buttons.hpp"
#include "desktop/key_records.hpp"
#include "desktop/mouse_injection.hpp"
#include "session/session_notes.hpp"
#include "sound/sound_devices.hpp"
#include "state/error_values.hpp"
#include "video/encoder_lists.hpp"
#include "program/command_errors.hpp"
#include "program/command_line.hpp"
#include "program/size_text.hpp"
#include "corvane/host/saved_device.hpp"
#include "video/colour_tables.hpp"

namespace corvane::host {
namespace {

// Reading a size takes two steps: split_size_text cuts at the first small x, then parse_size_text
// reads both halves as 32-bit numbers. One leading plus is allowed in a half; a minus, a space or
// an empty half is refused.
TEST(SharedHelpersSizeText, WidthByHeight) {
    struct Case {
        const char* text;
        std::optional<PixelSize> size;
    };
    const Case cases[] = {
        {"1920x1080", PixelSize{1920, 1080}},
        {"+1920x+1080", PixelSize{1920, 1080}},
        {"0x0", PixelSize{0, 0}},
        {"4294967295x1", PixelSize{4294967295u, 1}},
        {"1920X1080", std::nullopt},
        {"x1080", std::nullopt},
        {"1920x", std::nullopt},
        {"+x1", std::nullopt},
        {"-1x5", std::nullopt},
        {"1x-5", std::nullopt},
        {"4294967296x1", std::nullopt},
        {"1920x1080x2", std::nullopt},
        {"1920 x1080", std::nullopt},
        {"++1x1", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto parts = split_size_text(c.text);
        // A text that does not split counts as no size, so both kinds of refusal compare equal to
        // nullopt.
        EXPECT_EQ(parts ? parse_size_text(*parts) : std::nullopt, c.size) << c.text;
    }
    // A capital X is no separator, so the split itself fails. "1x2x3" does split, into "1" and
    // "2x3", and it is the number parser that then refuses the second half. That is also how
    // "1920x1080x2" ends up as no size.
    EXPECT_EQ(split_size_text("1920X1080"), std::nullopt);
    const auto parts = split_size_text("1x2x3");
    ASSERT_TRUE(parts);
    EXPECT_EQ(parts->width, "1");
    EXPECT_EQ(parts->height, "2x3");
}

// Identifiers are compared with their case, so removing "aa" takes both of its records, wherever
// they stand, and leaves "AA". The remaining records keep their order.
TEST(SharedHelpersSavedDevices, RemovingADeviceRemovesEveryRecordOfIt) {
    std::vector<SavedDevice> devices{
        {"aa", "Laptop", 1700000000}, {"bb", "Phone", std::nullopt}, {"aa", "Laptop again", 1700000001},
        {"AA", "Other case", std::nullopt}};
    remove_device_records(devices, "aa");
    EXPECT_EQ(devices, (std::vector<SavedDevice>{{"bb", "Phone", std::nullopt}, {"AA", "Other case", std::nullopt}}));

    std::vector<std::pair<std::string, std::string>> pairs{{"cc", "Before"}};
    // Appending leaves the entries already in the list in front. The pairs carry the identifier
    // and the name; the optional time is dropped.
    append_device_pairs(pairs, devices);
    EXPECT_EQ(pairs, (std::vector<std::pair<std::string, std::string>>{{"cc", "Before"}, {"bb", "Phone"}, {"AA", "Other case"}}));
    EXPECT_EQ(saved_device_pairs(devices),
              (std::vector<std::pair<std::string, std::string>>{{"bb", "Phone"}, {"AA", "Other case"}}));
    EXPECT_TRUE(saved_device_pairs({}).empty());
}

// A record is a scan code followed by 1 for an extended key or 0 for a plain one. A modifier to
// add is dropped when a key of the same class is already held, on either side of the keyboard.
TEST(SharedHelpersKeyRecords, ModifiersAlreadyHeldAreNotPressedAgain) {
    struct Case {
        const char* what;
        std::vector<KeyRecord> add;
        HeldKeys held;
        std::vector<KeyRecord> kept;
    };
    // The classes seen here are Ctrl (29, plain or extended), Shift (plain 42 and 54), Alt (56,
    // plain or extended) and Win (extended 91 and 92). The extended mark therefore decides for
    // Shift and Win but not for Ctrl and Alt. A record without a class is kept whatever is held:
    // {42, 1} stays even while {42, 0} is down.
    const Case cases[] = {
        {"nothing held", {{29, 1}, {42, 0}}, {}, {{29, 1}, {42, 0}}},
        {"left and right Ctrl are one class", {{29, 1}}, {{29, 0}}, {}},
        {"an extended 42 held is no Shift", {{42, 0}}, {{42, 1}}, {{42, 0}}},
        {"right Shift held covers left Shift", {{42, 0}}, {{54, 0}}, {}},
        {"a plain 91 is no Win, whatever is held", {{91, 0}}, {{91, 1}, {92, 1}}, {{91, 0}}},
        {"left Win to add, right Win held", {{91, 1}}, {{92, 1}}, {}},
        {"a plain 92 held is no Win", {{91, 1}}, {{92, 0}}, {{91, 1}}},
        {"Alt by either side", {{56, 0}, {56, 1}}, {{56, 1}}, {}},
        {"other keys stay, order kept", {{30, 0}, {29, 0}, {31, 0}, {56, 0}}, {{29, 1}}, {{30, 0}, {31, 0}, {56, 0}}},
        {"an extended 42 to add has no class", {{42, 1}}, {{42, 0}}, {{42, 1}}},
    };
    for (const auto& c : cases) EXPECT_EQ(filter_modifier_keys(c.add, c.held), c.kept) << c.what;
}

// Flag 8 tells Windows to go by the scan code, which is why the virtual key stays 0, and flag 1
// marks an extended key. An extended 28 thus gets 8 + 1 = 9, a plain 30 just 8.
TEST(SharedHelpersKeyRecords, KeyboardInputsAreScanCodeRecords) {
    const auto inputs = keyboard_inputs({{28, 1}, {30, 0}});
    ASSERT_EQ(inputs.size(), 2u);
    EXPECT_EQ(inputs[0], (KeyboardInput{.virtual_key = 0, .scan_code = 28, .flags = 9}));
    EXPECT_EQ(inputs[1], (KeyboardInput{.virtual_key = 0, .scan_code = 30, .flags = 8}));
}

// Studio range puts black at Y 16 and white at 235, with 128 as the neutral value of U and V. Mid
// grey gives 16 + 219 * 128 / 255 = 125.9, so 126.
TEST(SharedHelpersColourTables, StudioRangeYuv) {
    const Rgb colours[] = {{0, 0, 0}, {255, 255, 255}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {128, 128, 128}};
    // Worked by hand from the BT.601 studio-range sums, rounded half away from zero.
    const std::vector<Yuv> expected{{16, 128, 128}, {235, 128, 128}, {82, 90, 240}, {145, 54, 34}, {41, 240, 110}, {126, 128, 128}};
    EXPECT_EQ(rgb_table_to_yuv(colours), expected);
}

// The second argument is the distance between pixels in bytes. With 4, the fourth byte of a pixel
// is skipped, and the 7, 8 at the end are dropped because they do not make up a whole pixel. Both
// layouts give the same bytes, turned round from B, G, R to R, G, B.
TEST(SharedHelpersColourTables, CollectsRgbFromBgrPixels) {
    const std::uint8_t bgra[] = {1, 2, 3, 255, 4, 5, 6, 255, 7, 8};
    EXPECT_EQ(collect_rgb_bytes(bgra, 4), (std::vector<std::uint8_t>{3, 2, 1, 6, 5, 4}));
    const std::uint8_t bgr[] = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(collect_rgb_bytes(bgr, 3), (std::vector<std::uint8_t>{3, 2, 1, 6, 5, 4}));
}

// A stride below 3 would read past the last pixel: the program stops in every build type.
TEST(SharedHelpersColourTablesDeathTest, AStrideBelowThreeStopsTheProgram) {
    const std::uint8_t pixels[] = {1, 2, 3, 4};
    // The call runs in a child process, and the pattern is matched against what that process
    // prints to standard error before it stops.
    EXPECT_DEATH(collect_rgb_bytes(pixels, 2), "a broken invariant .*a pixel of fewer than 3 bytes");
}

// The start error puts one fixed opening before the connect error's own text, so a detail such as
// "connection refused" comes last.
TEST(SharedHelpersCommandErrors, Texts) {
    EXPECT_EQ(hdr_display_usage_error(), Error("hdr-display ID on|off"));
    EXPECT_EQ(host_start_error(link::ConnectError::service_unreachable("connection refused")),
              Error("the host could not start: the service is unreachable: connection refused"));
    EXPECT_EQ(host_start_error(link::ConnectError::host_offline()), Error("the host could not start: the host is offline"));
}

// A word is put in quotes when it is empty or holds a space, a tab or a quote; others pass
// unchanged. An empty word needs its quotes, or it would vanish from the command line.
TEST(SharedHelpersCommandLine, QuotesByTheWindowsRules) {
    struct Case {
        const char* word;
        const char* quoted;
    };
    const Case cases[] = {
        {"run", "run"},
        {"C:\\Program Files\\Corvane\\corvane.exe", "\"C:\\Program Files\\Corvane\\corvane.exe\""},
        {"", "\"\""},
        {"a\tb", "\"a\tb\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"a\\\"b", "\"a\\\\\\\"b\""},
        {"end with space\\", "\"end with space\\\\\""},
        {"C:\\dir\\", "C:\\dir\\"},
        {"two words\\\\", "\"two words\\\\\\\\\""},
        {"a\\\\b c", "\"a\\\\b c\""},
    };
    for (const auto& c : cases) EXPECT_EQ(quote_arg(c.word), c.quoted) << c.word;
    const std::vector<std::string> args{"--state", "C:\\my state"};
    // The program name goes first, followed by the arguments in their order, with just the one
    // holding a space quoted.
    EXPECT_EQ(quote_args("run", args), (std::vector<std::string>{"run", "--state", "\"C:\\my state\""}));
}

// The records come out in the set's own order, not the order given: Back, Middle, Right is
// released as Right, Middle, Back. Back and Forward share the flag 0x0100, so the third field
// tells them apart, 1 for Back and 2 for Forward.
TEST(SharedHelpersReleaseRecords, OneReleasePerHeldButtonInTheSetsOrder) {
    using protocol::MouseButton;
    using platform::MouseInput;
    EXPECT_EQ(release_held_buttons({MouseButton::Left, MouseButton::Forward}),
              (std::vector<MouseInput>{{0, 0, 0, 0x0004}, {0, 0, 2, 0x0100}}));
    EXPECT_EQ(release_held_buttons({MouseButton::Back, MouseButton::Middle, MouseButton::Right}),
              (std::vector<MouseInput>{{0, 0, 0, 0x0010}, {0, 0, 0, 0x0040}, {0, 0, 1, 0x0100}}));
    EXPECT_TRUE(release_held_buttons({}).empty());
}

// The names follow the table, not the bit values: 0x1011 is 0x1000 for A, 0x0010 for Start and
// 0x0001 for Up. Bit 0x0800 has no name and is passed over, so sixteen set bits give fifteen
// names.
TEST(SharedHelpersGamepadButtons, NamesInTheTablesOrder) {
    EXPECT_EQ(pressed_button_names(0x1011), (std::vector<std::string_view>{"A", "Start", "Up"}));
    EXPECT_EQ(pressed_button_names(0xffff),
              (std::vector<std::string_view>{"A", "B", "X", "Y", "LB", "RB", "Back", "Start", "Guide", "LS", "RS", "Up",
                                             "Down", "Left", "Right"}));
    EXPECT_EQ(pressed_button_names(0x0800), std::vector<std::string_view>{});
}

// A name must hold both "cable" and "input", in whatever case, so the output side and "Cable-less
// speakers" fall out. One helper returns the names, the other their positions in the full list.
TEST(SharedHelpersCableNames, OnlyTheInputSideOfACable) {
    const std::vector<std::string> names{"CABLE Input (VB-Audio Virtual Cable)", "CABLE Output (VB-Audio Virtual Cable)",
                                         "Cable-less speakers", "Speakers", "cable 2 input"};
    EXPECT_EQ(filter_cable_names(names), (std::vector<std::string>{"CABLE Input (VB-Audio Virtual Cable)", "cable 2 input"}));
    EXPECT_EQ(filter_cable_devices(names), (std::vector<std::size_t>{0, 4}));
    EXPECT_TRUE(filter_cable_names({}).empty());
    const std::vector<std::string> two{"CABLE Input (VB-Audio Virtual Cable)", "Speakers"};
    EXPECT_EQ(match_devices_by_name(two, "cable"), (std::vector<std::size_t>{0}));
    // An empty part matches nothing, although an empty string is strictly speaking contained in
    // any name.
    EXPECT_TRUE(match_devices_by_name(two, "").empty());
}

TEST(SharedHelpersEncoderLists, NamesReleaseTheirMakersAndKeyframesArePositions) {
    auto released = std::make_shared<int>(0);
    struct Maker {
        std::shared_ptr<int> count;
        Maker(std::shared_ptr<int> c) : count(std::move(c)) {}
        // The moved-from object is left with a null pointer, so its destructor counts nothing.
        // Without that, moves inside the vector would be counted as releases.
        Maker(Maker&& other) noexcept : count(std::move(other.count)) {}
        ~Maker() {
            if (count) ++*count;
        }
    };
    std::vector<std::pair<Maker, std::string>> found;
    found.emplace_back(Maker(released), "Intel Quick Sync HEVC Encoder MFT");
    found.emplace_back(Maker(released), "unnamed encoder");
    *released = 0;
    // The list is given away with its makers. The count of 2 shows that each maker was destroyed,
    // and that neither was released twice.
    EXPECT_EQ(encoder_names(std::move(found)),
              (std::vector<std::string>{"Intel Quick Sync HEVC Encoder MFT", "unnamed encoder"}));
    EXPECT_EQ(*released, 2);

    // A type local to this test can be passed because keyframe_positions is generic over the frame
    // type and reads its keyframe member.
    struct Frame {
        bool keyframe;
    };
    const Frame frames[] = {{true}, {false}, {false}, {true}, {false}};
    EXPECT_EQ(keyframe_positions(std::span<const Frame>(frames)), (std::vector<std::size_t>{0, 3}));
    EXPECT_TRUE(keyframe_positions(std::span<const Frame>()).empty());
}

// Empty notes leave no gap: four entries with two present give a list of two. The offered features
// are views and come back as strings of their own.
TEST(SharedHelpersSessionNotes, PresentNotesAndLetThroughFeaturesKeepTheirOrder) {
    const std::optional<std::string> notes[] = {"fps 30", std::nullopt, "bitrate 8 Mbit/s", std::nullopt};
    EXPECT_EQ(collect_quality_notes(notes), (std::vector<std::string>{"fps 30", "bitrate 8 Mbit/s"}));
    const std::vector<std::string_view> offered{"pen", "clipboard", "hdr"};
    EXPECT_EQ(collect_offered_features(offered), (std::vector<std::string>{"pen", "clipboard", "hdr"}));
}

// A context goes in front of what it wraps, joined by a colon, so the outermost text is read
// first. These helpers fold such a chain and a second error into one text.
TEST(SharedHelpersErrorValues, FixedTextsWithTheOtherErrorInside) {
    const Error system("Access is denied. (os error 5)");
    const Error layered = Error("the session's desktop").context("could not lock through the session");
    EXPECT_EQ(then_error(layered, system),
              Error("could not lock through the session: the session's desktop; then Access is denied. (os error 5)"));
    EXPECT_EQ(no_signed_in_user_error(system), Error("no one is signed in to lock it for (Access is denied. (os error 5))"));
    // The same wording opens the message SettingsFile::save gives when its file cannot be written.
    EXPECT_EQ(settings_keep_error("/s/settings.json", system),
              Error("could not keep them in /s/settings.json: Access is denied. (os error 5)"));
    EXPECT_EQ(join_error_context("/s/identity.bin", "invalid: an identity secret is 32 bytes"),
              Error("/s/identity.bin: invalid: an identity secret is 32 bytes"));
    EXPECT_EQ(clipboard_empty_failed(system), Error("the clipboard could not be emptied: Access is denied. (os error 5)"));
    EXPECT_EQ(clipboard_memory_failed(system), Error("no memory for the clipboard: Access is denied. (os error 5)"));
    EXPECT_EQ(answer_not_understood(Error("expected value at line 1 column 1")),
              Error("the host's answer was not understood: expected value at line 1 column 1"));
    EXPECT_EQ(error_chain_text(layered), Error("could not lock through the session: the session's desktop"));
}

// Paths compare component by component, so these checks are about the added name being the last
// component. A folder that already ends in a slash gains no empty component in between.
TEST(SharedHelpersPathJoins, EveryFormAppendsTheNameAsTheLastComponent) {
    EXPECT_EQ(join_path("/state/host", "paired.json"), std::filesystem::path("/state/host/paired.json"));
    EXPECT_EQ(join_path_owned("/state/host", std::string("host.lock")), std::filesystem::path("/state/host/host.lock"));
    EXPECT_EQ(path_with_name("/opt/Corvane", std::string("update")), std::filesystem::path("/opt/Corvane/update"));
    EXPECT_EQ(path_with_str("/opt/Corvane/", "corvane.new"), std::filesystem::path("/opt/Corvane/corvane.new"));
}

}  // namespace
}  // namespace corvane::host
