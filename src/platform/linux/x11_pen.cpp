/*
 * Turns the X Input events of pressure-sensitive pointer devices into pen readings. Opening lists
 * the server's devices, keeps the axis numbers and ranges of those with pressure, and selects
 * motion and button events for them on the window. Each poll then drains what has arrived on that
 * same connection and decodes every event against the device it names. A device's last reading
 * lives on between polls, because an event carries values only for the axes flagged in its mask.
 */
#include "linux/x11_pen.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <numbers>
#include <optional>
#include <string>

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

namespace corvane::platform::x11 {

namespace {

// Events a window that is not drawn may leave waiting on the connection; the rest wait for the
// next poll.
constexpr int kMostEventsAPoll = 4096;

// A number of -1 marks an axis the device lacks: valuator() then finds nothing and the reading's
// field keeps its value.
struct Axis {
    int number = -1;
    double min = 0;
    double max = 0;
    int resolution = 0;  // units a radian, for the tilt axes; 0 when the device gives none
};

// The lambda takes unsigned char because tolower is undefined for negative values, which a plain
// char can hold.
std::string lower(std::string text) {
    std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Atom 0 names nothing and asking for it would raise an X error, so it gives an empty string. Xlib
// owns the name's memory, hence the copy before XFree.
std::string atom_name(::Display* display, Atom atom) {
    if (atom == 0) return {};
    char* name = XGetAtomName(display, atom);
    if (!name) return {};
    std::string text(name);
    XFree(name);
    return text;
}

}  // namespace

struct PenReader::Device {
    int id = 0;
    bool eraser = false;
    Axis pressure;
    Axis tilt_x;
    Axis tilt_y;
    Axis rotation;
    // What this device's last reading said, for the events that do not repeat it.
    bool tip = false;
    bool barrel = false;
    PenReading last{};
};

namespace {

// A tilt in degrees: by the device's resolution when it gives one, else its range taken as
// -90 to 90.
float tilt_degrees(const Axis& axis, double value) {
    // With a resolution of 100 units a radian, 100 becomes 57.3 degrees. Without one, a range of
    // -64 to 63 has a reach of 64, so 32 becomes 45 degrees; an empty range gives 0.
    if (axis.resolution > 0) return static_cast<float>(value / axis.resolution * 180.0 / std::numbers::pi);
    const double reach = std::max(std::abs(axis.min), std::abs(axis.max));
    return reach > 0 ? static_cast<float>(value / reach * 90.0) : 0.0f;
}

// The values are packed: only axes whose mask bit is set have one, in rising order. The place of a
// value is thus the count of set bits below its number: with bits 0, 1 and 3 set, axis 3 is the
// third value.
std::optional<double> valuator(const XIValuatorState& state, int number) {
    if (number < 0 || number >= state.mask_len * 8 || !XIMaskIsSet(state.mask, number)) return std::nullopt;
    const double* value = state.values;
    for (int i = 0; i < number; ++i) {
        if (XIMaskIsSet(state.mask, i)) ++value;
    }
    return *value;
}

}  // namespace

Result<std::unique_ptr<PenReader>> PenReader::open(std::string_view display_name, unsigned long window) {
    auto connection = Connection::open(display_name);
    if (!connection) return fail(std::move(connection.error()));
    ::Display* display = (*connection)->get();
    int opcode = 0;
    int event = 0;
    int error = 0;
    // The opcode is kept because poll() tells this extension's events from others by it.
    if (!XQueryExtension(display, "XInputExtension", &opcode, &event, &error)) {
        return fail("the X server {} has no input extension", (*connection)->name());
    }
    int major = 2;
    int minor = 2;
    if (XIQueryVersion(display, &major, &minor) != 0) {
        return fail("the X server {} has no input extension 2", (*connection)->name());
    }

    std::vector<Device> devices;
    int count = 0;
    XIDeviceInfo* infos = XIQueryDevice(display, XIAllDevices, &count);
    for (int i = 0; infos && i < count; ++i) {
        const XIDeviceInfo& info = infos[i];
        // A master pointer merges several devices; the slaves carry the ids and axes of the
        // hardware itself.
        if (info.use != XISlavePointer) continue;
        Device device;
        device.id = info.deviceid;
        device.eraser = lower(info.name ? info.name : "").contains("eraser");
        for (int c = 0; c < info.num_classes; ++c) {
            if (info.classes[c]->type != XIValuatorClass) continue;
            // The cast holds only after the type check above, as each class has its own layout
            // behind a common start.
            const auto* axis = reinterpret_cast<const XIValuatorClassInfo*>(info.classes[c]);
            const std::string label = atom_name(display, axis->label);
            const Axis found{axis->number, axis->min, axis->max, axis->resolution};
            if (label == "Abs Pressure") device.pressure = found;
            if (label == "Abs Tilt X") device.tilt_x = found;
            if (label == "Abs Tilt Y") device.tilt_y = found;
            if (label == "Abs Wheel" || label == "Abs Rotation") device.rotation = found;
        }
        // A mouse or a touchpad has no pressure axis.
        if (device.pressure.number >= 0) devices.push_back(device);
    }
    if (infos) XIFreeDeviceInfo(infos);
    if (devices.empty()) return fail("the X server {} knows no pen (no pointer device with pressure)", (*connection)->name());

    // Every device's mask entry points at this one buffer, so it has to outlive the XISelectEvents
    // call.
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_Motion);
    XISetMask(bits, XI_ButtonPress);
    XISetMask(bits, XI_ButtonRelease);
    std::vector<XIEventMask> masks;
    for (const Device& device : devices) masks.push_back({device.id, sizeof bits, bits});
    {
        // X reports a refused request later, as an error event; the trap turns it into a returned
        // failure.
        ErrorTrap trap(display);
        XISelectEvents(display, window, masks.data(), static_cast<int>(masks.size()));
        if (auto refused = trap.error()) return fail("the X server refused the pen's events: {}", *refused);
    }
    // The constructor is private, which rules out make_unique here.
    return std::unique_ptr<PenReader>(new PenReader(std::move(*connection), opcode, std::move(devices)));
}

PenReader::PenReader(std::unique_ptr<Connection> connection, int opcode, std::vector<Device> devices)
    : connection_(std::move(connection)), opcode_(opcode), devices_(std::move(devices)) {}

// Defined here because destroying the vector needs the complete Device type.
PenReader::~PenReader() = default;

std::vector<PenReading> PenReader::poll() {
    std::vector<PenReading> readings;
    ::Display* display = connection_->get();
    // XPending reads what has arrived without blocking, and XNextEvent is called only when it
    // counted an event, so the loop never waits.
    for (int taken = 0; taken < kMostEventsAPoll && !connection_->lost() && XPending(display) > 0; ++taken) {
        XEvent event;
        XNextEvent(display, &event);
        XGenericEventCookie* cookie = &event.xcookie;
        // XGetEventData comes last in the test: once it succeeds the data must be freed, and the
        // skipped events hold none.
        if (cookie->type != GenericEvent || cookie->extension != opcode_ || !XGetEventData(display, cookie)) continue;
        const auto* device_event = static_cast<const XIDeviceEvent*>(cookie->data);
        // A device that open() did not keep is passed over, but its event data is still freed
        // below.
        const auto found = std::ranges::find(devices_, device_event->deviceid, &Device::id);
        if (found != devices_.end()) {
            Device& device = *found;
            if (cookie->evtype == XI_ButtonPress || cookie->evtype == XI_ButtonRelease) {
                const bool down = cookie->evtype == XI_ButtonPress;
                // The flags change before the reading is filled in, so the reading of a press
                // already shows the contact.
                if (device_event->detail == 1) device.tip = down;
                if (device_event->detail == 2 || device_event->detail == 3) device.barrel = down;
            }
            // The reading is updated in place and a copy is handed out. A motion event without a
            // pressure value therefore repeats the last pressure.
            PenReading& reading = device.last;
            reading.x = device_event->event_x;
            reading.y = device_event->event_y;
            const auto& values = device_event->valuators;
            // Scaled from the device's range to 0 to 1: 250 in a range of 0 to 1000 gives 0.25. An
            // empty range gives 0 instead of dividing by zero.
            if (auto pressure = valuator(values, device.pressure.number)) {
                const double span = device.pressure.max - device.pressure.min;
                reading.pressure = span > 0 ? static_cast<float>(std::clamp((*pressure - device.pressure.min) / span, 0.0, 1.0))
                                            : 0.0f;
            }
            if (auto tilt = valuator(values, device.tilt_x.number)) reading.tilt_x = tilt_degrees(device.tilt_x, *tilt);
            if (auto tilt = valuator(values, device.tilt_y.number)) reading.tilt_y = tilt_degrees(device.tilt_y, *tilt);
            // Maps the axis range onto 0 to 359 degrees: in a range of -900 to 899, a value of 0
            // gives about 179.6.
            if (auto turn = valuator(values, device.rotation.number)) {
                const double span = device.rotation.max - device.rotation.min;
                reading.rotation = span > 0 ? static_cast<float>((*turn - device.rotation.min) / span * 359.0) : 0.0f;
            }
            // X reports no proximity in this version of the extension: a pen whose events reach
            // the window is in range there.
            reading.in_range = true;
            reading.contact = device.tip;
            reading.barrel = device.barrel;
            reading.eraser = device.eraser;
            readings.push_back(reading);
        }
        XFreeEventData(display, cookie);
    }
    return readings;
}

}  // namespace corvane::platform::x11
