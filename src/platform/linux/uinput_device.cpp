/*
 * Builds a kernel input device from a description and feeds it events. One descriptor carries it
 * all the way: open_uinput opens it, UinputMaker holds it, make_uinput_device declares keys, axes
 * and properties on it, and the finished UinputSink writes reports to it. The kernel takes these
 * declarations only before UI_DEV_CREATE, so creation comes last.
 */
#include "linux/uinput_device.hpp"

#include <fcntl.h>
#include <linux/uinput.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstring>

#include "corvane/platform/system_error.hpp"
#include "linux/owned_descriptor.hpp"

namespace corvane::platform {
namespace {

constexpr const char* kUinputPath = "/dev/uinput";

class UinputSink final : public EvdevSink {
public:
    explicit UinputSink(OwnedDescriptor device) : device_(std::move(device)) {}
    // The destructor body runs before device_ is destroyed, so the descriptor is still open for
    // this call.
    ~UinputSink() override { ::ioctl(device_.get(), UI_DEV_DESTROY); }

    Status write(std::span<const EvdevEvent> events) override {
        // The elements start zeroed, so the time field the loop leaves alone is zero.
        std::vector<input_event> raw(events.size());
        for (std::size_t i = 0; i < events.size(); ++i) {
            raw[i].type = events[i].type;
            raw[i].code = events[i].code;
            raw[i].value = events[i].value;
        }
        const auto bytes = raw.size() * sizeof(input_event);
        const auto written = ::write(device_.get(), raw.data(), bytes);
        if (written < 0) return fail(last_system_error());
        // A short write fails the whole report although the kernel has already taken its first
        // events: with three events of 24 bytes, a result of 48 is an error.
        if (static_cast<std::size_t>(written) != bytes) return fail("the device took only part of the report");
        return {};
    }

private:
    OwnedDescriptor device_;
};

// For requests that take their argument as a plain int; UI_ABS_SETUP and UI_DEV_SETUP take a
// pointer and are called directly.
Status control(int fd, unsigned long request, int value, std::string_view what) {
    if (::ioctl(fd, request, value) == -1) return fail("{}: {}", what, last_system_error());
    return {};
}

}  // namespace

UinputMaker::~UinputMaker() {
    // After a move or release() fd_ is -1, so the descriptor is closed by its last holder alone.
    if (fd_ != -1) ::close(fd_);
}

Result<UinputMaker> open_uinput() {
    const int fd = ::open(kUinputPath, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd == -1) return fail("{} cannot be opened: {}", kUinputPath, last_system_error());
    return UinputMaker(fd);
}

Result<std::unique_ptr<EvdevSink>> make_uinput_device(UinputMaker maker, const UinputDescription& description) {
    // From here each early return leaves the descriptor to this local, as the maker now holds -1.
    OwnedDescriptor device(maker.release());
    const int fd = device.get();
    if (!description.keys.empty()) {
        if (auto set = control(fd, UI_SET_EVBIT, EV_KEY, "no key events"); !set) return std::unexpected(set.error());
        for (const auto key : description.keys) {
            if (auto set = control(fd, UI_SET_KEYBIT, key, "a button was refused"); !set) return std::unexpected(set.error());
        }
    }
    if (!description.axes.empty()) {
        if (auto set = control(fd, UI_SET_EVBIT, EV_ABS, "no axes"); !set) return std::unexpected(set.error());
    }
    for (const auto& axis : description.axes) {
        if (auto set = control(fd, UI_SET_ABSBIT, axis.code, "an axis was refused"); !set) return std::unexpected(set.error());
        uinput_abs_setup setup{};
        setup.code = axis.code;
        setup.absinfo.minimum = axis.minimum;
        setup.absinfo.maximum = axis.maximum;
        setup.absinfo.resolution = axis.resolution;
        if (::ioctl(fd, UI_ABS_SETUP, &setup) == -1) return fail("an axis was refused: {}", last_system_error());
    }
    if (description.direct) {
        if (auto set = control(fd, UI_SET_PROPBIT, INPUT_PROP_DIRECT, "no direct pointing"); !set) {
            return std::unexpected(set.error());
        }
    }
    uinput_setup setup{};
    setup.id.bustype = BUS_VIRTUAL;
    setup.id.vendor = description.vendor;
    setup.id.product = description.product;
    // Copies at most UINPUT_MAX_NAME_SIZE - 1 characters; the zeroed setup keeps the last byte as
    // terminator, so a longer name is cut.
    std::strncpy(setup.name, description.name.c_str(), UINPUT_MAX_NAME_SIZE - 1);
    if (::ioctl(fd, UI_DEV_SETUP, &setup) == -1) return fail("the device was refused: {}", last_system_error());
    if (::ioctl(fd, UI_DEV_CREATE) == -1) return fail("the device was not made: {}", last_system_error());
    return std::unique_ptr<EvdevSink>(std::make_unique<UinputSink>(std::move(device)));
}

}  // namespace corvane::platform
