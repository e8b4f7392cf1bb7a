/*
 * Writes log lines in place of making pads, and succeeds at every plug. Each slot remembers the
 * state it last logged and when, and a new state is compared with that pair to decide whether it
 * gets a line. Plugging and unplugging forget the time, so the state after them is logged at once.
 */
#include "desktop/gamepad_dry_run_bus.hpp"

#include <fmt/format.h>

#include "corvane/base/log.hpp"
#include "desktop/desktop_log.hpp"

namespace corvane::host {
namespace {

// Moving sticks send a state on every datagram; one line per quarter second is enough to follow
// them, while buttons and triggers or sticks leaving or reaching rest show at once.
constexpr auto kStickLinePeriod = std::chrono::milliseconds(250);

bool sticks_at_rest(const GamepadReport& report) {
    return report.left_x == 0 && report.left_y == 0 && report.right_x == 0 && report.right_y == 0;
}

// Only whether a trigger is pulled counts, not how far: going from 10 to 200 keeps the shape,
// going from 0 to 10 changes it.
bool same_shape(const GamepadReport& a, const GamepadReport& b) {
    return a.buttons == b.buttons && (a.left_trigger == 0) == (b.left_trigger == 0) &&
           (a.right_trigger == 0) == (b.right_trigger == 0) && sticks_at_rest(a) == sticks_at_rest(b);
}

}  // namespace

DryRunGamepadBus::DryRunGamepadBus(std::function<Clock::time_point()> clock) : clock_(std::move(clock)) {}

std::expected<void, std::string> DryRunGamepadBus::plug(std::size_t index) {
    logged_[index].at.reset();
    log::info(kGamepadLog, "input (dry-run, not injected): controller {} would appear as an Xbox 360 controller", index);
    return {};
}

void DryRunGamepadBus::unplug(std::size_t index) {
    logged_[index].at.reset();
    log::info(kGamepadLog, "input (dry-run, not injected): controller {} would go", index);
}

void DryRunGamepadBus::report(std::size_t index, const GamepadReport& report) {
    auto& logged = logged_[index];
    const auto now = clock_();
    // After a line at 0 ms, a moving stick's states at 100 and 249 ms are dropped and the one at
    // 250 ms is logged. Dropped states leave the stored time alone; if they moved it, steady
    // movement would never be logged again.
    if (logged.at && now - *logged.at < kStickLinePeriod && same_shape(logged.report, report)) return;
    logged = {report, now};
    log::info(kGamepadLog, "input (dry-run, not injected): controller {} {}", index,
              fmt::format("buttons [{}] triggers {}/{} left stick ({}, {}) right stick ({}, {})",
                          fmt::join(pressed_button_names(kGamepadButtons, report), " "), report.left_trigger,
                          report.right_trigger, report.left_x, report.left_y, report.right_x, report.right_y));
}

}  // namespace corvane::host
