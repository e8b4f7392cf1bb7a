/*
 * Follows key events from a usage code and a modifier mask to the scan-code records handed to the
 * system, and checks the exact batches. The first tests look at the key tables alone; most others
 * go through an injector, where a press can be wrapped in missing modifiers, swallowed for
 * Ctrl+Alt+Del, or merely logged. Keyboard bundles a recording system with an injector, and
 * reading its batches also empties them, so a check sees just what came after the one before. The
 * secure attention record is shared between tests and has to be reset before one relies on it.
 */
#include <gtest/gtest.h>

#include <X11/keysym.h>

#include "desktop/key_injection.hpp"
#include "desktop/mouse_injection.hpp"
#include "desktop/secure_attention.hpp"
#include "desktop/usage_keys.hpp"
#include "host/input_fixture.hpp"
#include "support/log_capture.hpp"
#include "linux/secure_attention_linux.hpp"

namespace corvane::host {
namespace {

using platform::KeyboardInput;
using platform::MouseInput;
using protocol::KeyEvent;
using testing::RecordingInput;
using testing::TestClock;

using testing::kFullHd;

using testing::down;
using testing::up;

using Batches = std::vector<std::vector<platform::InputRecord>>;

// Waits first, since requests are handed over on the injector thread, then takes what was recorded
// and drops the thread names. Taking empties the record, so a call also serves to discard batches
// a test doesn't care about.
Batches batches_of(RecordingInput& system, InputInjector& injector) {
    testing::flush(injector);
    Batches batches;
    for (auto& batch : system.take()) batches.push_back(std::move(batch.records));
    return batches;
}

struct Keyboard {
    explicit Keyboard(InputMode mode = InputMode::Inject, bool local_system = false)
        : system(std::make_shared<RecordingInput>()),
          injector(new_input_injector(testing::make_services(system, clock, local_system), mode, kFullHd, 1.0)) {
        // Clears the calls and look-ups left by an earlier test. A test that needs another state
        // of the record has to set it after making its Keyboard, as this line would overwrite it.
        platform::reset_secure_attention_record();
        // A new injector swaps Ctrl and Windows; the tests here expect the plain places unless
        // they ask for the swap.
        set_key_mode(*injector, false);
    }
    void key(std::int64_t usage, bool is_down, std::uint32_t modifiers = 0) {
        inject_key(*injector, KeyEvent{.usage = usage, .down = is_down, .modifiers = modifiers});
    }
    Batches batches() { return batches_of(*system, *injector); }

