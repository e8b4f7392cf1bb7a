#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "corvane/base/error.hpp"

// Input devices the process makes for itself through the kernel's uinput: programs then see a
// real tablet or game controller, as they would a plugged-in one. Where /dev/uinput cannot be
// opened (no module, no right to it) no device is made and the caller's feature is absent.
namespace corvane::platform {

// One evdev event (struct input_event without its time, which the kernel stamps).
struct EvdevEvent {
    std::uint16_t type = 0;
    std::uint16_t code = 0;
    std::int32_t value = 0;

    friend bool operator==(const EvdevEvent&, const EvdevEvent&) = default;
};

struct UinputAxis {
    std::uint16_t code = 0;
    std::int32_t minimum = 0;
    std::int32_t maximum = 0;
    std::int32_t resolution = 0;  // units per millimetre (per radian for angles); 0: not given
};

struct UinputDescription {
    std::string name;
    std::uint16_t vendor = 0;
    std::uint16_t product = 0;
    std::vector<std::uint16_t> keys;
    std::vector<UinputAxis> axes;
    bool direct = false;  // INPUT_PROP_DIRECT: the device points at the screen itself
};

// Where a device's events go: the kernel's device, or a test's record.
class EvdevSink {
public:
    virtual ~EvdevSink() = default;
    // The events of one report, the closing SYN_REPORT included.
    virtual Status write(std::span<const EvdevEvent> events) = 0;
};

// The kernel's device maker, opened before a device is described, so a system without one says
// so before anything else is asked of it.
class UinputMaker {
public:
    explicit UinputMaker(int fd) : fd_(fd) {}
    UinputMaker(UinputMaker&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UinputMaker& operator=(UinputMaker&&) = delete;
    ~UinputMaker();
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

Result<UinputMaker> open_uinput();

// A new device as described, which lives as long as the sink; the error says why none was made.
Result<std::unique_ptr<EvdevSink>> make_uinput_device(UinputMaker maker, const UinputDescription& description);

}  // namespace corvane::platform
