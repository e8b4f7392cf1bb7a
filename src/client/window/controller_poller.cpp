/*
 * Polls the controller slots and turns what it reads into events for the feed.
 * start_controller_thread runs poll_controllers on its own thread, which calls round on one
 * ControllerPoller until the stop flag is set and then finish, so that slots reported as connected
 * are also reported as gone. The flag is shared between that thread and the ControllerThread
 * handle, whose destructor sets it and joins.
 */
#include "window/controller_poller.hpp"

#include <system_error>

#include "corvane/base/log.hpp"
#include "corvane/base/thread_name.hpp"

namespace corvane::client {
namespace {

constexpr std::string_view kControllerLog = "corvane_client::app";

}  // namespace

void ControllerPoller::round(platform::GameControllers& controllers, const ControllerFeed& feed) {
    for (std::uint8_t slot = 0; slot < connected_.size(); ++slot) {
        // rounds_ starts at 0, so the first round asks every slot. After that an empty slot is
        // asked in rounds 64, 128 and so on, while a connected one is never skipped.
        if (!connected_[slot] && rounds_ % kEmptySlotRounds != 0) continue;
        const auto state = controllers.read_state(slot);
        if (state) {
            if (!connected_[slot]) {
                connected_[slot] = true;
                log::info(kControllerLog, "gamepads: controller {} connected", slot + 1);
                feed(ControllerEvent{ControllerEvent::Connected{slot, fmt::format("Controller {}", slot + 1)}});
            }
            // Every round, changed or not: the session keeps only the changes.
            feed(ControllerEvent{ControllerEvent::State{slot, *state}});
        } else if (connected_[slot]) {
            connected_[slot] = false;
            log::info(kControllerLog, "gamepads: controller {} disconnected", slot + 1);
            feed(ControllerEvent{ControllerEvent::Disconnected{slot}});
        }
    }
    ++rounds_;
}

void ControllerPoller::finish(const ControllerFeed& feed) {
    for (std::uint8_t slot = 0; slot < connected_.size(); ++slot) {
        if (!connected_[slot]) continue;
        connected_[slot] = false;
        feed(ControllerEvent{ControllerEvent::Disconnected{slot}});
    }
}

void poll_controllers(const std::atomic<bool>& stop, platform::GameControllers& controllers,
                      const ControllerFeed& feed, GamepadPollTimes times) {
    ControllerPoller poller;
    while (!stop.load()) {
        poller.round(controllers, feed);
        std::this_thread::sleep_for(times.round);
    }
    poller.finish(feed);
}

ControllerThread::~ControllerThread() {
    // A moved-from handle holds neither a flag nor a joinable thread, so both steps are skipped
    // for it.
    if (stop_) stop_->store(true);
    if (thread_.joinable()) thread_.join();
}

ControllerThread start_controller_thread(ControllerFeed feed, ControllersOpener open, GamepadPollTimes times) {
    // On the heap because an atomic cannot be moved while the handle can; the thread keeps its own
    // reference.
    auto stop = std::make_shared<std::atomic<bool>>(false);
    std::thread thread;
    try {
        thread = start_thread("corvane-gamepads", [stop, feed = std::move(feed), open = std::move(open), times] {
            const std::unique_ptr<platform::GameControllers> controllers = open();
            poll_controllers(*stop, *controllers, feed, times);
        });
    } catch (const std::system_error&) {
        // No controllers are forwarded; the window shows nothing for it.
    }
    return ControllerThread(std::move(stop), std::move(thread));
}

}  // namespace corvane::client
