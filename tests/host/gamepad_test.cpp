/*
 * Drives the gamepad code from finding the bus to removing the pads, against a fake bus that
 * records the requests it gets. A test opens slots with open_gamepad_bus, feeds them plug changes
 * through apply_gamepad_change and reports through store_gamepad_state, then compares the request
 * bytes and the gamepad's log lines. Time comes from a clock that the tests move by hand, so the
 * one-second silence and the quarter-second log limit are checked without sleeping. A controller
 * has to be plugged in before its states are taken. The slots use the fixture's bus and clock, so
 * they must go before the fixture does.
 */
#include <gtest/gtest.h>

#include "desktop/gamepad_driver_bus.hpp"
#include "desktop/gamepad_dry_run_bus.hpp"
#include "desktop/gamepad_slots.hpp"
#include "support/log_capture.hpp"
#include "support/fake_gamepad_bus.hpp"

namespace corvane::host {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Lines = std::vector<std::string>;

constexpr const char* kBusPath = "\\\\?\\vigembus";

class GamepadTest : public ::testing::Test {
protected:
    // The returned function reads now_ through the fixture on each call, so adding to now_ also
    // moves time for slots that are already open.
    std::function<Clock::time_point()> clock() {
        return [this] { return now_; };
    }

    // For modes that are expected to open; a test of a refusal calls open_gamepad_bus itself,
    // because the result is dereferenced here. The fake bus needs no set-up for this, as it starts
    // with a device that answers.
    GamepadSlots open_slots(InputMode mode = InputMode::Inject) {
        auto slots = open_gamepad_bus(mode, bus_, clock());
        EXPECT_TRUE(slots);
        return std::move(*slots);
    }

    // Lines of the gamepad's own target only.
    Lines lines() const {
        Lines found;
        // Lines of other targets are left out so that a test can compare the whole list, or take
        // back() as the gamepad's newest line.
        for (const auto& line : log_.targeted_lines())
            if (line.find("corvane::gamepad") != std::string::npos) found.push_back(line);
        return found;
    }

