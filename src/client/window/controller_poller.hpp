#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <variant>

#include "corvane/platform/game_controllers.hpp"

// The thread "corvane-gamepads": while a session forwards game controllers it asks the four
// controller slots every 15 ms and hands what it learns to the window's feed: a controller that
// came, every state read, a controller that went; and when it stops, every controller it knew as
// gone.
namespace corvane::client {

struct ControllerEvent {
    struct Connected {
        std::uint8_t slot = 0;
        std::string name;  // "Controller {}", the slot's number counted from 1
        friend bool operator==(const Connected&, const Connected&) = default;
    };
    struct State {
        std::uint8_t slot = 0;
        platform::GamepadState state;
        friend bool operator==(const State&, const State&) = default;
    };
    struct Disconnected {
        std::uint8_t slot = 0;
        friend bool operator==(const Disconnected&, const Disconnected&) = default;
    };
    std::variant<Connected, State, Disconnected> value;
    friend bool operator==(const ControllerEvent&, const ControllerEvent&) = default;
};

// The window's gamepad feed; called on "corvane-gamepads".
using ControllerFeed = std::function<void(ControllerEvent)>;

// The poller's rounds, without the thread and its sleeps.
class ControllerPoller {
public:
    // An empty slot is asked once in this many rounds (about a second), a connected one every
    // round.
    static constexpr std::uint64_t kEmptySlotRounds = 64;

    // One round over the slots in order.
    void round(platform::GameControllers& controllers, const ControllerFeed& feed);
    // The end: a disconnected event for each slot still connected, in slot order.
    void finish(const ControllerFeed& feed);

private:
    std::array<bool, platform::kControllerSlots> connected_{};
    std::uint64_t rounds_ = 0;
};

struct GamepadPollTimes {
    std::chrono::milliseconds round{15};
};

using ControllersOpener = std::function<std::unique_ptr<platform::GameControllers>()>;

// The thread's body: rounds until `stop` is set, then the end.
void poll_controllers(const std::atomic<bool>& stop, platform::GameControllers& controllers,
                      const ControllerFeed& feed, GamepadPollTimes times = {});

// The running poller: dropping it sets its stop flag and waits for the thread, which hands its
// last events to the feed first.
class ControllerThread {
public:
    ControllerThread(std::shared_ptr<std::atomic<bool>> stop, std::thread thread)
        : stop_(std::move(stop)), thread_(std::move(thread)) {}
    ControllerThread(ControllerThread&&) noexcept = default;
    ControllerThread& operator=(ControllerThread&&) = delete;
    ~ControllerThread();

    bool running() const { return thread_.joinable(); }

private:
    std::shared_ptr<std::atomic<bool>> stop_;
    std::thread thread_;
};

// Starts "corvane-gamepads" with the feed. A thread that cannot be started gives a handle
// without one, silently.
ControllerThread start_controller_thread(ControllerFeed feed, ControllersOpener open = platform::open_game_controllers,
                                         GamepadPollTimes times = {});

}  // namespace corvane::client
