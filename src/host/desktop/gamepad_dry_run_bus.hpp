#pragma once

#include <functional>
#include <optional>

#include "corvane/base/timer.hpp"
#include "desktop/gamepad_bus.hpp"

namespace corvane::host {

// Under `--input dry-run`: every pad "appears" and "goes" in a log line, and its states are
// logged, a stick that keeps moving at most once every 250 ms per pad.
class DryRunGamepadBus final : public GamepadBus {
public:
    explicit DryRunGamepadBus(std::function<Clock::time_point()> clock = Clock::now);

    std::expected<void, std::string> plug(std::size_t index) override;
    void unplug(std::size_t index) override;
    void report(std::size_t index, const GamepadReport& report) override;

private:
    struct Logged {
        GamepadReport report;
        std::optional<Clock::time_point> at;  // none: nothing logged since the pad came or went
    };

    std::function<Clock::time_point()> clock_;
    std::array<Logged, kGamepadSlots> logged_{};
};

}  // namespace corvane::host