    test::FakeGamepadBus bus_;
    // Moves only when a test adds to it.
    Clock::time_point now_{};
    test::LogCapture log_;
};

// Each case lists the devices in the order they are tried, and a failure leads on to the next
// device. Only when none is left does connecting fail, with the last error met: "old" is refused
// and then a device gives error 13, so the text is "win error: 13" and not the version mismatch.
TEST_F(GamepadTest, TheDriverIsTheFirstDeviceThatTakesTheVersionCheck) {
    struct Case {
        const char* what;
        std::function<void(test::FakeGamepadBus&)> set_up;
        std::optional<std::string> error;  // none: connected to "good"
        // Expected for an empty list alone. A list that cannot be read or a device that refuses
        // leaves it false, which separates a PC without the driver from one whose driver failed.
        bool no_device = false;
    };
    const Case cases[] = {
        {"one device that answers", [](auto& bus) { bus.set_interfaces({std::string("good")}); }, std::nullopt},
        {"no device of the class", [](auto& bus) { bus.set_interfaces({}); }, "bus not found", true},
        {"the class cannot be listed", [](auto& bus) { bus.set_list_error(5); }, "win error: 5"},
        {"a device whose details cannot be read, then one that answers",
         [](auto& bus) { bus.set_interfaces({std::unexpected(122u), std::string("good")}); }, std::nullopt},
        {"a device that cannot be opened", [](auto& bus) {
             bus.set_interfaces({std::string("locked")});
             bus.set_open_error("locked", 5);
         },
         "bus access failed: 5"},
        {"an old driver, then one that answers", [](auto& bus) {
             bus.set_interfaces({std::string("old"), std::string("good")});
             bus.set_version_refused("old");
         },
         std::nullopt},
        {"only an old driver", [](auto& bus) {
             bus.set_interfaces({std::string("old")});
             bus.set_version_refused("old");
         },
         "bus version mismatch"},
        {"the last failure counts", [](auto& bus) {
             bus.set_interfaces({std::string("old"), std::unexpected(13u)});
             bus.set_version_refused("old");
         },
         "win error: 13"},
    };
    for (const auto& c : cases) {
        // A new bus for each case, so the requests and connections counted below belong to this
        // case.
        test::FakeGamepadBus bus;
        c.set_up(bus);
        const auto connected = connect_gamepad_driver(bus);
        if (c.error) {
            ASSERT_FALSE(connected) << c.what;
            EXPECT_EQ(connected.error().text, *c.error) << c.what;
            EXPECT_EQ(connected.error().no_device, c.no_device) << c.what;
            // Failing must leave no connection open, even when a device was opened and then
            // refused the version check.
            EXPECT_EQ(bus.open_connections(), 0) << c.what;
            continue;
        }
        ASSERT_TRUE(connected) << c.what;
        // A refused device is closed again.
        EXPECT_EQ(bus.open_connections(), 1) << c.what;
        const auto checks = bus.requests(kBusVersionCheck);
        ASSERT_FALSE(checks.empty()) << c.what;
        // The last check belongs to the device that was kept; an old driver tried before it leaves
        // an earlier entry.
        EXPECT_EQ(checks.back().path, "good") << c.what;
        // The request's own length, 8, and then the value 1, each as a little-endian 32-bit
        // number.
        EXPECT_EQ(checks.back().input, (Bytes{8, 0, 0, 0, 1, 0, 0, 0})) << c.what;
    }
}

// MoveOnly yields no slots and says nothing about it, DryRun yields slots without the driver, and
// Inject yields them only if a device can be connected.
TEST_F(GamepadTest, OpeningFollowsTheInputModeAndSaysWhyThereAreNoPads) {
    EXPECT_FALSE(open_gamepad_bus(InputMode::MoveOnly, bus_, clock()));
    EXPECT_TRUE(lines().empty());
    EXPECT_TRUE(bus_.requests().empty());

    EXPECT_TRUE(open_gamepad_bus(InputMode::DryRun, bus_, clock()));
    // Still no request after the dry run opened, so that mode works on a PC without the driver.
    EXPECT_TRUE(bus_.requests().empty());

    bus_.set_interfaces({});
    EXPECT_FALSE(open_gamepad_bus(InputMode::Inject, bus_, clock()));
    // A list that cannot be read is told as a WARN with its error, while the empty list above is
    // only an INFO. The caller gets no slots either way.
    bus_.set_list_error(1168);
    EXPECT_FALSE(open_gamepad_bus(InputMode::Inject, bus_, clock()));
    EXPECT_EQ(lines(), (Lines{"INFO corvane::gamepad: gamepad: no ViGEmBus driver and no virtual pads on this PC (no "
                              "virtual pads), so a client's controllers stay with the client",
                              "WARN corvane::gamepad: gamepad: the ViGEmBus driver did not answer (win error: 1168); not "
                              "offering controllers"}));
    // This machine has no such bus.
    EXPECT_FALSE(open_gamepad_bus(InputMode::Inject));
}

// Without the driver, a system that makes pads itself gets the controllers: each slot's pad is
// made when plugged in, takes the reports and goes when unplugged.
TEST_F(GamepadTest, WithoutTheDriverTheSystemsOwnPadsTakeTheControllers) {
    // Shared between the test and the pads, because a pad lives inside the slots and its
    // destructor still has to count itself here.
    struct Made {
        std::vector<std::size_t> slots;
        std::vector<platform::PadState> states;
        int gone = 0;
    };
    auto made = std::make_shared<Made>();
    class RecordedPad final : public platform::VirtualPad {
    public:
        explicit RecordedPad(std::shared_ptr<Made> made) : made_(std::move(made)) {}
        // Destroying the pad is what counts as unplugging it, so gone rises when the slot lets go
        // of its pad.
        ~RecordedPad() override { ++made_->gone; }
        Status report(const platform::PadState& state) override {
            made_->states.push_back(state);
            return {};
        }

    private:
        std::shared_ptr<Made> made_;
    };
    class RecordedPads final : public platform::VirtualPads {
    public:
        explicit RecordedPads(std::shared_ptr<Made> made) : made_(std::move(made)) {}
        Result<std::unique_ptr<platform::VirtualPad>> make_pad(std::size_t slot) override {
            made_->slots.push_back(slot);
            return std::unique_ptr<platform::VirtualPad>(std::make_unique<RecordedPad>(made_));
        }

    private:
        std::shared_ptr<Made> made_;
    };
    // With no device listed the driver cannot be connected, and that brings the factory passed as
    // the fourth argument into play.
    bus_.set_interfaces({});
    auto slots = open_gamepad_bus(InputMode::Inject, bus_, clock(), [made]() -> Result<std::unique_ptr<platform::VirtualPads>> {
        return std::make_unique<RecordedPads>(made);
    });
    ASSERT_TRUE(slots);
    EXPECT_EQ(lines(), Lines{"INFO corvane::gamepad: gamepad: a client's controllers become virtual pads of this PC's own"});
    apply_gamepad_change(*slots, {1, true, "Pad"});
    // Just one pad was made, for the controller's own id, 1, and no pads were made in advance for
    // the other slots.
    EXPECT_EQ(made->slots, std::vector<std::size_t>{1});
    ASSERT_TRUE(store_gamepad_state(*slots, 1, 1, GamepadReport{.buttons = 0x1000, .left_trigger = 9, .left_y = -7}));
    // Stops the test here on an empty list, since back() below needs an element.
    ASSERT_FALSE(made->states.empty());
    EXPECT_EQ(made->states.back().buttons, 0x1000);
    EXPECT_EQ(made->states.back().left_trigger, 9);
    EXPECT_EQ(made->states.back().left_y, -7);
    apply_gamepad_change(*slots, {1, false, std::nullopt});
    EXPECT_EQ(made->gone, 1);
    // Nothing may reach the driver's bus on this path: not the plug-in, the state or the unplug.
    EXPECT_TRUE(bus_.requests().empty());
}

// Serials are tried upwards from 1, and a refused plug-in leads to the next number. With those
// below 3 refused there are three plug-in requests, for 1, 2 and 3, but a single wait, for the
// serial that was accepted.
TEST_F(GamepadTest, APadTakesTheFirstFreeSerialAndWaitsUntilItIsReady) {
    bus_.refuse_serials_below(3);
    auto slots = open_slots();
    apply_gamepad_change(slots, {0, true, "Pad"});
    EXPECT_EQ(bus_.plugged(), (std::set<std::uint32_t>{3}));
    const auto plug_ins = bus_.requests(kBusPlugIn);
    ASSERT_EQ(plug_ins.size(), 3u);
    // Size 16, serial, wired Xbox 360 (0), vendor 0x045E, product 0x028E.
    EXPECT_EQ(plug_ins[0].input, (Bytes{16, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0x5E, 0x04, 0x8E, 0x02}));
    EXPECT_EQ(plug_ins[2].input, (Bytes{16, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0x5E, 0x04, 0x8E, 0x02}));
    const auto waits = bus_.requests(kBusWaitReady);
    ASSERT_EQ(waits.size(), 1u);
    EXPECT_EQ(waits[0].input, (Bytes{8, 0, 0, 0, 3, 0, 0, 0}));
    EXPECT_EQ(lines(), (Lines{"INFO corvane::gamepad: gamepad: controller 0 (Pad) plugged in"}));
}

// A controller whose pad failed still holds its slot, marked by no_pad. Its states are accepted
// and its unplugging is logged, but the bus hears of neither.
TEST_F(GamepadTest, APadThatCannotBeMadeIsFollowedButNothingIsSentForIt) {
    // This limit lies above the highest serial tried, so each attempt is refused.
    bus_.refuse_serials_below(0x10000);
    auto slots = open_slots();
    apply_gamepad_change(slots, {2, true, std::nullopt});
    // Every serial from 1 to 65534 was tried.
    EXPECT_EQ(bus_.requests(kBusPlugIn).size(), 65534u);
    EXPECT_TRUE(slots.no_pad[2]);
    // Counted after the failed plug-in, so the comparison below covers only the state and the
    // unplug.
    const auto before = bus_.requests().size();

    EXPECT_TRUE(store_gamepad_state(slots, 2, 1, GamepadReport{0x1000}));
    apply_gamepad_change(slots, {2, false, std::nullopt});
    EXPECT_EQ(bus_.requests().size(), before);
    // Unplugging clears the mark, so it does not carry over to the next controller in this slot.
    EXPECT_FALSE(slots.no_pad[2]);
    EXPECT_EQ(lines(), (Lines{"WARN corvane::gamepad: gamepad: controller 2 (a controller) could not be made: no free slot",
                              "INFO corvane::gamepad: gamepad: controller 2 unplugged"}));
}

// An invalid-parameter answer to the wait counts as ready and the pad stays. After error 31 the
// pad that was just plugged in is removed again and its slot is marked no_pad.
TEST_F(GamepadTest, WaitingUntilReadyFailsOnlyOnOtherErrorsThanAnInvalidParameter) {
    bus_.set_wait_ready_answer(kErrorInvalidParameter);
    auto slots = open_slots();
    apply_gamepad_change(slots, {0, true, "Pad"});
    EXPECT_FALSE(slots.no_pad[0]);
    EXPECT_EQ(bus_.plugged(), (std::set<std::uint32_t>{1}));

    bus_.set_wait_ready_answer(31);
    // Serial 1 is held by controller 0, so this pad gets serial 2, the one named in the unplug
    // request below.
    apply_gamepad_change(slots, {1, true, "Pad"});
    EXPECT_TRUE(slots.no_pad[1]);
    // The new pad was unplugged again.
    EXPECT_EQ(bus_.plugged(), (std::set<std::uint32_t>{1}));
    const auto unplugs = bus_.requests(kBusUnplug);
    ASSERT_EQ(unplugs.size(), 1u);
    EXPECT_EQ(unplugs[0].input, (Bytes{8, 0, 0, 0, 2, 0, 0, 0}));
    EXPECT_EQ(lines().back(), "WARN corvane::gamepad: gamepad: controller 1 (Pad) could not be made: win error: 31");
}

// A state is newer if its 16-bit number lies less than 32768 ahead of last_seq, counted round the
// circle. From 11, number 30000 is 29989 ahead and is taken, while 32779 is exactly 32768 ahead
// and is refused. From 65535, number 0 is one ahead and is taken; from 0, number 65534 counts as
// two behind. The first state after a plug-in has nothing to be compared with, so 10 is taken.
TEST_F(GamepadTest, StatesAreTakenInSequenceOrderAcrossTheWrap) {
    auto slots = open_slots();
    // In order: buttons, left and right trigger, then x and y of the left and of the right stick.
    // The ends of the ranges are among the values, so a slip in sign or byte order shows in the
    // request.
    const GamepadReport held{0x1000, 0, 255, -32768, 5, 0, 32767};
    EXPECT_FALSE(store_gamepad_state(slots, 0, 1, held));  // not plugged
    apply_gamepad_change(slots, {0, true, "Pad"});
    EXPECT_TRUE(store_gamepad_state(slots, 0, 10, held));
    // Size 20, serial 1, buttons, triggers, the four sticks, little-endian.
    EXPECT_EQ(bus_.requests(kBusReport).back().input,
              (Bytes{20, 0, 0, 0, 1, 0, 0, 0, 0x00, 0x10, 0, 255, 0x00, 0x80, 5, 0, 0, 0, 0xFF, 0x7F}));

    EXPECT_FALSE(store_gamepad_state(slots, 0, 10, GamepadReport{}));  // a repeat
    EXPECT_FALSE(store_gamepad_state(slots, 0, 9, GamepadReport{}));   // older
    EXPECT_FALSE(store_gamepad_state(slots, 0, 11, held));             // newer, unchanged
    // An unchanged state returns false and sends nothing, yet its number still becomes last_seq.
    EXPECT_EQ(slots.slots[0].last_seq, 11);
    EXPECT_EQ(bus_.requests(kBusReport).size(), 1u);

    EXPECT_FALSE(store_gamepad_state(slots, 0, 11 + 32768, GamepadReport{1}));  // half the circle back
    EXPECT_TRUE(store_gamepad_state(slots, 0, 30000, GamepadReport{1}));
    EXPECT_TRUE(store_gamepad_state(slots, 0, 60000, GamepadReport{2}));
    EXPECT_TRUE(store_gamepad_state(slots, 0, 65535, GamepadReport{3}));
    EXPECT_TRUE(store_gamepad_state(slots, 0, 0, GamepadReport{4}));
    EXPECT_FALSE(store_gamepad_state(slots, 0, 65534, GamepadReport{5}));
    // Id 4 is past the last slot and is refused before anything is sent.
    EXPECT_FALSE(store_gamepad_state(slots, 4, 1, GamepadReport{5}));
    // The first report plus the four taken since, numbers 30000, 60000, 65535 and 0.
    EXPECT_EQ(bus_.requests(kBusReport).size(), 5u);
}

TEST_F(GamepadTest, ASilentPadIsReleasedOnceAfterASecondAndItsSequenceForgotten) {
    auto slots = open_slots();
    apply_gamepad_change(slots, {0, true, "Held"});
    apply_gamepad_change(slots, {1, true, "Resting"});
    // Sets the plug-in and the last state apart. At the first check the plug-in is 1099 ms old and
    // the state 999 ms, so a limit counted from the plug-in would already release the pad there.
    now_ += 100ms;
    EXPECT_TRUE(store_gamepad_state(slots, 0, 500, GamepadReport{0x2000}));
    // False because a resting state is what a new slot already holds. Its number 500 is kept all
    // the same, so 3 can be taken at the end only if silence made the slot forget it.
    EXPECT_FALSE(store_gamepad_state(slots, 1, 500, GamepadReport{}));
    const auto reports = bus_.requests(kBusReport).size();

    now_ += 999ms;
    check_gamepad_silence(slots);
    EXPECT_EQ(bus_.requests(kBusReport).size(), reports);
    now_ += 1ms;
    check_gamepad_silence(slots);
    check_gamepad_silence(slots);
    // One report more and not two: the resting pad has nothing to release, and the second check
    // finds the held pad released already.
    EXPECT_EQ(bus_.requests(kBusReport).size(), reports + 1);
    // Serial 1 is controller 0's pad. The 12 bytes are the 20-byte report request without its size
    // and serial: two for buttons, two for triggers and eight for sticks.
    EXPECT_EQ(bus_.last_report(1), (Bytes(12, 0)));
    EXPECT_EQ(lines().back(), "INFO corvane::gamepad: gamepad: controller 0 not heard from for 1000 ms: everything released");
    const auto all = lines();
    EXPECT_EQ(std::count_if(all.begin(), all.end(),
                            [](const auto& line) { return line.find("not heard") != std::string::npos; }),
              1);
    // Both forgot their sequence: an older number is taken again. Silence never unplugs.
    EXPECT_TRUE(store_gamepad_state(slots, 0, 3, GamepadReport{0x4000}));
    EXPECT_TRUE(store_gamepad_state(slots, 1, 3, GamepadReport{0x4000}));
    EXPECT_EQ(bus_.plugged().size(), 2u);
}

// Only the first change has an effect. The repeat, the ids 4 and 255 beyond the slots, and the
// unplug of a controller that was not plugged in end without a request or a log line.
TEST_F(GamepadTest, RepeatedPlugInsAndUnknownIdsDoNothing) {
    auto slots = open_slots();
    apply_gamepad_change(slots, {0, true, "Pad"});
    apply_gamepad_change(slots, {0, true, "Pad"});
    apply_gamepad_change(slots, {4, true, "Pad"});
    apply_gamepad_change(slots, {255, true, "Pad"});
    apply_gamepad_change(slots, {3, false, "Pad"});
    EXPECT_EQ(bus_.requests(kBusPlugIn).size(), 1u);
    EXPECT_TRUE(bus_.requests(kBusUnplug).empty());
    EXPECT_EQ(lines().size(), 1u);
}

// Calling unplug_gamepads again is harmless: it finds no plugged slot, so the count stays at two
// requests. Destroying the slots unplugs what is still plugged in and closes the connection, which
// is why they live in an inner block and the bus is checked after it.
TEST_F(GamepadTest, TheSessionsEndUnplugsEveryPadAndTheBusClosesWithTheLast) {
    {
        auto slots = open_slots();
        apply_gamepad_change(slots, {0, true, "Pad"});
        apply_gamepad_change(slots, {3, true, "Pad"});
        EXPECT_EQ(bus_.open_connections(), 1);
        unplug_gamepads(slots);
        EXPECT_TRUE(bus_.plugged().empty());
        EXPECT_FALSE(slots.slots[0].plugged);
        unplug_gamepads(slots);
        EXPECT_EQ(bus_.requests(kBusUnplug).size(), 2u);
        // Plugged again, and left plugged when the slots go.
        apply_gamepad_change(slots, {1, true, "Pad"});
    }
    EXPECT_TRUE(bus_.plugged().empty());
    EXPECT_EQ(bus_.open_connections(), 0);
    const auto all = lines();
    // Entries 0 and 1 are the two plug-ins, so the session's end begins at 2 and goes in slot
    // order.
    EXPECT_EQ(all[2], "INFO corvane::gamepad: gamepad: controller 0 unplugged (the session ended)");
    EXPECT_EQ(all[3], "INFO corvane::gamepad: gamepad: controller 3 unplugged (the session ended)");
}

// Both calls return true, because the result says that the state was new, not that the driver
// accepted it. The controller stays plugged in after a refusal, as the second state shows.
TEST_F(GamepadTest, AStateTheDriverRefusesIsLoggedForDebugging) {
    auto slots = open_slots();
    apply_gamepad_change(slots, {0, true, "Pad"});
    bus_.set_report_answer(kErrorDeviceGone);
    EXPECT_TRUE(store_gamepad_state(slots, 0, 1, GamepadReport{1}));
    // kErrorDeviceGone has a text of its own, "target not ready", while this code is told by its
    // number.
    bus_.set_report_answer(1167);
    EXPECT_TRUE(store_gamepad_state(slots, 0, 2, GamepadReport{2}));
    const auto all = lines();
    EXPECT_EQ(all[all.size() - 2], "DEBUG corvane::gamepad: gamepad: controller 0 did not take its state: target not ready");
    EXPECT_EQ(all.back(), "DEBUG corvane::gamepad: gamepad: controller 0 did not take its state: win error: 1167");
}

// The limit runs from the last line logged, not from the last state. State 2 comes 100 ms after
// the first line and is dropped; state 3 comes 160 ms after state 2 but 260 ms after that line, so
// it is logged. A button change, or a trigger or stick leaving or reaching zero, does not wait,
// even 10 ms after the last line.
TEST_F(GamepadTest, DryRunLogsAMovingStickAtMostEveryQuarterSecondAndEveryOtherChangeAtOnce) {
    auto slots = open_slots(InputMode::DryRun);
    apply_gamepad_change(slots, {1, true, "Pad"});
    const auto state = [&](std::uint16_t seq, GamepadReport report) { store_gamepad_state(slots, 1, seq, report); };
    // The three bits are A, LB and Up, and the later states write their sum, 0x1101.
    state(1, {0x1000 | 0x0100 | 0x0001, 0, 255, -32768, 5, 0, 0});
    now_ += 100ms;
    state(2, {0x1101, 0, 255, -30000, 5, 0, 0});  // the stick moved: too soon
    now_ += 160ms;
    state(3, {0x1101, 0, 255, -20000, 5, 0, 0});  // 260 ms: logged
    now_ += 10ms;
    state(4, {0x1101, 7, 255, -20000, 6, 0, 0});  // a trigger leaves zero: at once
    now_ += 10ms;
    state(5, {0x1101, 7, 255, 0, 0, 0, 0});  // the sticks reach rest: at once
    now_ += 10ms;
    state(6, {0x1100, 7, 255, 0, 0, 0, 0});  // a button let go: at once
    now_ += 10ms;
    state(7, {0x1100, 9, 255, 0, 0, 0, 0});  // a trigger still pressed: too soon
    apply_gamepad_change(slots, {1, false, std::nullopt});

    const std::string prefix = "INFO corvane::gamepad: input (dry-run, not injected): controller 1 ";
    // The dry-run pad speaks while it is being made or removed, so its "would appear" and "would
    // go" lines come before the slot's own plug lines. States 2 and 7 leave no line.
    EXPECT_EQ(lines(), (Lines{
                           prefix + "would appear as an Xbox 360 controller",
                           "INFO corvane::gamepad: gamepad: controller 1 (Pad) plugged in",
                           prefix + "buttons [A LB Up] triggers 0/255 left stick (-32768, 5) right stick (0, 0)",
                           prefix + "buttons [A LB Up] triggers 0/255 left stick (-20000, 5) right stick (0, 0)",
                           prefix + "buttons [A LB Up] triggers 7/255 left stick (-20000, 6) right stick (0, 0)",
                           prefix + "buttons [A LB Up] triggers 7/255 left stick (0, 0) right stick (0, 0)",
                           prefix + "buttons [A LB] triggers 7/255 left stick (0, 0) right stick (0, 0)",
                           prefix + "would go",
                           "INFO corvane::gamepad: gamepad: controller 1 unplugged",
                       }));
}

// The order is that of the table and not of the bits: "A" is 0x1000 and comes first, "Up" is
// 0x0001 and comes twelfth. All 16 bits give 15 names, because 0x0800 has none; 0x0808 therefore
// gives "Right" alone.
TEST(GamepadButtons, NamesComeInTheTablesOrder) {
    EXPECT_TRUE(pressed_button_names(kGamepadButtons, GamepadReport{}).empty());
    EXPECT_EQ(pressed_button_names(kGamepadButtons, GamepadReport{0xFFFF}),
              (std::vector<std::string_view>{"A", "B", "X", "Y", "LB", "RB", "Back", "Start", "Guide", "LS", "RS", "Up",
                                             "Down", "Left", "Right"}));
    EXPECT_EQ(pressed_button_names(kGamepadButtons, GamepadReport{0x0808}), (std::vector<std::string_view>{"Right"}));
}

}  // namespace
}  // namespace corvane::host
