/*
 * Edits systemd unit text line by line and maps a service's configuration onto it. Parsing splits
 * the text into a preamble and sections of raw lines; `set`, `erase` and `get` work on those
 * lines, and `text` joins them again, so comments and unknown settings survive a change. A new
 * unit starts from a small template and then takes the same path as a change to an existing one.
 * Command lines are split, then quoted word by word on the way in, and the strict reader undoes
 * exactly that quoting on the way out.
 */
#include "linux/unit_file.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "corvane/platform/command_line.hpp"

namespace corvane::platform {

namespace {

// A carriage return is dropped at the end only, so lines ending in CR LF still match.
std::string_view unit_trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
    return text;
}

// Splits at the first "=", so a value may hold more of them. "User = root" matches the key User,
// while "#User=root" does not, because its key is "#User".
bool is_unit_key_line(std::string_view line, std::string_view key) {
    const auto equals = line.find('=');
    return equals != std::string_view::npos && unit_trimmed(line.substr(0, equals)) == key;
}

// Free text in a unit (a description): one line, and no specifier.
std::string plain_value(std::string_view text) {
    std::string value;
    for (const char c : text) {
        // A line break would end the setting and let the rest be read as a line of its own. The
        // cast keeps UTF-8 bytes, negative where char is signed, from passing for control
        // characters.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            value += ' ';
        } else if (c == '%') {
            value += "%%";
        } else {
            value += c;
        }
    }
    return value;
}

// Whole seconds stay short and others lose nothing: 5000 ms gives "5s", 1500 ms gives "1500ms".
std::string seconds_value(std::chrono::milliseconds time) {
    if (time.count() % 1000 == 0) return fmt::format("{}s", time.count() / 1000);
    return fmt::format("{}ms", time.count());
}

int unit_hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The account's user: the system's own account is root.
std::string unit_user(std::string_view account) {
    return account.empty() || account == "LocalSystem" ? "root" : std::string(account);
}

}  // namespace

UnitFile UnitFile::parse(std::string_view text) {
    UnitFile unit;
    while (!text.empty()) {
        const auto end = text.find('\n');
        const std::string line(text.substr(0, end));
        // A final line break leaves no empty line behind, and text without one gains it when
        // written.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        const auto bare = unit_trimmed(line);
        if (bare.starts_with('[') && bare.ends_with(']')) {
            unit.sections_.push_back({std::string(bare.substr(1, bare.size() - 2)), {}});
        } else if (unit.sections_.empty()) {
            // Lines before the first header have no section to belong to; they are kept apart and
            // written first.
            unit.preamble_.push_back(line);
        } else {
            unit.sections_.back().lines.push_back(line);
        }
    }
    return unit;
}

// Finds the first section of that name or appends one. The reference points into `sections_`, so
// it holds only until another section is added.
UnitFile::Section& UnitFile::section(std::string_view name) {
    const auto found = std::ranges::find(sections_, name, &Section::name);
    if (found != sections_.end()) return *found;
    // Sets a new header off with a blank line, unless the section before it is empty or already
    // ends in one.
    if (!sections_.empty() && !sections_.back().lines.empty() && !sections_.back().lines.back().empty()) {
        sections_.back().lines.emplace_back();
    }
    return sections_.emplace_back(Section{std::string(name), {}});
}

void UnitFile::set(std::string_view section_name, std::string_view key, std::string_view value) {
    auto& lines = section(section_name).lines;
    const auto line = fmt::format("{}={}", key, value);
    // The first line of the key takes the new value and later ones are dropped: A=1, B=2, A=3 with
    // A set to 4 becomes A=4, B=2.
    if (std::ranges::any_of(lines, [&](const std::string& l) { return is_unit_key_line(l, key); })) {
        std::vector<std::string> kept;
        bool placed = false;
        for (auto& l : lines) {
            if (!is_unit_key_line(l, key)) {
                kept.push_back(std::move(l));
            } else if (!placed) {
                kept.push_back(line);
                placed = true;
            }
        }
        lines = std::move(kept);
        return;
    }
    // Before the blank lines that end the section.
    auto at = lines.end();
    while (at != lines.begin() && unit_trimmed(*(at - 1)).empty()) --at;
    lines.insert(at, line);
}

