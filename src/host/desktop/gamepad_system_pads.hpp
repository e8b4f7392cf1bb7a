#pragma once

#include <array>
#include <memory>

#include "corvane/platform/virtual_pads.hpp"
#include "desktop/gamepad_bus.hpp"

// A session's controllers as pads the system makes itself (Linux: uinput), where there is no
// gamepad bus driver.
namespace corvane::host {

class SystemPadsBus final : public GamepadBus {
public:
    explicit SystemPadsBus(std::unique_ptr<platform::VirtualPads> pads) : maker_(std::move(pads)) {}

    std::expected<void, std::string> plug(std::size_t index) override;
    void unplug(std::size_t index) override;
    void report(std::size_t index, const GamepadReport& report) override;

private:
    std::unique_ptr<platform::VirtualPads> maker_;
    std::array<std::unique_ptr<platform::VirtualPad>, kGamepadSlots> pads_{};
};

}  // namespace corvane::host
