#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "corvane/base/error.hpp"
#include "corvane/platform/audio_devices.hpp"

// The host's playback devices: finding one by any part of its name (--audio-device,
// --mic-device), the default one, opening streams on them, and recognising a virtual audio cable
// among their names. Nothing is cached: every call sees the devices as they are now.
namespace corvane::host {

using platform::PlaybackDevice;

// The sound system's devices; "no audio on this computer" over the system's reason when there
// is no sound system to talk to.
Result<std::unique_ptr<platform::AudioDevices>> audio_device_enumerator();

// The friendly names of the active playback devices, in the system's order.
Result<std::vector<std::string>> playback_device_names();

// The one active playback device the name part means: see choose_playback_device.
Result<PlaybackDevice> find_playback_device(platform::AudioDevices& devices, std::string_view name_part);
Result<PlaybackDevice> find_playback_device(std::string_view name_part);

// The system's default playback device; "no default playback device" over the system's reason.
Result<PlaybackDevice> default_playback_device(platform::AudioDevices& devices);

// The friendly name of the device a name part means, or of the default device without one.
Result<std::string> open_playback_device(const std::optional<std::string>& name_part);

// Streams at 48 kHz stereo 16-bit on a device; a device that refuses gives "the device would not
// open at 48 kHz stereo" over the system's reason.
Result<std::unique_ptr<platform::LoopbackCapture>> open_loopback_client(platform::AudioDevices& devices,
                                                                        const PlaybackDevice& device);
Result<std::unique_ptr<platform::PlaybackStream>> open_render_client(platform::AudioDevices& devices,
                                                                     const PlaybackDevice& device);

// Which of the names a name part means: trimmed and lower-cased, the first name equal to it
// when lower-cased; else the one name that contains it ("no playback device with {} in its name
// (see `corvane sound-devices`)" when none does, "{} is in the names of {} playback devices
// ({}): give more of the name" when several do). A name part that is empty once trimmed means
// no device.
Result<std::size_t> choose_playback_device(std::span<const std::string> names, std::string_view name_part);

// The positions of the names whose lower-cased form contains `wanted` (already lower-cased); an
// empty `wanted` is in no name.
std::vector<std::size_t> match_devices_by_name(std::span<const std::string> names, std::string_view wanted);

// The input side of a virtual audio cable: the lower-cased name begins with "cable" and contains
// " input".
bool is_cable_name(std::string_view name);

// Copies of the names that look like a virtual cable's input, in order.
std::vector<std::string> filter_cable_names(std::span<const std::string> names);
// The positions of those names, in order.
std::vector<std::size_t> filter_cable_devices(std::span<const std::string> names);

// The first name beginning "cable input" (any case); else the only cable name, when there is
// exactly one.
std::optional<std::size_t> find_cable_input(std::span<const std::string> names);

struct CableChoice {
    struct One {
        std::string name;
        friend bool operator==(const One&, const One&) = default;
    };
    struct Several {
        std::vector<std::string> names;  // in device order
        friend bool operator==(const Several&, const Several&) = default;
    };
    struct None {
        friend bool operator==(const None&, const None&) = default;
    };
    std::variant<One, Several, None> choice;
    friend bool operator==(const CableChoice&, const CableChoice&) = default;
};

CableChoice choose_cable(std::span<const std::string> names);

// The cable's input among the active playback devices, or none (also when they cannot be read):
// the default device for a client's microphone.
std::optional<std::string> find_cable_device();

// The name under which other programs see the recording side of the cable: every "Input"
// replaced by "Output".
std::string cable_output_name(std::string_view name);

// The text in lower case, as names are compared.
std::string lower_case(std::string_view text);

}  // namespace corvane::host
