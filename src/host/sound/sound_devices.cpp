/*
 * Picks playback devices by name and opens streams on them. The names are copied out of an
 * enumerated list in the same order, and the matching works on those names alone, giving positions
 * that lead back to the devices. Text from the user is trimmed and lower-cased before it is
 * compared, while cables are recognised by fixed words in the lower-cased name. Calls to the sound
 * system pass through thin wrappers that put a plain message over its errors.
 */
#include "sound/sound_devices.hpp"

#include <algorithm>

#include "corvane/base/text.hpp"

namespace corvane::host {
namespace {

std::vector<std::string> names_of(const std::vector<PlaybackDevice>& devices) {
    std::vector<std::string> names;
    for (const auto& device : devices) names.push_back(device.name);
    return names;
}

}  // namespace

std::string lower_case(std::string_view text) {
    std::string lower(text);
    std::ranges::transform(lower, lower.begin(), [](unsigned char c) {
        // Only A to Z change, whatever the locale; other bytes pass through, so "É" and "é" remain
        // different.
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
    });
    return lower;
}

Result<std::unique_ptr<platform::AudioDevices>> audio_device_enumerator() {
    return with_context(platform::connect_audio_devices(), "no audio on this computer");
}

Result<std::vector<std::string>> playback_device_names() {
    auto devices = audio_device_enumerator();
    if (!devices) return fail(std::move(devices.error()));
    auto list = (*devices)->playback_devices();
    if (!list) return fail(std::move(list.error()));
    return names_of(*list);
}

std::vector<std::size_t> match_devices_by_name(std::span<const std::string> names, std::string_view wanted) {
    std::vector<std::size_t> matches;
    // Every name contains the empty text: a search for nothing must not pick a device.
    if (wanted.empty()) return matches;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (lower_case(names[i]).find(wanted) != std::string::npos) matches.push_back(i);
    }
    return matches;
}

Result<std::size_t> choose_playback_device(std::span<const std::string> names, std::string_view name_part) {
    const std::string wanted = lower_case(trim_ascii_whitespace(name_part));
    if (wanted.empty()) return fail("no playback device with {} in its name (see `corvane sound-devices`)", wanted);
    // Equality is tried before containment so that a full name can always be chosen: with
    // "Speakers" and "Speakers 2" present, "speakers" means the first, although both contain it.
    // Of two devices with the same name, the earlier one wins.
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (lower_case(names[i]) == wanted) return i;
    }
    const auto matches = match_devices_by_name(names, wanted);
    // Containment must be unique: "cable" with both "CABLE Input" and "CABLE-A Input" present is
    // refused, and the error lists the two.
    if (matches.size() == 1) return matches.front();
    if (matches.empty()) return fail("no playback device with {} in its name (see `corvane sound-devices`)", wanted);
    std::string listed;
    for (const auto i : matches) {
        if (!listed.empty()) listed += "; ";
        listed += names[i];
    }
    return fail("{} is in the names of {} playback devices ({}): give more of the name", wanted, matches.size(), listed);
}

Result<PlaybackDevice> find_playback_device(platform::AudioDevices& devices, std::string_view name_part) {
    auto list = devices.playback_devices();
    if (!list) return fail(std::move(list.error()));
    const auto names = names_of(*list);
    auto chosen = choose_playback_device(names, name_part);
    if (!chosen) return fail(std::move(chosen.error()));
    // The position is valid because the names came from this same list; a second enumeration could
    // have another order.
    return (*list)[*chosen];
}

Result<PlaybackDevice> find_playback_device(std::string_view name_part) {
    auto devices = audio_device_enumerator();
    if (!devices) return fail(std::move(devices.error()));
    return find_playback_device(**devices, name_part);
}

Result<PlaybackDevice> default_playback_device(platform::AudioDevices& devices) {
    return with_context(devices.default_playback_device(), "no default playback device");
}

// No stream is opened; success means only that the device was found. A name part that is present
// but blank is an error and does not fall back to the default device.
Result<std::string> open_playback_device(const std::optional<std::string>& name_part) {
    auto devices = audio_device_enumerator();
    if (!devices) return fail(std::move(devices.error()));
    auto device = name_part ? find_playback_device(**devices, *name_part) : default_playback_device(**devices);
    if (!device) return fail(std::move(device.error()));
    return device->name;
}

Result<std::unique_ptr<platform::LoopbackCapture>> open_loopback_client(platform::AudioDevices& devices,
                                                                        const PlaybackDevice& device) {
    return with_context(devices.open_loopback(device), "the device would not open at 48 kHz stereo");
}

Result<std::unique_ptr<platform::PlaybackStream>> open_render_client(platform::AudioDevices& devices,
                                                                     const PlaybackDevice& device) {
    return with_context(devices.open_playback(device), "the device would not open at 48 kHz stereo");
}

bool is_cable_name(std::string_view name) {
    const std::string lower = lower_case(name);
    // The space before "input" counts: "CABLE Input" and "CABLE-A Input" pass, "CableInput" does
    // not.
    return lower.size() >= 5 && lower.starts_with("cable") && lower.find(" input") != std::string::npos;
}

std::vector<std::string> filter_cable_names(std::span<const std::string> names) {
    std::vector<std::string> cables;
    std::ranges::copy_if(names, std::back_inserter(cables), [](const std::string& name) { return is_cable_name(name); });
    return cables;
}

std::vector<std::size_t> filter_cable_devices(std::span<const std::string> names) {
    std::vector<std::size_t> positions;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (is_cable_name(names[i])) positions.push_back(i);
    }
    return positions;
}

std::optional<std::size_t> find_cable_input(std::span<const std::string> names) {
    for (std::size_t i = 0; i < names.size(); ++i) {
        // A plain "CABLE Input" wins over other cables wherever it stands: after "CABLE-A Input"
        // it is still the one chosen, at position 1.
        if (lower_case(names[i]).starts_with("cable input")) return i;
    }
    const auto cables = filter_cable_devices(names);
    // Among several other cables none is preferred, so the caller gets no position, just as when
    // there is no cable.
    if (cables.size() != 1) return std::nullopt;
    return cables.front();
}

CableChoice choose_cable(std::span<const std::string> names) {
    if (const auto found = find_cable_input(names)) return {CableChoice::One{names[*found]}};
    // Reached with no cable name or with at least two, since a single one would have been found
    // above.
    auto cables = filter_cable_names(names);
    if (cables.empty()) return {CableChoice::None{}};
    return {CableChoice::Several{std::move(cables)}};
}

std::optional<std::string> find_cable_device() {
    const auto names = playback_device_names();
    if (!names) return std::nullopt;
    const auto found = find_cable_input(*names);
    if (!found) return std::nullopt;
    return (*names)[*found];
}

// Unlike the cable test, this search minds the case: "CABLE Input (Input 2)" becomes "CABLE Output
// (Output 2)", while "cable input" comes back unchanged.
std::string cable_output_name(std::string_view name) {
    std::string output;
    std::size_t start = 0;
    for (std::size_t at = name.find("Input"); at != std::string_view::npos; at = name.find("Input", start)) {
        output.append(name.substr(start, at - start));
        output.append("Output");
        // Moves past the five letters of "Input" in the source text, so the next search begins
        // after the word just replaced.
        start = at + 5;
    }
    // Adds the rest, which is the whole name if nothing matched and empty if it ended in "Input";
    // substr accepts a start equal to the length.
    output.append(name.substr(start));
    return output;
}

}  // namespace corvane::host
