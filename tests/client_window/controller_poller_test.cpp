// The controller poller's rounds over scripted controller slots, and its thread.
#include "window/controller_poller.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

#include "corvane/base/thread_name.hpp"
#include "support/log_capture.hpp"

namespace corvane::client {
namespace {

using platform::GamepadState;
using Event = ControllerEvent;

// Slots a test fills and empties; it keeps which slots were asked.
class ScriptedControllers final : public platform::GameControllers {
public:
    // Locked because the last test has the poller's own thread call this. A slot above 3 throws
    // from at() instead of reading past the array.
    std::optional<GamepadState> read_state(unsigned slot) override {
        const std::lock_guard lock(mutex);
        asked.push_back(slot);
        return slots.at(slot);
    }
    void set(unsigned slot, std::optional<GamepadState> state) {
        const std::lock_guard lock(mutex);
        slots.at(slot) = state;
    }

    std::mutex mutex;
    // An empty slot means no controller is plugged in there.
    std::array<std::optional<GamepadState>, 4> slots{};
    std::vector<unsigned> asked;
};

// Differs from a default GamepadState, so a state passed on unchanged can be told from an empty
// one.
constexpr GamepadState kPressed{.buttons = GamepadState::kA, .left_trigger = 200, .left_x = -1200};

// Collects what a poller reports, and from which thread. The feed keeps a pointer to the journal,
// so the journal must outlive every poller or thread that holds its feed.
struct Journal {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Event> events;
    std::vector<std::string> threads;

    ControllerFeed feed() {
        return [this](Event event) {
            const std::lock_guard lock(mutex);
            events.push_back(std::move(event));
            threads.push_back(current_thread_name());
            changed.notify_all();
        };
    }
    // Empties the events for the next check but leaves the thread names, which go on adding up.
    std::vector<Event> take() {
        const std::lock_guard lock(mutex);
        return std::exchange(events, {});
    }
};

// The first round asks all four slots; the second asks only the slot found connected. Names and
// log lines count from 1, so slot 0 is "Controller 1".
TEST(ControllerPoller, AControllerThereFromTheStartIsConnectedThenReadEveryRound) {
    test::LogCapture log;
    ScriptedControllers controllers;
    controllers.set(0, kPressed);
    Journal journal;
    ControllerPoller poller;
    poller.round(controllers, journal.feed());
    EXPECT_EQ(journal.take(), (std::vector<Event>{{Event::Connected{0, "Controller 1"}}, {Event::State{0, kPressed}}}));
    EXPECT_EQ(controllers.asked, (std::vector<unsigned>{0, 1, 2, 3}));
    controllers.asked.clear();
    poller.round(controllers, journal.feed());
    EXPECT_EQ(journal.take(), (std::vector<Event>{{Event::State{0, kPressed}}}));
    EXPECT_EQ(controllers.asked, std::vector<unsigned>{0}) << "empty slots wait for the 64th round";
    EXPECT_EQ(log.lines(), std::vector<std::string>{"INFO gamepads: controller 1 connected"});
}

// Empty slots are asked in the first round and again 64 rounds later. A controller plugged in
// before the sixth round therefore stays unseen through the 64 rounds of the loop, and the 65th
// reports it.
TEST(ControllerPoller, APluggedControllerIsNoticedAtTheNext64thRound) {
    ScriptedControllers controllers;
    Journal journal;
    ControllerPoller poller;
    for (int round = 0; round < 64; ++round) {
        if (round == 5) controllers.set(2, GamepadState{});
        poller.round(controllers, journal.feed());
    }
    EXPECT_TRUE(journal.take().empty());
    poller.round(controllers, journal.feed());
    EXPECT_EQ(journal.take(), (std::vector<Event>{{Event::Connected{2, "Controller 3"}}, {Event::State{2, GamepadState{}}}}));
}

TEST(ControllerPoller, UnpluggingShowsAtTheNextRoundAndTheEndReleasesTheRest) {
    test::LogCapture log;
    ScriptedControllers controllers;
    for (unsigned slot : {0u, 1u, 3u}) controllers.set(slot, GamepadState{});
    Journal journal;
    ControllerPoller poller;
    poller.round(controllers, journal.feed());
    journal.take();
    controllers.set(1, std::nullopt);
    poller.round(controllers, journal.feed());
    // A connected slot is read every round, so its loss shows at once, in slot order between the
    // states of slots 0 and 3.
    EXPECT_EQ(journal.take(), (std::vector<Event>{{Event::State{0, {}}}, {Event::Disconnected{1}}, {Event::State{3, {}}}}));
    // Only slots still connected are reported as gone: slot 1 is not repeated. The log below gains
    // no line from this.
    poller.finish(journal.feed());
    EXPECT_EQ(journal.take(), (std::vector<Event>{{Event::Disconnected{0}}, {Event::Disconnected{3}}}));
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"INFO gamepads: controller 1 connected",
                                                     "INFO gamepads: controller 2 connected",
                                                     "INFO gamepads: controller 4 connected",
                                                     "INFO gamepads: controller 2 disconnected"}));
}

TEST(ControllerPoller, TheThreadForwardsUntilDroppedThenSaysEveryControllerWent) {
    auto controllers = std::make_unique<ScriptedControllers>();
    // Taken before the factory gives the controllers away; it is used only to fill the slot before
    // the thread starts.
    ScriptedControllers& slots = *controllers;
    slots.set(1, kPressed);
    Journal journal;
    {
        ControllerThread thread = start_controller_thread(
            journal.feed(), [&controllers] { return std::move(controllers); }, {.round = std::chrono::milliseconds(1)});
        ASSERT_TRUE(thread.running());
        // Declared after the thread and so released before the thread is dropped; the feed needs
        // this mutex to record the closing Disconnected.
        std::unique_lock lock(journal.mutex);
        // Three events are the Connected and at least two States, which shows that the rounds
        // repeat.
        ASSERT_TRUE(journal.changed.wait_for(lock, std::chrono::seconds(10), [&] { return journal.events.size() >= 3; }));
    }
    const auto events = journal.take();
    // The three waited for and the Disconnected sent as the thread ends.
    ASSERT_GE(events.size(), 4u);
    EXPECT_EQ(events.front(), (Event{Event::Connected{1, "Controller 2"}}));
    EXPECT_EQ(events.back(), (Event{Event::Disconnected{1}}));
    // Everything between the first and the last event; how many there are depends on timing.
    for (std::size_t i = 1; i + 1 < events.size(); ++i) EXPECT_EQ(events[i], (Event{Event::State{1, kPressed}}));
    for (const auto& thread : journal.threads) EXPECT_EQ(thread, "corvane-gamepads");
}

}  // namespace
}  // namespace corvane::client
