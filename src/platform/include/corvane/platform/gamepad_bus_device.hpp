#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

// The virtual gamepad bus: an outside driver that makes virtual Xbox 360 controllers, reached
// through its device interface with control requests. The host speaks the driver's requests
// itself; the system only lists the bus's devices, opens one and carries requests to it. Errors
// are the system's error codes, which the host shows as they are.
namespace corvane::platform {

using SystemErrorCode = std::uint32_t;

// An open connection to the bus's device.
class GamepadBusConnection {
public:
    virtual ~GamepadBusConnection() = default;

    // One control request with its input record and no output, waited for until done: 0, or
    // the system's error code.
    virtual SystemErrorCode request(std::uint32_t control_code, std::span<const std::uint8_t> input) = 0;
};

class GamepadBusDevices {
public:
    virtual ~GamepadBusDevices() = default;

    // The present device interfaces of the bus's interface class, in the system's order: each
    // one's path, or the error of reading it. An error when the class cannot be listed.
    virtual std::expected<std::vector<std::expected<std::string, SystemErrorCode>>, SystemErrorCode> interfaces() = 0;
    virtual std::expected<std::unique_ptr<GamepadBusConnection>, SystemErrorCode> open(const std::string& path) = 0;
};

// The machine's. Linux has no such bus: its class never has a device.
std::shared_ptr<GamepadBusDevices> system_gamepad_bus_devices();

}  // namespace corvane::platform
