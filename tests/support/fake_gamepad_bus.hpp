#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "corvane/platform/gamepad_bus_device.hpp"

namespace corvane::test {

// A virtual gamepad bus in memory, as the driver answers its requests: it lists the device
// interfaces a test sets, opens them, and keeps the pads plugged in by serial number with the
// last state each was sent. Every request is recorded as it came.
class FakeGamepadBus final : public platform::GamepadBusDevices {
public:
    struct Request {
        std::string path;
        std::uint32_t code = 0;
        std::vector<std::uint8_t> input;
    };

    // The bus's one device, "\\?\vigembus", present and answering.
    FakeGamepadBus();

    // The class's devices: a path, or the error of reading its details.
    void set_interfaces(std::vector<std::expected<std::string, platform::SystemErrorCode>> interfaces);
    void set_list_error(std::optional<platform::SystemErrorCode> code);
    void set_open_error(const std::string& path, platform::SystemErrorCode code);
    void set_version_refused(const std::string& path);
    // Serial numbers that the bus refuses to plug in (as taken by other programs); `below`
    // refuses every one under it.
    void refuse_serials_below(std::uint32_t below);
    void set_wait_ready_answer(platform::SystemErrorCode code);
    void set_report_answer(platform::SystemErrorCode code);

    std::vector<Request> requests() const;
    std::vector<Request> requests(std::uint32_t code) const;
    std::set<std::uint32_t> plugged() const;
    // The last state the pad with that serial was sent, as its record's bytes after the serial.
    std::optional<std::vector<std::uint8_t>> last_report(std::uint32_t serial) const;
    int open_connections() const;

    std::expected<std::vector<std::expected<std::string, platform::SystemErrorCode>>, platform::SystemErrorCode>
    interfaces() override;
    std::expected<std::unique_ptr<platform::GamepadBusConnection>, platform::SystemErrorCode> open(
        const std::string& path) override;

    platform::SystemErrorCode request(const std::string& path, std::uint32_t code, std::span<const std::uint8_t> input);
    void closed();

private:
    mutable std::mutex mutex_;
    std::vector<std::expected<std::string, platform::SystemErrorCode>> interfaces_;
    std::optional<platform::SystemErrorCode> list_error_;
    std::map<std::string, platform::SystemErrorCode> open_errors_;
    std::set<std::string> version_refused_;
    std::uint32_t refused_below_ = 0;
    platform::SystemErrorCode wait_ready_answer_ = 0;
    platform::SystemErrorCode report_answer_ = 0;
    std::vector<Request> requests_;
    std::map<std::uint32_t, std::vector<std::uint8_t>> pads_;  // serial -> last state
    int open_connections_ = 0;
};

}  // namespace corvane::test