    // The order of these members matters: the services keep a reference to clock and the injector
    // is made from system, so clock has to be made first and destroyed last.
    TestClock clock;
    std::shared_ptr<RecordingInput> system;
    std::shared_ptr<InputInjector> injector;
};

TEST(KeyInjectionUsageKeys, TheSetOneScanCodeOfEveryUsage) {
    const std::uint16_t letters[] = {0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22, 0x23, 0x17, 0x24, 0x25, 0x26, 0x32,
                                     0x31, 0x18, 0x19, 0x10, 0x13, 0x1F, 0x14, 0x16, 0x2F, 0x11, 0x2D, 0x15, 0x2C};
    for (int i = 0; i < 26; ++i) EXPECT_EQ(key_for_usage(4 + i, false), (KeyRecord{letters[i], 0})) << 4 + i;
    const std::uint16_t keypad[] = {0x4F, 0x50, 0x51, 0x4B, 0x4C, 0x4D, 0x47, 0x48, 0x49, 0x52, 0x53};
    for (int i = 0; i < 11; ++i) EXPECT_EQ(key_for_usage(89 + i, false), (KeyRecord{keypad[i], 0})) << 89 + i;

    struct Case {
        std::int64_t usage;
        std::optional<KeyRecord> key;
    };
    // A second member of 1 marks an extended key, which tells keys with one scan code apart: 76
    // and 99 are both 0x53, the first extended. Usages 49 and 50 share 0x2B outright. The last
    // rows test the bounds: 4 + 65536 would become 4, the letter A, if the usage were cut to 16
    // bits, and must find no key.
    const Case cases[] = {
        {30, KeyRecord{0x02, 0}},  {38, KeyRecord{0x0A, 0}},  {39, KeyRecord{0x0B, 0}},  {40, KeyRecord{0x1C, 0}},
        {41, KeyRecord{0x01, 0}},  {42, KeyRecord{0x0E, 0}},  {43, KeyRecord{0x0F, 0}},  {44, KeyRecord{0x39, 0}},
        {45, KeyRecord{0x0C, 0}},  {46, KeyRecord{0x0D, 0}},  {47, KeyRecord{0x1A, 0}},  {48, KeyRecord{0x1B, 0}},
        {49, KeyRecord{0x2B, 0}},  {50, KeyRecord{0x2B, 0}},  {51, KeyRecord{0x27, 0}},  {52, KeyRecord{0x28, 0}},
        {53, KeyRecord{0x29, 0}},  {54, KeyRecord{0x33, 0}},  {55, KeyRecord{0x34, 0}},  {56, KeyRecord{0x35, 0}},
        {57, KeyRecord{0x3A, 0}},  {58, KeyRecord{0x3B, 0}},  {67, KeyRecord{0x44, 0}},  {68, KeyRecord{0x57, 0}},
        {69, KeyRecord{0x58, 0}},  {70, KeyRecord{0x37, 1}},  {71, KeyRecord{0x46, 0}},  {72, std::nullopt},
        {73, KeyRecord{0x52, 1}},  {74, KeyRecord{0x47, 1}},  {75, KeyRecord{0x49, 1}},  {76, KeyRecord{0x53, 1}},
        {77, KeyRecord{0x4F, 1}},  {78, KeyRecord{0x51, 1}},  {79, KeyRecord{0x4D, 1}},  {80, KeyRecord{0x4B, 1}},
        {81, KeyRecord{0x50, 1}},  {82, KeyRecord{0x48, 1}},  {83, KeyRecord{0x45, 0}},  {84, KeyRecord{0x35, 1}},
        {85, KeyRecord{0x37, 0}},  {86, KeyRecord{0x4A, 0}},  {87, KeyRecord{0x4E, 0}},  {88, KeyRecord{0x1C, 1}},
        {100, KeyRecord{0x56, 0}}, {101, KeyRecord{0x5D, 1}}, {102, std::nullopt},       {103, std::nullopt},
        {104, KeyRecord{0x64, 0}}, {110, KeyRecord{0x6A, 0}}, {114, KeyRecord{0x6E, 0}}, {115, KeyRecord{0x76, 0}},
        {116, std::nullopt},       {134, std::nullopt},       {135, KeyRecord{0x73, 0}}, {136, KeyRecord{0x70, 0}},
        {137, KeyRecord{0x7D, 0}}, {138, KeyRecord{0x79, 0}}, {139, KeyRecord{0x7B, 0}}, {140, std::nullopt},
        {223, std::nullopt},       {224, KeyRecord{0x1D, 0}}, {225, KeyRecord{0x2A, 0}},
        {226, KeyRecord{0x38, 0}}, {227, KeyRecord{0x5B, 1}}, {228, KeyRecord{0x1D, 1}}, {229, KeyRecord{0x36, 0}},
        {230, KeyRecord{0x38, 1}}, {231, KeyRecord{0x5C, 1}}, {232, std::nullopt},       {0, std::nullopt},
        {3, std::nullopt},         {-4, std::nullopt},        {4 + 65536, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(key_for_usage(c.usage, false), c.key) << c.usage;

    // The swap stays on its side of the keyboard: left Ctrl (224) becomes the left Windows key
    // 0x5B and right Ctrl (228) the right one, 0x5C, and the other way round. Shift, Alt and the
    // letter are untouched.
    const Case swapped[] = {
        {224, KeyRecord{0x5B, 1}}, {227, KeyRecord{0x1D, 0}}, {228, KeyRecord{0x5C, 1}}, {231, KeyRecord{0x1D, 1}},
        {225, KeyRecord{0x2A, 0}}, {226, KeyRecord{0x38, 0}}, {4, KeyRecord{0x1E, 0}},   {72, std::nullopt},
    };
    for (const auto& c : swapped) EXPECT_EQ(key_for_usage(c.usage, true), c.key) << c.usage;
}

TEST(KeyInjectionUsageKeys, TheModifiersAMaskNames) {
    const KeyRecord shift{0x2A, 0}, alt{0x38, 0}, ctrl{0x1D, 0}, win{0x5B, 1};
    // Bits 1, 2, 4 and 8 are Shift, Ctrl, Alt and Windows, yet the list comes in the order Shift,
    // Alt, Ctrl, Windows. The swap changes which key stands in a place, not the places. Bits above
    // 0xF name nothing.
    EXPECT_EQ(modifier_keys(false, 0xF), (std::vector{shift, alt, ctrl, win}));
    EXPECT_EQ(modifier_keys(true, 0xF), (std::vector{shift, alt, win, ctrl}));
    EXPECT_EQ(modifier_keys(true, 0x2), (std::vector{win}));
    EXPECT_EQ(modifier_keys(false, 0xF0), (std::vector<KeyRecord>{}));
    // Either side counts: the right Ctrl, 0x1D extended, holds the class that the left one asks
    // about. With no key held, the mask's bit is enough. An extended 0x2A is not a Shift, the
    // right one being 0x36, and a letter has no class even when it is held and the mask is full.
    EXPECT_TRUE(modifier_class_held({{0x1D, 1}}, false, 0, ctrl));
    EXPECT_TRUE(modifier_class_held({}, false, 4, alt));
    EXPECT_FALSE(modifier_class_held({{0x2A, 1}}, false, 0, shift));
    EXPECT_FALSE(modifier_class_held({{0x1E, 0}}, false, 0xF, KeyRecord{0x1E, 0}));
}

TEST(KeyInjection, MissingModifiersAreTypedAroundTheKey) {
    Keyboard keyboard;
    // The mask says Shift but none is held, so one is pressed just before the letter and let go
    // right after it, while the letter stays down. The release is sent bare, though its mask names
    // Shift too.
    keyboard.key(4, true, 1);
    EXPECT_EQ(keyboard.batches(), (Batches{{down(0x2A)}, {down(0x1E)}, {up(0x2A)}}));
    keyboard.key(4, false, 1);
    EXPECT_EQ(keyboard.batches(), (Batches{{up(0x1E)}}));

    // A modifier's own press is held before the missing ones are worked out.
    keyboard.key(229, true, 1);
    // The right Shift pressed above satisfies the mask's 1, although the left one is what would be
    // typed, so only Ctrl is missing.
    keyboard.key(4, true, 1 | 2);
    EXPECT_EQ(keyboard.batches(), (Batches{{down(0x36)}, {down(0x1D)}, {down(0x1E)}, {up(0x1D)}}));
    keyboard.key(4, false, 1 | 2);
    keyboard.key(229, false, 0);
    EXPECT_EQ(keyboard.batches(), (Batches{{up(0x1E)}, {up(0x36)}}));
    EXPECT_TRUE(keyboard.injector->state.held_keys.empty());

    // All four, in their order, released the other way round.
    keyboard.key(7, true, 0xF);
    EXPECT_EQ(keyboard.batches(),
              (Batches{{down(0x2A), down(0x38), down(0x1D), down(0x5B, true)}, {down(0x20)}, {up(0x5B, true), up(0x1D), up(0x38), up(0x2A)}}));
}

TEST(KeyInjection, SwappedCtrlAndWindowsKeys) {
    Keyboard keyboard;
    set_key_mode(*keyboard.injector, true);
    keyboard.key(227, true);
    keyboard.key(224, true);
    EXPECT_EQ(keyboard.batches(), (Batches{{down(0x1D)}, {down(0x5B, true)}}));
    keyboard.key(227, false);
    keyboard.key(224, false);
    keyboard.batches();
    keyboard.key(6, true, 2);  // Command+C from an Apple keyboard: Ctrl+C here
    // The mask's bit 2 goes through the swap as well: what is typed around the letter is 0x5B, not
    // 0x1D.
    EXPECT_EQ(keyboard.batches(), (Batches{{down(0x5B, true)}, {down(0x2E)}, {up(0x5B, true)}}));
}

TEST(KeyInjection, UsagesWithoutAKeyAndReleasesOfKeysNeverPressed) {
    Keyboard keyboard;
    test::LogCapture log;
    // A usage without a key is logged and dropped before its modifiers are typed: no Shift goes
    // out for the mask's 1.
    keyboard.key(72, true, 1);
    keyboard.key(231 + 1, false);
    // The injector has no press on record for this key and sends the release all the same; it
    // makes the only batch of the three calls.
    keyboard.key(5, false);
    EXPECT_EQ(keyboard.batches(), (Batches{{up(0x30)}}));
    EXPECT_EQ(log.targeted_lines(), (std::vector<std::string>{"INFO corvane::input: input: no PC key for usage 0x48",
                                                     "INFO corvane::input: input: no PC key for usage 0xe8"}));
}

TEST(KeyInjection, CtrlAltDelUnderTheServiceRaisesTheSecureAttentionSequence) {
    for (const std::int64_t del : {76, 99}) {
        Keyboard keyboard(InputMode::Inject, true);
        test::LogCapture log;
        keyboard.key(224, true, 2);
        keyboard.key(226, true, 6);
        keyboard.key(del, true, 6);
        keyboard.key(del, false, 6);
        keyboard.key(226, false, 2);
        keyboard.key(224, false, 0);
        // Ctrl and Alt go out as ordinary keys, while both the press and the release of Delete are
        // kept back. A release let through would be one without a press.
        EXPECT_EQ(keyboard.batches(), (Batches{{down(0x1D)}, {down(0x38)}, {up(0x38)}, {up(0x1D)}})) << del;
        EXPECT_EQ(platform::read_secure_attention_record().sas_calls, std::vector<bool>{false});
        EXPECT_EQ(testing::count_containing(log.targeted_lines(), "input: Ctrl+Alt+Del sent (SendSAS)"), 1u);
        EXPECT_EQ(testing::count_containing(log.targeted_lines(), "key usage"), 0u);
        // The release of Delete ends the swallowing. Were the mark left behind, a later Delete
        // could lose its release.
        EXPECT_FALSE(keyboard.injector->state.swallowed_key);
    }
}

TEST(KeyInjection, CtrlAltDelFromTheMaskAloneAndWithSwappedKeys) {
    Keyboard keyboard(InputMode::Inject, true);
    // No Ctrl or Alt is held here; the mask alone makes the combination, and neither key is typed
    // for it.
    keyboard.key(76, true, 2 | 4);
    keyboard.key(76, false, 2 | 4);
    set_key_mode(*keyboard.injector, true);
    keyboard.key(76, true, 2 | 4);  // under the swap the mask's Ctrl is the Windows key
    // The mask is already 0, yet this release is kept back too: it is matched to the swallowed
    // press and not to the modifiers.
    keyboard.key(76, false, 0);
    keyboard.key(76, true, 4);  // Alt alone: a plain Delete
    keyboard.key(76, false, 4);
    EXPECT_EQ(keyboard.batches(), (Batches{{down(0x38)}, {down(0x53, true)}, {up(0x38)}, {up(0x53, true)}}));
    // The press under the swap counted as well, so the combination is told from the mask's own
    // bits and not from the keys they turn into.
    EXPECT_EQ(platform::read_secure_attention_record().sas_calls.size(), 2u);
    // Both looked SendSAS up once.
    EXPECT_EQ(platform::read_secure_attention_record().library_loads, 1);
    EXPECT_EQ(platform::read_secure_attention_record().entry_lookups, 1);
}

// This system's own: a Linux desktop has no secure attention sequence and takes the three keys,
// under the service too, and no policy is touched.
TEST(KeyInjection, WithoutASecureAttentionSequenceCtrlAltDelIsPostedAsItsThreeKeys) {
    Keyboard keyboard(InputMode::Inject, true);
    // Comes after the Keyboard is made, since its constructor sets the record up again.
    platform::forget_secure_attention_record();
    test::LogCapture log;
    keyboard.key(224, true, 2);
    keyboard.key(226, true, 6);
    keyboard.key(76, true, 6);
    keyboard.key(76, false, 6);
    EXPECT_EQ(keyboard.batches(), (Batches{{down(0x1D)}, {down(0x38)}, {down(0x53, true)}, {up(0x53, true)}}));
    EXPECT_EQ(testing::count_containing(log.targeted_lines(),
                                        "input: this PC has no secure attention sequence; Ctrl+Alt+Del posted as its "
                                        "three keys"),
              1u);
    EXPECT_EQ(platform::read_secure_attention_record().library_loads, 0);
    EXPECT_FALSE(platform::read_software_sas_generation());
}

TEST(KeyInjection, CtrlAltDelOutsideTheServiceIsPostedAsKeys) {
    Keyboard keyboard(InputMode::Inject, false);
    test::LogCapture log;
    keyboard.key(76, true, 6);
    keyboard.key(76, false, 6);
    // The missing modifiers go down in the order of modifier_keys, Alt before Ctrl, and come up in
    // reverse before Delete itself does.
    EXPECT_EQ(keyboard.batches(), (Batches{{down(0x38), down(0x1D)},
                                           {down(0x53, true)},
                                           {up(0x1D), up(0x38)},
                                           {up(0x53, true)}}));
    EXPECT_EQ(log.targeted_lines(), std::vector<std::string>{
                               "INFO corvane::input: input: Ctrl+Alt+Del needs the host installed as a service; posted as keys"});
    EXPECT_TRUE(platform::read_secure_attention_record().sas_calls.empty());
}

TEST(KeyInjection, CtrlAltDelInTheModesThatInjectNothing) {
    for (const auto mode : {InputMode::MoveOnly, InputMode::DryRun}) {
        // The mode decides before the service does: either way the same line is logged, once for
        // press and release together, and SendSAS is not even looked up.
        for (const bool local_system : {false, true}) {
            Keyboard keyboard(mode, local_system);
            test::LogCapture log;
            keyboard.key(76, true, 6);
            keyboard.key(76, false, 6);
            EXPECT_TRUE(keyboard.batches().empty());
            EXPECT_EQ(log.targeted_lines(), std::vector<std::string>{fmt::format(
                                       "INFO corvane::input: input ({}, not injected): Ctrl+Alt+Del", input_mode_name(mode))});
            EXPECT_EQ(platform::read_secure_attention_record().library_loads, 0);
        }
    }
}

TEST(KeyInjection, WithoutSendSasCtrlAltDelDoesNothingAndWarnsOnce) {
    struct Case {
        bool library, entry;
        const char* warning;
    };
    const Case cases[] = {
        {false, true, "WARN corvane::input: input: no sas.dll for Ctrl+Alt+Del (the specified module could not be found)"},
        {true, false,
         "WARN corvane::input: input: sas.dll has no SendSAS for Ctrl+Alt+Del (the specified procedure could not be found)"},
    };
    for (const auto& c : cases) {
        Keyboard keyboard(InputMode::Inject, true);
        platform::reset_secure_attention_record({.library_present = c.library, .entry_present = c.entry});
        test::LogCapture log;
        // Two presses give one warning and one load attempt, so a failed look-up is remembered
        // like a good one. The three keys are not posted in its place.
        for (int i = 0; i < 2; ++i) {
            keyboard.key(76, true, 6);
            keyboard.key(76, false, 6);
        }
        EXPECT_TRUE(keyboard.batches().empty());
        EXPECT_EQ(log.targeted_lines(), std::vector<std::string>{c.warning});
        EXPECT_EQ(platform::read_secure_attention_record().library_loads, 1);
    }
}

TEST(KeyInjectionSecureAttention, ThePolicyLetsServicesRaiseTheSequence) {
    struct Case {
        std::optional<std::uint32_t> before;
        bool writable;
        std::optional<std::uint32_t> after;
        std::vector<std::string> lines;
    };
    const std::string tail = ", for a client's Ctrl+Alt+Del";
    // The policy is treated as bits, and 1 is added without touching the rest: 2 becomes 3. Values
    // that hold that bit already, 1, 3 and 7, are left alone without a line. Where the policy
    // can't be written it stays at 0, and a warning takes the place of the report.
    const Case cases[] = {
        {std::nullopt, true, 1, {"INFO corvane::input: input: SoftwareSASGeneration set to 1 (was not set)" + tail}},
        {0, true, 1, {"INFO corvane::input: input: SoftwareSASGeneration set to 1 (was 0)" + tail}},
        {2, true, 3, {"INFO corvane::input: input: SoftwareSASGeneration set to 3 (was 2)" + tail}},
        {1, true, 1, {}},
        {3, true, 3, {}},
        {7, true, 7, {}},
        {0, false, 0,
         {"WARN corvane::input: input: could not set SoftwareSASGeneration to 1 (access is denied): a client's "
          "Ctrl+Alt+Del will do nothing"}},
    };
    for (const auto& c : cases) {
        platform::reset_secure_attention_record({.policy = c.before, .policy_writable = c.writable});
        test::LogCapture log;
        ensure_software_sas();
        EXPECT_EQ(platform::read_secure_attention_record().policy, c.after);
        EXPECT_EQ(log.targeted_lines(), c.lines);
    }
}

TEST(KeyInjection, TheSessionsEndReleasesWhatIsHeldInOneBatch) {
    Keyboard keyboard;
    keyboard.key(225, true);
    inject_button(*keyboard.injector, {.button = protocol::MouseButton::Left, .down = true});
    keyboard.batches();
    release_held_input(*keyboard.injector);
    EXPECT_EQ(keyboard.batches(), (Batches{{MouseInput{.flags = MouseInput::kLeftUp}, up(0x2A)}}));
    EXPECT_TRUE(keyboard.injector->state.held_keys.empty());
    EXPECT_TRUE(keyboard.injector->state.held_buttons.empty());
    // The first call also cleared what was held, so a second one has nothing to send.
    release_held_input(*keyboard.injector);
    EXPECT_TRUE(keyboard.batches().empty());

    // Dry-run notes a held button though none was pressed on the system; the session's end has to
    // forget it without sending a release.
    Keyboard dry(InputMode::DryRun);
    inject_button(*dry.injector, {.button = protocol::MouseButton::Right, .down = true});
    EXPECT_EQ(dry.injector->state.held_buttons.size(), 1u);
    release_held_input(*dry.injector);
    EXPECT_TRUE(dry.injector->state.held_buttons.empty());
    EXPECT_TRUE(dry.batches().empty());
}

TEST(KeyInjectionX11, KeysArriveWithTheirModifiers) {
    testing::XDesktop desktop;
    std::string why;
    if (!desktop.start({}, why)) GTEST_SKIP() << why;
    platform::reset_secure_attention_record();
    TestClock clock;
    const auto injector = new_input_injector(testing::make_services(desktop.system, clock, true), InputMode::Inject, kFullHd, 1.0);
    set_key_mode(*injector, false);
    const auto key = [&](std::int64_t usage, bool is_down, std::uint32_t modifiers) {
        inject_key(*injector, KeyEvent{.usage = usage, .down = is_down, .modifiers = modifiers});
    };
    using Keys = std::vector<std::pair<bool, std::uint32_t>>;

    key(4, true, 1);
    key(4, false, 1);
    key(82, true, 0);
    key(82, false, 0);
    testing::flush(*injector);
    // The expected keysyms name the key and not the character, hence XK_a under Shift. Usage 82
    // has to arrive as Up and not as the keypad's 8, which has the same scan code without the
    // extended mark.
    EXPECT_EQ(desktop.keys(), (Keys{{true, XK_Shift_L}, {true, XK_a}, {false, XK_Shift_L}, {false, XK_a}, {true, XK_Up}, {false, XK_Up}}));

    // Ctrl+Alt+Del: the secure attention sequence, and no Delete on the server.
    key(224, true, 2);
    key(226, true, 6);
    key(76, true, 6);
    key(76, false, 6);
    key(226, false, 2);
    key(224, false, 0);
    testing::flush(*injector);
    EXPECT_EQ(desktop.keys(), (Keys{{true, XK_Control_L}, {true, XK_Alt_L}, {false, XK_Alt_L}, {false, XK_Control_L}}));
    EXPECT_EQ(platform::read_secure_attention_record().sas_calls.size(), 1u);
    EXPECT_TRUE(desktop.recorder->keys_down().empty());
}

TEST(KeyInjectionX11, NothingStaysDownAfterTheSessionsEnd) {
    testing::XDesktop desktop;
    std::string why;
    if (!desktop.start({}, why)) GTEST_SKIP() << why;
    TestClock clock;
    const auto injector = new_input_injector(testing::make_services(desktop.system, clock), InputMode::Inject, kFullHd, 1.0);
    // Three modifiers and two plain keys. Usage 230 is an extended key, so its release has to
    // carry the extended mark again to let go of the right Alt and not the left.
    for (const std::int64_t usage : {225, 224, 230, 4, 44}) inject_key(*injector, KeyEvent{.usage = usage, .down = true});
    for (const auto button : {protocol::MouseButton::Left, protocol::MouseButton::Right, protocol::MouseButton::Back}) {
        inject_button(*injector, {.button = button, .down = true});
    }
    testing::flush(*injector);
    EXPECT_EQ(desktop.recorder->keys_down().size(), 5u);
    EXPECT_NE(desktop.recorder->button_mask(), 0u);

    release_held_input(*injector);
    testing::flush(*injector);
    EXPECT_TRUE(desktop.recorder->keys_down().empty());
    EXPECT_EQ(desktop.recorder->button_mask(), 0u);
    std::vector<unsigned> released_buttons;
    for (const auto& event : desktop.recorder->take()) {
        if (event.kind == test::XInputRecorder::Event::Kind::ButtonUp) released_buttons.push_back(event.detail);
    }
    // The order in which the buttons come up is not part of the check, so they are sorted. The
    // server numbers them 1 for left, 3 for right and 8 for back.
    std::ranges::sort(released_buttons);
    EXPECT_EQ(released_buttons, (std::vector<unsigned>{1, 3, 8}));
}

}  // namespace
}  // namespace corvane::host
