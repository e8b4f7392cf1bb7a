/*
 * Finds gamepads among the event devices of a folder and hands out their state by slot. Reading an
 * empty slot scans the folder, opens nodes not looked at before and seeds each gamepad's mapping
 * with the device's whole state. Reading a filled slot first feeds the waiting events to that
 * mapping, then returns its record; a failed read empties the slot. The scan and the slots share
 * seen_, which keeps a node from being opened again on each scan.
 */
#include "corvane/platform/game_controllers.hpp"

#include <fcntl.h>
#include <linux/input.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <map>
#include <string>

#include "linux/evdev_controllers.hpp"
#include "linux/evdev_gamepad.hpp"
#include "linux/owned_descriptor.hpp"

namespace corvane::platform {
namespace {

// Rounds up to whole longs: with 64-bit longs, 768 bits need 12 and 769 need 13.
constexpr std::size_t bits_to_longs(std::size_t bits) { return (bits + 8 * sizeof(long) - 1) / (8 * sizeof(long)); }

template <std::size_t N>
bool bit_set(const std::array<unsigned long, N>& bits, std::size_t bit) {
    // With 64-bit longs, bit 70 is bit 6 of word 1. A bit past the end of the array reads as
    // unset.
    return bit / (8 * sizeof(long)) < N && ((bits[bit / (8 * sizeof(long))] >> (bit % (8 * sizeof(long)))) & 1UL) != 0;
}

using KeyBits = std::array<unsigned long, bits_to_longs(KEY_CNT)>;
using AxisBits = std::array<unsigned long, bits_to_longs(ABS_CNT)>;

// One opened gamepad.
struct OpenGamepad {
    OwnedDescriptor fd;
    std::string path;
    ino_t node = 0;
    EvdevAxes axes;
    EvdevGamepad mapping;
};

// The device's whole state, read at once: after opening, and after the kernel dropped events.
bool read_whole_state(int fd, const EvdevAxes& axes, EvdevGamepad& pad) {
    KeyBits keys{};
    if (::ioctl(fd, EVIOCGKEY(sizeof keys), keys.data()) < 0) return false;
    // Released keys are handed in as well as held ones; otherwise a button let go among the
    // dropped events would stay pressed. Codes below BTN_MISC are keyboard keys.
    for (std::uint16_t code = BTN_MISC; code < KEY_CNT; ++code) pad.set_key(code, bit_set(keys, code));
    for (std::uint16_t code = 0; code < axes.size(); ++code) {
        if (!axes[code]) continue;
        input_absinfo info{};
        if (::ioctl(fd, EVIOCGABS(code), &info) < 0) return false;
        pad.set_axis(code, info.value);
    }
    pad.finish_resync();
    return true;
}

// The device's axes, when it is a gamepad: absolute axes and the gamepad buttons.
std::optional<EvdevAxes> gamepad_axes(int fd) {
    std::array<unsigned long, bits_to_longs(EV_CNT)> types{};
    KeyBits keys{};
    AxisBits axis_bits{};
    if (::ioctl(fd, EVIOCGBIT(0, sizeof types), types.data()) < 0) return std::nullopt;
    if (!bit_set(types, EV_KEY) || !bit_set(types, EV_ABS)) return std::nullopt;
    if (::ioctl(fd, EVIOCGBIT(EV_KEY, sizeof keys), keys.data()) < 0) return std::nullopt;
    // Keyboards and other devices with absolute axes but no gamepad buttons end here.
    if (!bit_set(keys, BTN_GAMEPAD)) return std::nullopt;
    if (::ioctl(fd, EVIOCGBIT(EV_ABS, sizeof axis_bits), axis_bits.data()) < 0) return std::nullopt;
    EvdevAxes axes{};
    for (std::uint16_t code = 0; code < axes.size(); ++code) {
        if (!bit_set(axis_bits, code)) continue;
        input_absinfo info{};
        if (::ioctl(fd, EVIOCGABS(code), &info) < 0) return std::nullopt;
        axes[code] = EvdevAxisRange{info.minimum, info.maximum};
    }
    return axes;
}

class EvdevControllers final : public GameControllers {
public:
    explicit EvdevControllers(std::filesystem::path folder) : folder_(std::move(folder)) {}

