/*
 * Turns pad operations into byte records for the driver and reads its answer codes, where 0 is
 * success. A connection is found first, by trying the listed devices in turn; the bus then makes
 * one pad per slot over that shared connection. A pad gets its serial number when it is plugged
 * in, sends it in each later request and loses it when it is unplugged. Destroying a pad object
 * sends nothing to the driver, so the bus has to ask for the unplug itself.
 */
#include "desktop/gamepad_driver_bus.hpp"

#include <fmt/format.h>

#include "corvane/base/log.hpp"
#include "desktop/desktop_log.hpp"

namespace corvane::host {
namespace {

// The version of the driver's interface this host speaks.
constexpr std::uint32_t kBusVersion = 1;
constexpr std::uint32_t kWiredXbox360 = 0;
constexpr std::uint16_t kVendorId = 0x045E;
constexpr std::uint16_t kProductId = 0x028E;

// Builds a record by appending fields low byte first and without padding, so the order of the
// calls is the layout. Each record opens with its own full length in bytes, which the caller
// writes by hand: adding a field means changing that number too.
class Record {
public:
    Record& u8(std::uint8_t value) {
        bytes_.push_back(value);
        return *this;
    }
    // 0x045E is appended as 5E, then 04.
    Record& u16(std::uint16_t value) { return u8(std::uint8_t(value)).u8(std::uint8_t(value >> 8)); }
    Record& u32(std::uint32_t value) { return u16(std::uint16_t(value)).u16(std::uint16_t(value >> 16)); }
    Record& i16(std::int16_t value) { return u16(std::uint16_t(value)); }

    std::span<const std::uint8_t> bytes() const { return bytes_; }

private:
    std::vector<std::uint8_t> bytes_;
};

std::string win_error(platform::SystemErrorCode code) { return fmt::format("win error: {}", code); }

}  // namespace

std::expected<BusConnection, BusFailure> connect_gamepad_driver(platform::GamepadBusDevices& devices) {
    const auto listed = devices.interfaces();
    if (!listed) return std::unexpected(BusFailure{win_error(listed.error())});
    std::optional<std::string> last_failure;
    // A device that fails does not end the search; its error is kept only in case no later device
    // answers.
    for (const auto& path : *listed) {
        if (!path) {
            last_failure = win_error(path.error());
            continue;
        }
        auto opened = devices.open(*path);
        if (!opened) {
            last_failure = fmt::format("bus access failed: {}", opened.error());
            continue;
        }
        BusConnection connection = std::move(*opened);
        Record check;
        check.u32(8).u32(kBusVersion);
        if (connection->request(kBusVersionCheck, check.bytes()) == 0) return connection;
        last_failure = "bus version mismatch";
    }
    if (last_failure) return std::unexpected(BusFailure{*last_failure});
    return std::unexpected(BusFailure{"bus not found", true});
}

std::expected<void, std::string> DriverPad::plug_in() {
    if (serial_ != 0) return std::unexpected(std::string("already connected"));
    // A refusal, whatever its code, just moves on to the next number, so the code of a failed
    // attempt is not reported.
    for (std::uint32_t serial = 1; serial <= kLastPadSerial; ++serial) {
        Record record;
        // The length: 4 + 4 + 4 + 2 + 2 = 16 bytes.
        record.u32(16).u32(serial).u32(kWiredXbox360).u16(kVendorId).u16(kProductId);
        if (connection_->request(kBusPlugIn, record.bytes()) == 0) {
            serial_ = serial;
            return {};
        }
    }
    return std::unexpected(std::string("no free slot"));
}

std::expected<void, std::string> DriverPad::wait_until_ready() {
    if (serial_ == 0) return std::unexpected(std::string("not plugged in"));
    Record record;
    record.u32(8).u32(serial_);
    const auto code = connection_->request(kBusWaitReady, record.bytes());
    if (code == 0 || code == kErrorInvalidParameter) return {};
    return std::unexpected(win_error(code));
}

std::expected<void, std::string> DriverPad::unplug() {
    if (serial_ == 0) return std::unexpected(std::string("not plugged in"));
    Record record;
    record.u32(8).u32(serial_);
    const auto code = connection_->request(kBusUnplug, record.bytes());
    if (code != 0) return std::unexpected(win_error(code));
    // Reached only on success: after a refusal the pad keeps its serial, and the same object can
    // ask again.
    serial_ = 0;
    return {};
}

std::expected<void, std::string> DriverPad::report(const GamepadReport& report) {
    if (serial_ == 0) return std::unexpected(std::string("not plugged in"));
    Record record;
    // The length: 4 + 4 + 2 + 1 + 1, and four stick axes of 2 bytes, make 20.
    record.u32(20)
        .u32(serial_)
        .u16(report.buttons)
        .u8(report.left_trigger)
        .u8(report.right_trigger)
        .i16(report.left_x)
        .i16(report.left_y)
        .i16(report.right_x)
        .i16(report.right_y);
    const auto code = connection_->request(kBusReport, record.bytes());
    if (code == 0) return {};
    if (code == kErrorDeviceGone) return std::unexpected(std::string("target not ready"));
    return std::unexpected(win_error(code));
}

DriverGamepadBus::~DriverGamepadBus() {
    // Empty slots are passed over by unplug, so the loop need not know which are in use.
    for (std::size_t index = 0; index < kGamepadSlots; ++index) unplug(index);
}

std::expected<void, std::string> DriverGamepadBus::plug(std::size_t index) {
    // The new pad is made and ready before the slot's old one goes, so a failure at either step
    // leaves the old one in place.
    DriverPad pad(connection_);
    if (auto plugged = pad.plug_in(); !plugged) return plugged;
    if (auto ready = pad.wait_until_ready(); !ready) {
        (void)pad.unplug();
        return ready;
    }
    unplug(index);
    pads_[index] = std::move(pad);
    return {};
}

void DriverGamepadBus::unplug(std::size_t index) {
    if (!pads_[index]) return;
    (void)pads_[index]->unplug();
    // The slot is emptied whatever the driver answered.
    pads_[index].reset();
}

void DriverGamepadBus::report(std::size_t index, const GamepadReport& report) {
    if (!pads_[index]) return;
    if (auto taken = pads_[index]->report(report); !taken)
        log::debug(kGamepadLog, "gamepad: controller {} did not take its state: {}", index, taken.error());
}

}  // namespace corvane::host
