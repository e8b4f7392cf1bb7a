/*
 * Feeds ControllerSlots with times made up by the test, so that no clock or sleep takes part. A
 * slot is connected with set_connected and given a report with store_state, and due_states then
 * names the slots to send at the time it is handed. Storing a changed state and being returned by
 * due_states both count as a send, and later due times are measured from the last one.
 */
#include <gtest/gtest.h>

#include "session/core/controller_slots.hpp"

namespace corvane::client {
namespace {

using namespace std::chrono_literals;
using Due = std::vector<std::pair<std::uint8_t, protocol::GamepadReport>>;

const protocol::GamepadReport kPressed{.buttons = 0x1000, .left_trigger = 10, .left_x = -300};

// When a slot's stored state is due again, looked at every 5 ms for a second: the first send,
// two repeats 15 ms apart, then one every 100 ms.
TEST(ControllerSlots, AChangedStateGoesOutThreeTimes15MsApartThenEvery100Ms) {
    ControllerSlots slots;
    ASSERT_TRUE(slots.set_connected(1, true, "Pad"));
    // The store is itself the first send, which is why the list below starts with 20 ms before
    // due_states has been asked.
    ASSERT_TRUE(slots.store_state(1, kPressed, 20ms));
    std::vector<std::chrono::milliseconds> sent{20ms};
    // Starts before the store's 20 ms, and those early looks must give nothing. After that 20 + 15
    // = 35, 35 + 15 = 50 and 50 + 100 = 150; the send after 950 would fall at 1050, past the loop.
    for (auto now = 0ms; now <= 1000ms; now += 5ms) {
        for (const auto& [slot, state] : slots.due_states(now, {})) {
            EXPECT_EQ(slot, 1);
            EXPECT_EQ(state, kPressed);
            sent.push_back(now);
        }
    }
    const std::vector<std::chrono::milliseconds> expected{20ms, 35ms, 50ms, 150ms, 250ms, 350ms, 450ms, 550ms, 650ms, 750ms, 850ms, 950ms};
    EXPECT_EQ(sent, expected);
}

TEST(ControllerSlots, ASlotNotYetSentIsDueAtOnceAndSlotsComeInOrder) {
    ControllerSlots slots;
    slots.set_connected(2, true, std::nullopt);
    slots.set_connected(0, true, std::nullopt);
    const Due due = slots.due_states(3ms, {});
    ASSERT_EQ(due.size(), 2u);
    EXPECT_EQ(due[0].first, 0);
    EXPECT_EQ(due[1].first, 2);
    EXPECT_EQ(due[0].second, protocol::GamepadReport{});
    // Sent without a change: no quick repeats, only the keep-alive.
    EXPECT_TRUE(slots.due_states(50ms, {}).empty());
    // The answer at 3 ms was the send, so the keep-alive falls due at 3 + 100 = 103.
    EXPECT_EQ(slots.due_states(103ms, {}).size(), 2u);
}

TEST(ControllerSlots, ALastSendInTheFutureCountsAsNow) {
    ControllerSlots slots;
    slots.set_connected(0, true, std::nullopt);
    // The send lies 400 ms after the time asked about below. Taken as no time passed, neither the
    // 15 ms repeat nor the 100 ms keep-alive is due.
    slots.store_state(0, kPressed, 500ms);
    EXPECT_TRUE(slots.due_states(100ms, {}).empty());
}

TEST(ControllerSlots, ChangesThatChangeNothingGiveNothing) {
    ControllerSlots slots;
    EXPECT_FALSE(slots.set_connected(4, true, "Pad")) << "slot above 3";
    EXPECT_FALSE(slots.set_connected(0, false, std::nullopt)) << "emptying an empty slot";
    EXPECT_FALSE(slots.store_state(0, kPressed, 0ms)) << "state of an empty slot";
    EXPECT_FALSE(slots.store_state(7, kPressed, 0ms)) << "state of slot 7";

    const auto connected = slots.set_connected(0, true, "Pad");
    ASSERT_TRUE(connected);
    EXPECT_EQ(*connected, (protocol::GamepadChange{.id = 0, .connected = true, .name = "Pad"}));
    EXPECT_FALSE(slots.set_connected(0, true, "Other")) << "connecting a connected slot";
    EXPECT_EQ(slots.slot(0).name, "Pad");

    EXPECT_TRUE(slots.store_state(0, kPressed, 0ms));
    EXPECT_FALSE(slots.store_state(0, kPressed, 1ms)) << "the state already sent";
    // A default report differs from kPressed, so letting go of the buttons is a change like any
    // other.
    EXPECT_TRUE(slots.store_state(0, {}, 2ms));

    // The name passed with a disconnect goes nowhere: the change carries none, and the slot
    // forgets "Pad".
    const auto pulled = slots.set_connected(0, false, "ignored");
    ASSERT_TRUE(pulled);
    EXPECT_EQ(*pulled, (protocol::GamepadChange{.id = 0, .connected = false}));
    EXPECT_FALSE(slots.slot(0).name);
    EXPECT_FALSE(slots.any_connected());
}

TEST(ControllerSlots, ConnectedListsTheSlotsWithTheirNamesInOrder) {
    ControllerSlots slots;
    slots.set_connected(3, true, std::nullopt);
    slots.set_connected(1, true, "Left");
    const std::vector<protocol::GamepadChange> expected{{.id = 1, .connected = true, .name = "Left"},
                                                        {.id = 3, .connected = true}};
    EXPECT_EQ(slots.connected(), expected);
}

}  // namespace
}  // namespace corvane::client