    std::optional<GamepadState> read_state(unsigned slot) override {
        if (slot >= kControllerSlots) return std::nullopt;
        // The scan fills whichever slots are free, not just this one, so asking for slot 2 may put
        // a new pad in slot 0 and still return nothing.
        if (!slots_[slot]) look_for_new_pads();
        if (!slots_[slot]) return std::nullopt;
        if (!drain(*slots_[slot])) {
            // Forgetting the path lets a later scan open the same node again. It comes before the
            // reset because the path is stored in the slot.
            seen_.erase(slots_[slot]->path);
            slots_[slot].reset();
            return std::nullopt;
        }
        return slots_[slot]->mapping.state();
    }

private:
    // Reads what the device reported since the last call; false once it is gone. A device that
    // reports faster than it is read gets this many events a call; the rest wait for the next.
    static bool drain(OpenGamepad& pad) {
        // 64 reads of up to 64 events make at most 4096 events a call; an interrupted read uses up
        // one of the 64.
        constexpr int kMostReadsACall = 64;
        std::array<input_event, 64> events{};
        for (int reads = 0; reads < kMostReadsACall; ++reads) {
            const ssize_t got = ::read(pad.fd.get(), events.data(), sizeof events);
            if (got < 0) {
                if (errno == EINTR) continue;
                // The descriptor is non-blocking, so this means the queue is empty, not that the
                // device failed.
                if (errno == EAGAIN) break;
                return false;  // ENODEV once unplugged
            }
            if (got == 0) return false;
            for (std::size_t i = 0; i < static_cast<std::size_t>(got) / sizeof(input_event); ++i) {
                pad.mapping.apply(events[i].type, events[i].code, events[i].value);
            }
        }
        // Comes after the loop because the events read there are older than the state fetched here
        // and would overwrite it. A failure counts as losing the device.
        if (pad.mapping.needs_resync() && !read_whole_state(pad.fd.get(), pad.axes, pad.mapping)) return false;
        return true;
    }

    // Opens the event devices not looked at before and puts each gamepad among them into the
    // lowest free slot. A device that is not a gamepad is remembered, so that it is opened once.
    void look_for_new_pads() {
        std::error_code error;
        std::map<std::string, ino_t> present;
        // If the folder cannot be opened, the error code keeps this from throwing and the loop has
        // no entries.
        for (const auto& entry : std::filesystem::directory_iterator(folder_, error)) {
            const std::string name = entry.path().filename().string();
            if (!name.starts_with("event")) continue;
            struct stat status{};
            if (::stat(entry.path().c_str(), &status) != 0) continue;
            present[entry.path().string()] = status.st_ino;
        }
        // A path is forgotten when its node is gone or has another inode, since a device plugged
        // in later can get the same name.
        std::erase_if(seen_, [&](const auto& known) {
            const auto found = present.find(known.first);
            return found == present.end() || found->second != known.second;
        });
        // The map sorts paths as text, so among pads found in one scan event10 gets its slot
        // before event2.
        for (const auto& [path, node] : present) {
            if (seen_.contains(path)) continue;
            const auto free_slot = std::ranges::find_if(slots_, [](const auto& slot) { return !slot; });
            // Leaves before marking the path as seen, so that the remaining devices are tried once
            // a slot is free.
            if (free_slot == slots_.end()) return;
            // Marked before opening, so a node that fails any step below is not tried again until
            // it disappears or its inode changes.
            seen_[path] = node;
            OwnedDescriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
            if (!fd.valid()) continue;
            const auto axes = gamepad_axes(fd.get());
            if (!axes) continue;
            OpenGamepad pad{std::move(fd), path, node, *axes, EvdevGamepad(*axes)};
            if (!read_whole_state(pad.fd.get(), pad.axes, pad.mapping)) continue;
            free_slot->emplace(std::move(pad));
        }
    }

    const std::filesystem::path folder_;
    // Indexed by the caller's slot number. A pad keeps its slot until a read of it fails, so
    // losing one pad does not renumber the others.
    std::array<std::optional<OpenGamepad>, kControllerSlots> slots_;
    std::map<std::string, ino_t> seen_;  // device nodes looked at, by path
};

}  // namespace

std::unique_ptr<GameControllers> open_evdev_controllers(std::filesystem::path folder) {
    return std::make_unique<EvdevControllers>(std::move(folder));
}

std::unique_ptr<GameControllers> open_game_controllers() { return open_evdev_controllers("/dev/input"); }

}  // namespace corvane::platform
