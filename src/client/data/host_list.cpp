/*
 * Holds the operations on the list of known hosts: reading it from JSON, writing it back, updating
 * entries and looking one up. Reading goes down from list to entry to wake and settings records,
 * with the first error passed all the way up; writing mirrors it and leaves out absent values. The
 * list's order carries meaning, since remembering or connecting to a host moves it to the front.
 * The functions change just the list in memory, so saving it is up to the caller.
 */
#include "corvane/client/host_list.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "data/json_record.hpp"
#include "data/unicode_text.hpp"

namespace corvane::client {

namespace {

constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// Field order is file order.
constexpr std::array<std::string_view, 8> kEntryFields{"host_id",  "name",     "service_url",    "wake",
                                                       "nickname", "platform", "last_connected", "settings"};
// Positions in this list are the case numbers in read_wake, so a change of order has to be made in
// both places.
constexpr std::array<std::string_view, 3> kWakeFields{"mac", "ipv4", "token"};
// read_settings selects members by position here. A name inserted in the middle shifts the later
// cases, and the last name, at position 12, falls to the default case.
constexpr std::array<std::string_view, 13> kSettingsFields{
    "key_mapping", "scale",    "fullscreen", "clipboard",  "system_keys", "sound", "data_saver",
    "capture_for_games", "virtual_display", "frame_rate", "bitrate", "resolution", "hdr"};

// The required counts agree with what the writers put out unconditionally: host_id, name and
// service_url for an entry, mac for a wake record, and nothing for settings.
const json_record::RecordShape kEntryShape{.name = "struct HostEntry", .fields = kEntryFields, .required = 3};
const json_record::RecordShape kWakeShape{.name = "struct WakeInfo", .fields = kWakeFields, .required = 1};
const json_record::RecordShape kSettingsShape{.name = "struct HostSettings", .fields = kSettingsFields, .required = 0};

// Stores a read value, or passes the error on.
template <class T, class Target>
Status keep_field(Result<T> read, Target& target) {
    if (!read) return std::unexpected(std::move(read.error()));
    target = std::move(*read);
    return {};
}

// Null clears the target, while a number out of range is an error. The limit handed to the reader
// is what keeps the narrowing cast below from losing bits.
Status read_optional_u32(const json_record::Value& value, std::optional<std::uint32_t>& target) {
    auto read = json_record::read_optional_unsigned(value, kU32Max, "u32");
    if (!read) return std::unexpected(std::move(read.error()));
    if (*read) {
        target = static_cast<std::uint32_t>(**read);
    } else {
        target.reset();
    }
    return {};
}

template <class Enum, std::size_t N>
Status read_optional_word(const json_record::Value& value, const std::array<std::string_view, N>& words,
                          std::string_view type, std::optional<Enum>& target) {
    if (value.is_null()) {
        target.reset();
        return {};
    }
    auto index = json_record::read_word(value, words, type);
    if (!index) return std::unexpected(std::move(index.error()));
    // The word's position becomes the enum value, so the word list must be in the order of the
    // enumerators, counted from 0.
    target = static_cast<Enum>(*index);
    return {};
}

Result<WakeInfo> read_wake(const json_record::Value& value) {
    WakeInfo wake;
    // The callback fills wake member by member; if one fails, the partial record is dropped and
    // the error returned.
    auto read = json_record::read_record(value, kWakeShape, [&](std::size_t field, const json_record::Value& member) -> Status {
        switch (field) {
            case 0: return keep_field(json_record::read_string(member), wake.mac);
            case 1: return keep_field(json_record::read_optional_string(member), wake.ipv4);
            default: return keep_field(json_record::read_optional_string(member), wake.token);
        }
    });
    if (!read) return std::unexpected(std::move(read.error()));
    return wake;
}

// Members that don't occur in the JSON stay unset, which keeps "not chosen" distinct from an
// explicit false or 0.
Result<HostSettings> read_settings(const json_record::Value& value) {
    HostSettings s;
    auto read = json_record::read_record(value, kSettingsShape, [&](std::size_t field, const json_record::Value& member) -> Status {
        switch (field) {
            case 0: return read_optional_word(member, kKeyMappingWords, "KeyMapping", s.key_mapping);
            case 1: return read_optional_word(member, kScaleWords, "Scale", s.scale);
            case 2: return keep_field(json_record::read_optional_bool(member), s.fullscreen);
            case 3: return keep_field(json_record::read_optional_bool(member), s.clipboard);
            case 4: return keep_field(json_record::read_optional_bool(member), s.system_keys);
            case 5: return keep_field(json_record::read_optional_bool(member), s.sound);
            case 6: return keep_field(json_record::read_optional_bool(member), s.data_saver);
            case 7: return keep_field(json_record::read_optional_bool(member), s.capture_for_games);
            case 8: return keep_field(json_record::read_optional_bool(member), s.virtual_display);
            case 9: return read_optional_u32(member, s.frame_rate);
            // The bitrate is kept in 64 bits, unlike frame_rate and resolution, which are limited
            // to 32.
            case 10: return keep_field(json_record::read_optional_unsigned(member, kU64Max, "u64"), s.bitrate);
            case 11: return read_optional_u32(member, s.resolution);
            default: return keep_field(json_record::read_optional_bool(member), s.hdr);
        }
    });
    if (!read) return std::unexpected(std::move(read.error()));
    return s;
}

Result<HostEntry> read_entry(const json_record::Value& value) {
    HostEntry entry;
    auto read = json_record::read_record(value, kEntryShape, [&](std::size_t field, const json_record::Value& member) -> Status {
        // The numbers are positions in kEntryFields, which has eight names; settings, at position
        // 7, is the default case.
        switch (field) {
            case 0: return keep_field(json_record::read_string(member), entry.host_id);
            case 1: return keep_field(json_record::read_string(member), entry.name);
            case 2: return keep_field(json_record::read_string(member), entry.service_url);
            case 3:
                // Null means no wake data and is handled here, because read_wake expects a record.
                if (member.is_null()) {
                    entry.wake.reset();
                    return {};
                }
                return keep_field(read_wake(member), entry.wake);
            case 4: return keep_field(json_record::read_optional_string(member), entry.nickname);
            case 5: return keep_field(json_record::read_optional_string(member), entry.platform);
            case 6: return keep_field(json_record::read_optional_unsigned(member, kU64Max, "u64"), entry.last_connected);
            // Not optional: null is refused; leave the key out instead.
            default: return keep_field(read_settings(member), entry.settings);
        }
    });
    if (!read) return std::unexpected(std::move(read.error()));
    return entry;
}

// Absent optional values are left out rather than written as null, which keeps the file short and
// reads back as unset.
json_record::Value wake_to_json(const WakeInfo& wake) {
    json_record::Value value = json_record::Value::object();
    value["mac"] = wake.mac;
    if (wake.ipv4) value["ipv4"] = *wake.ipv4;
    if (wake.token) value["token"] = *wake.token;
    return value;
}

// Writes just the settings that are set, so a stored false survives while an unset one leaves no
// key. Enums are written as words, the form read_settings takes back. A new setting needs a line
// here, a name in kSettingsFields and a case in the reader.
json_record::Value settings_to_json(const HostSettings& s) {
    json_record::Value value = json_record::Value::object();
    if (s.key_mapping) value["key_mapping"] = key_mapping_word(*s.key_mapping);
    if (s.scale) value["scale"] = scale_word(*s.scale);
    if (s.fullscreen) value["fullscreen"] = *s.fullscreen;
    if (s.clipboard) value["clipboard"] = *s.clipboard;
    if (s.system_keys) value["system_keys"] = *s.system_keys;
    if (s.sound) value["sound"] = *s.sound;
    if (s.data_saver) value["data_saver"] = *s.data_saver;
    if (s.capture_for_games) value["capture_for_games"] = *s.capture_for_games;
    if (s.virtual_display) value["virtual_display"] = *s.virtual_display;
    if (s.frame_rate) value["frame_rate"] = *s.frame_rate;
    if (s.bitrate) value["bitrate"] = *s.bitrate;
    if (s.resolution) value["resolution"] = *s.resolution;
    if (s.hdr) value["hdr"] = *s.hdr;
    return value;
}

json_record::Value entry_to_json(const HostEntry& entry) {
    json_record::Value value = json_record::Value::object();
    value["host_id"] = entry.host_id;
    value["name"] = entry.name;
    value["service_url"] = entry.service_url;
    if (entry.wake) value["wake"] = wake_to_json(*entry.wake);
    if (entry.nickname) value["nickname"] = *entry.nickname;
    if (entry.platform) value["platform"] = *entry.platform;
    if (entry.last_connected) value["last_connected"] = *entry.last_connected;
    // Settings without content leave no key at all. Null could not stand in for them, since
    // read_entry refuses it.
    if (!entry.settings.empty()) value["settings"] = settings_to_json(entry.settings);
    return value;
}

// Compares whole ids exactly and gives end() if none matches, which callers must check before
// using the result.
HostList::iterator find_id(HostList& hosts, std::string_view host_id) {
    return std::ranges::find_if(hosts, [&](const HostEntry& entry) { return entry.host_id == host_id; });
}

// Moves the entry at `at` to the front, keeping the order of the others.
HostEntry& to_front(HostList& hosts, HostList::iterator at) {
    // Rotating [A, B, C] at C gives [C, A, B]. Iterators keep their positions, not their entries,
    // so at refers to B afterwards.
    std::rotate(hosts.begin(), at, std::next(at));
    return hosts.front();
}

// The query must already be trimmed and in lower case, as find_host prepares it. Names are lowered
// for the comparison, while host_id is compared as stored.
bool names(const HostEntry& entry, std::string_view query) {
    if (entry.host_id == query) return true;
    // A beginning of the id is accepted from six bytes up; shorter ones must match the whole id or
    // a name.
    if (query.size() > 5 && std::string_view(entry.host_id).starts_with(query)) return true;
    // The nickname doesn't hide the host's own name: both are accepted.
    if (lower_case(display_name(entry)) == query) return true;
    return lower_case(entry.name) == query;
}

}  // namespace

// A nickname of nothing but white space counts as none; any other is returned untrimmed. The view
// points into the entry and is valid only while that string is unchanged.
std::string_view display_name(const HostEntry& entry) {
    if (entry.nickname && !trim_white_space(*entry.nickname).empty()) return *entry.nickname;
    return entry.name;
}

// All or nothing: one bad entry fails the whole list, so a caller can't mistake part of a file for
// all of it and save that back. An empty array is a valid, empty list.
Result<HostList> parse_host_list(std::string_view text) {
    auto document = json_record::parse_text(text);
    if (!document) return std::unexpected(std::move(document.error()));
    // Checked before the loop, because iterating over a JSON object would go through its values as
    // if they were entries.
    if (!document->is_array()) return fail(json_record::invalid_type(*document, "a sequence"));
    HostList hosts;
    hosts.reserve(document->size());
    for (const auto& value : *document) {
        auto entry = read_entry(value);
        if (!entry) return std::unexpected(std::move(entry.error()));
        hosts.push_back(std::move(*entry));
    }
    return hosts;
}

std::string host_list_to_json(std::span<const HostEntry> hosts) {
    try {
        json_record::Value list = json_record::Value::array();
        for (const auto& entry : hosts) list.push_back(entry_to_json(entry));
        return json_record::pretty_text(list);
    } catch (const std::exception&) {
        // Strings are written with replacement characters and numbers are plain integers:
        // nothing here can fail short of running out of memory.
        std::fputs("a list of hosts is plain data\n", stderr);
        std::abort();
    }
}

// Adds a host or refreshes a known one, and puts it first either way. A known host keeps its
// nickname, wake data, settings and last connection, as just the name and URL are overwritten. The
// returned reference is to the front element and shouldn't be kept across later changes to the
// list.
HostEntry& remember_host(HostList& hosts, std::string_view host_id, std::string_view name,
                         std::string_view service_url) {
    const auto found = find_id(hosts, host_id);
    if (found == hosts.end()) {
        hosts.insert(hosts.begin(), HostEntry{
                                        .host_id = std::string(host_id),
                                        .name = std::string(name),
                                        .service_url = std::string(service_url),
                                    });
        return hosts.front();
    }
    // Both assignments must come before the move to the front, after which found may refer to a
    // different entry.
    found->name = name;
    found->service_url = service_url;
    return to_front(hosts, found);
}

// Returns false for an unknown host and adds nothing; a host has to be remembered first.
bool mark_host_connected(HostList& hosts, std::string_view host_id, std::uint64_t unix_seconds,
                         std::optional<std::string_view> platform) {
    const auto found = find_id(hosts, host_id);
    if (found == hosts.end()) return false;
    found->last_connected = unix_seconds;
    // Without a platform, the one stored earlier stays.
    if (platform) found->platform = std::string(*platform);
    // Comes last, because the rotation can leave found at another host's entry.
    to_front(hosts, found);
    return true;
}

// Returns true only if something changed, so that a caller can skip saving otherwise; an unknown
// host and equal data both give false. The entry keeps its place in the list.
bool set_host_wake(HostList& hosts, std::string_view host_id, const WakeInfo& wake) {
    const auto found = find_id(hosts, host_id);
    if (found == hosts.end() || found->wake == wake) return false;
    found->wake = wake;
    return true;
}

// Removes every entry with this id, should a file hold duplicates, and tells whether there was
// one.
bool forget_host(HostList& hosts, std::string_view host_id) {
    return std::erase_if(hosts, [&](const HostEntry& entry) { return entry.host_id == host_id; }) > 0;
}

// Finds the one host that the typed text names, by id, beginning of an id, nickname or name. Blank
// text, no match and several matches all give null. The pointer leads into the caller's list and
// is valid as long as that list is unchanged.
const HostEntry* find_host(std::span<const HostEntry> hosts, std::string_view text) {
    const std::string_view trimmed = trim_white_space(text);
    if (trimmed.empty()) return nullptr;
    const std::string query = lower_case(trimmed);
    const auto first = std::ranges::find_if(hosts, [&](const HostEntry& entry) { return names(entry, query); });
    if (first == hosts.end()) return nullptr;
    // A second match makes the text ambiguous, and no host is guessed: with ids "abcdef12" and
    // "abcdef99", "abcdef" gives null while "abcdef1" finds the first. An exact match gets no
    // preference over a partial one.
    const bool another = std::any_of(std::next(first), hosts.end(), [&](const HostEntry& entry) { return names(entry, query); });
    return another ? nullptr : &*first;
}

}  // namespace corvane::client
