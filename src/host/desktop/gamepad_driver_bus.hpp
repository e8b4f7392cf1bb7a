#pragma once

#include <memory>
#include <optional>
#include <string>

#include "corvane/platform/gamepad_bus_device.hpp"
#include "desktop/gamepad_bus.hpp"

// Virtual Xbox 360 pads made by the gamepad bus driver (ViGEmBus), through its requests: each
// one a little-endian record sent to the bus's device and waited for.
namespace corvane::host {

// The driver's control codes.
inline constexpr std::uint32_t kBusVersionCheck = 0x2AA00C;
inline constexpr std::uint32_t kBusPlugIn = 0x2AA004;
inline constexpr std::uint32_t kBusUnplug = 0x2AA008;
inline constexpr std::uint32_t kBusWaitReady = 0x2AA010;
inline constexpr std::uint32_t kBusReport = 0x2AA808;

// The answers of the system that the requests look at.
inline constexpr platform::SystemErrorCode kErrorInvalidParameter = 87;
inline constexpr platform::SystemErrorCode kErrorDeviceGone = 55;

// The highest serial number a pad may take; 0 means not plugged in.
inline constexpr std::uint32_t kLastPadSerial = 0xFFFE;

using BusConnection = std::shared_ptr<platform::GamepadBusConnection>;

struct BusFailure {
    std::string text;
    bool no_device = false;  // the bus's class has no device: the driver is not installed
};

// The first device of the bus's class that takes the version check; else the last failure
// ("win error: {}", "bus access failed: {}", "bus version mismatch"), or "bus not found" when
// the class has no device.
std::expected<BusConnection, BusFailure> connect_gamepad_driver(platform::GamepadBusDevices& devices);

// One virtual pad on a connection shared by every pad made from it.
class DriverPad {
public:
    explicit DriverPad(BusConnection connection) : connection_(std::move(connection)) {}

    // Tries serial numbers from 1 up: "already connected", "no free slot".
    std::expected<void, std::string> plug_in();
    // Every failure but an invalid parameter (the driver was ready before it was asked):
    // "win error: {}"; "not plugged in".
    std::expected<void, std::string> wait_until_ready();
    // Clears the serial on success; "not plugged in", "win error: {}".
    std::expected<void, std::string> unplug();
    // "not plugged in", "target not ready" (the pad is gone), "win error: {}".
    std::expected<void, std::string> report(const GamepadReport& report);

    std::uint32_t serial() const { return serial_; }

private:
    BusConnection connection_;
    std::uint32_t serial_ = 0;
};

class DriverGamepadBus final : public GamepadBus {
public:
    explicit DriverGamepadBus(BusConnection connection) : connection_(std::move(connection)) {}
    // Unplugs every pad still plugged in.
    ~DriverGamepadBus() override;

    std::expected<void, std::string> plug(std::size_t index) override;
    void unplug(std::size_t index) override;
    void report(std::size_t index, const GamepadReport& report) override;

private:
    BusConnection connection_;
    std::array<std::optional<DriverPad>, kGamepadSlots> pads_{};
};

}  // namespace corvane::host