void UnitFile::erase(std::string_view section_name, std::string_view key) {
    // Goes through every section of that name and, unlike `set`, creates none when it is missing.
    for (auto& s : sections_) {
        if (s.name == section_name) std::erase_if(s.lines, [&](const std::string& l) { return is_unit_key_line(l, key); });
    }
}

std::optional<std::string> UnitFile::get(std::string_view section_name, std::string_view key) const {
    for (const auto& s : sections_) {
        if (s.name != section_name) continue;
        for (const auto& line : s.lines) {
            // The first matching line wins, and an empty value comes back as an empty string,
            // distinct from a missing key.
            if (is_unit_key_line(line, key)) return std::string(unit_trimmed(std::string_view(line).substr(line.find('=') + 1)));
        }
    }
    return std::nullopt;
}

std::string UnitFile::text() const {
    std::string text;
    for (const auto& line : preamble_) text += line + "\n";
    for (const auto& s : sections_) {
        text += "[" + s.name + "]\n";
        for (const auto& line : s.lines) text += line + "\n";
    }
    return text;
}

std::string exec_word(std::string_view word) {
    std::string quoted = "\"";
    for (const char c : word) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\\' || c == '"') {
            quoted += '\\';
            quoted += c;
        } else if (c == '%' || c == '$') {
            quoted.append(2, c);
        } else if (byte < 0x20 || byte == 0x7f) {
            // Two digits are written even for small values, as the reader expects exactly two: a
            // line break becomes \x0a.
            quoted += fmt::format("\\x{:02x}", byte);
        } else {
            quoted += c;
        }
    }
    quoted += '"';
    return quoted;
}

// Accepts blanks between quoted words and nothing else, so a hand-written line is refused rather
// than misread. An empty line gives no words and no error.
Result<std::vector<std::string>> exec_words(std::string_view line) {
    std::vector<std::string> words;
    std::size_t at = 0;
    // `at` is captured by reference, so the message names the place reached by then, counted from
    // 1.
    const auto unreadable = [&] { return fail("the unit's command line cannot be read at byte {}", at + 1); };
    while (true) {
        while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
        if (at == line.size()) return words;
        if (line[at] != '"') return unreadable();
        ++at;
        std::string word;
        while (true) {
            if (at == line.size()) return unreadable();
            const char c = line[at];
            if (c == '"') {
                ++at;
                break;
            }
            if (c == '\\') {
                if (at + 1 == line.size()) return unreadable();
                const char next = line[at + 1];
                if (next == '\\' || next == '"') {
                    word += next;
                    at += 2;
                } else if (next == 'x' && at + 3 < line.size() && unit_hex_digit(line[at + 2]) >= 0 &&
                           unit_hex_digit(line[at + 3]) >= 0) {
                    // For \x0a the digits are 0 and 10, giving byte 10.
                    word += static_cast<char>(unit_hex_digit(line[at + 2]) * 16 + unit_hex_digit(line[at + 3]));
                    at += 4;
                } else {
                    return unreadable();
                }
            } else if (c == '%' || c == '$') {
                // A single "%" or "$" is one systemd would expand, so its final text is not known
                // here.
                if (at + 1 == line.size() || line[at + 1] != c) return unreadable();
                word += c;
                at += 2;
            } else {
                word += c;
                ++at;
            }
        }
        // Words must be separated: "a""b" is refused, not joined.
        if (at < line.size() && line[at] != ' ' && line[at] != '\t') return unreadable();
        words.push_back(std::move(word));
    }
}

namespace {

Result<std::string> exec_start(std::string_view command_line) {
    const auto words = split_command_line(command_line);
    // An empty command line gives no words, so that check comes before `front`.
    if (words.empty() || !words.front().starts_with('/')) {
        return fail("systemd starts a service only from the full path of its program");
    }
    std::string line;
    for (const auto& word : words) {
        if (!line.empty()) line += ' ';
        line += exec_word(word);
    }
    return line;
}

}  // namespace

