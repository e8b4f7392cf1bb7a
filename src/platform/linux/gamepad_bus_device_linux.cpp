#include "corvane/platform/gamepad_bus_device.hpp"

namespace corvane::platform {
namespace {

// The virtual gamepad bus is a Windows driver; nothing on Linux answers its requests.
class NoGamepadBus final : public GamepadBusDevices {
public:
    std::expected<std::vector<std::expected<std::string, SystemErrorCode>>, SystemErrorCode> interfaces() override {
        return std::vector<std::expected<std::string, SystemErrorCode>>{};
    }
    std::expected<std::unique_ptr<GamepadBusConnection>, SystemErrorCode> open(const std::string&) override {
        constexpr SystemErrorCode kFileNotFound = 2;
        return std::unexpected(kFileNotFound);
    }
};

}  // namespace

std::shared_ptr<GamepadBusDevices> system_gamepad_bus_devices() {
    static const auto devices = std::make_shared<NoGamepadBus>();
    return devices;
}

}  // namespace corvane::platform
