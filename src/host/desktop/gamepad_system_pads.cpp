/*
 * Holds one system-made pad per slot and forwards states to it. A pad is plugged in for as long as
 * its slot owns the object: unplugging sends no request and just destroys it.
 */
#include "desktop/gamepad_system_pads.hpp"

#include "corvane/base/log.hpp"
#include "desktop/desktop_log.hpp"

namespace corvane::host {

std::expected<void, std::string> SystemPadsBus::plug(std::size_t index) {
    // The slot is replaced only once the new pad exists, so a failure keeps the old one.
    auto pad = maker_->make_pad(index);
    if (!pad) return std::unexpected(pad.error().chain_text());
    pads_[index] = std::move(*pad);
    return {};
}

void SystemPadsBus::unplug(std::size_t index) { pads_[index].reset(); }

void SystemPadsBus::report(std::size_t index, const GamepadReport& report) {
    if (!pads_[index]) return;
    const platform::PadState state{.buttons = report.buttons,
                                   .left_trigger = report.left_trigger,
                                   .right_trigger = report.right_trigger,
                                   .left_x = report.left_x,
                                   .left_y = report.left_y,
                                   .right_x = report.right_x,
                                   .right_y = report.right_y};
    // The caller gets no result, so a refused state is only logged and not sent again.
    if (auto taken = pads_[index]->report(state); !taken) {
        log::debug(kGamepadLog, "gamepad: controller {} did not take its state: {}", index, taken.error());
    }
}

}  // namespace corvane::host