Result<UnitFile> service_unit(const ServiceConfig& config) {
    auto unit = UnitFile::parse("[Unit]\n\n[Service]\nType=notify\n");
    unit.set("Unit", "Description", plain_value(config.display_name));
    // Description and KillMode are set only here, so a later configuration change leaves both as
    // they stand in the file.
    if (auto changed = change_service_unit(unit, config); !changed) return std::unexpected(std::move(changed.error()));
    // A plain stop reaches the service alone: it ends its host itself and leaves the trays
    // of whoever is signed in running.
    unit.set("Service", "KillMode", "process");
    return unit;
}

Result<std::string> unit_command_line(const UnitFile& unit) {
    const auto line = unit.get("Service", "ExecStart");
    if (!line) return fail("the unit runs nothing (no ExecStart=)");
    auto words = exec_words(*line);
    if (!words) return std::unexpected(std::move(words.error()));
    // Without this check `front` and `subspan(1)` would be applied to an empty list.
    if (words->empty()) return fail("the unit runs nothing (an empty ExecStart=)");
    const std::filesystem::path program = words->front();
    return command_line(program, std::span<const std::string>(*words).subspan(1));
}

Status change_service_unit(UnitFile& unit, const ServiceConfig& config) {
    auto start = exec_start(config.command_line);
    if (!start) return std::unexpected(std::move(start.error()));
    unit.set("Service", "ExecStart", *start);
    // Both settings go together, so a unit that no longer runs anything first also loses the
    // time-out that was set for it.
    if (config.start_first.empty()) {
        unit.erase("Service", "ExecStartPre");
        unit.erase("Service", "TimeoutStartSec");
    } else {
        auto first = exec_start(config.start_first);
        if (!first) return std::unexpected(std::move(first.error()));
        // "-": its failure, or a program that is not there, does not keep the service from starting.
        unit.set("Service", "ExecStartPre", "-" + *first);
        // What runs first may hold the start (an update that cannot be settled yet): the time-out,
        // which "-" does not forgive, fails the start without running the service, and the
        // restart delay starts it again. The time-out is systemd's own default, set here so that a
        // machine's other default changes nothing: held starts come 95 s apart, so that three of
        // them never fall in the start limit's minute, and restarts go on.
        unit.set("Service", "TimeoutStartSec", "90s");
    }
    unit.set("Service", "User", unit_user(config.account));
    if (config.automatic_start) {
        // `set` adds the [Install] section when the unit has none.
        unit.set("Install", "WantedBy", "multi-user.target");
    } else {
        unit.erase("Install", "WantedBy");
    }
    return {};
}

void set_failure_actions(UnitFile& unit, const FailureActions& actions) {
    const auto& delays = actions.restart_delays;
    // The limit settings are erased too, so none from an earlier set of delays remains.
    if (delays.empty()) {
        unit.set("Service", "Restart", "no");
        unit.erase("Service", "RestartSec");
        unit.erase("Unit", "StartLimitIntervalSec");
        unit.erase("Unit", "StartLimitBurst");
        return;
    }
    unit.set("Service", "Restart", "on-failure");
    unit.set("Service", "RestartSec", seconds_value(delays.front()));
    // Looks for the first delay above the first one, not merely a different one: 5 s, 3 s counts
    // as having no longer wait.
    const auto longer = std::ranges::find_if(delays, [&](auto delay) { return delay > delays.front(); });
    if (longer == delays.end()) {
        // One delay for every failure: restart without a limit.
        unit.set("Unit", "StartLimitIntervalSec", "0");
        unit.erase("Unit", "StartLimitBurst");
        return;
    }
    unit.set("Unit", "StartLimitIntervalSec", seconds_value(*longer));
    // The position of the longer wait counts the shorter restarts before it, and the first start
    // adds one: for 5 s, 60 s the position is 1, so the burst is 2 within 60 s.
    unit.set("Unit", "StartLimitBurst", std::to_string(longer - delays.begin() + 1));
}

}  // namespace corvane::platform
