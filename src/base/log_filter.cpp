/*
 * Decides which log events pass, from comma-separated directives such as "info,net::tcp=debug".
 * Both filter parsers split the text with the same helper and read each item through
 * parse_directive: the strict one stops at the first bad item, the lenient one reports it and goes
 * on. The Filter they build is asked for each event, and the single directive with the longest
 * matching target decides.
 */
#include "corvane/base/log_filter.hpp"

#include <array>

#include "corvane/base/text.hpp"
#include "corvane/base/utf8.hpp"

namespace corvane::log {

namespace {

std::optional<LevelFilter> level_from_word(std::string_view word) {
    static constexpr std::array<std::pair<std::string_view, LevelFilter>, 6> names{{
        {"trace", LevelFilter::Trace},
        {"debug", LevelFilter::Debug},
        {"info", LevelFilter::Info},
        {"warn", LevelFilter::Warn},
        {"error", LevelFilter::Error},
        {"off", LevelFilter::Off},
    }};
    // The table holds lower-case words, so the word is folded first and "WARN" matches "warn".
    // Only ASCII letters change, whatever the locale.
    std::string lower(word);
    for (auto& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    for (const auto& [name, level] : names) {
        if (lower == name) return level;
    }
    return std::nullopt;
}

bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Names of letters, digits and "_" joined by "::".
bool is_module_path(std::string_view text) {
    while (true) {
        std::size_t i = 0;
        while (i < text.size() && is_name_char(text[i])) ++i;
        // An empty name ends the check here, which refuses "", "::a", "a::" and "a::::b".
        if (i == 0) return false;
        text.remove_prefix(i);
        if (text.empty()) return true;
        if (!text.starts_with("::")) return false;
        text.remove_prefix(2);
    }
}

bool covers(std::string_view directive_target, std::string_view target) {
    if (directive_target.empty()) return true;
    if (!target.starts_with(directive_target)) return false;
    // The match must end where a name ends: "net" covers "net" and "net::tcp" but not "network".
    const auto rest = target.substr(directive_target.size());
    return rest.empty() || rest.starts_with("::");
}

constexpr std::string_view kLevelWords = "trace, debug, info, warn, error or off";

// Splits at commas, trims blanks and skips empty items.
std::vector<std::string_view> directive_items(std::string_view text) {
    std::vector<std::string_view> items;
    while (true) {
        const auto comma = text.find(',');
        const auto item = trim_ascii_whitespace(text.substr(0, comma));
        if (!item.empty()) items.push_back(item);
        if (comma == std::string_view::npos) return items;
        text.remove_prefix(comma + 1);
    }
}

}  // namespace

Result<Directive> parse_directive(std::string_view text) {
    const auto equals = text.find('=');
    if (equals == std::string_view::npos) {
        // The level is tried first, so a bare "info" sets the level for all targets and cannot
        // name a module. A bare "net" is a target, let through from Trace up.
        if (const auto level = level_from_word(text)) return Directive{"", *level};
        if (!is_module_path(text)) return fail("`{}` is neither a level ({}) nor a target", text, kLevelWords);
        return Directive{std::string(text), LevelFilter::Trace};
    }
    const auto target = text.substr(0, equals);
    const auto level_word = text.substr(equals + 1);
    if (target.empty()) return fail("no target before `=`");
    if (!is_module_path(target)) return fail("`{}` is not a target (names joined by `::`)", target);
    const auto level = level_from_word(level_word);
    if (!level) return fail("`{}` is not a level ({})", level_word, kLevelWords);
    return Directive{std::string(target), *level};
}

Filter::Filter(std::vector<Directive> directives) : directives_(std::move(directives)) {}

bool Filter::enabled(Level level, std::string_view target) const {
    const Directive* best = nullptr;
    for (const auto& directive : directives_) {
        if (!covers(directive.target, target)) continue;
        // The longest target wins wherever it stands in the list. With equal lengths the later one
        // wins, so "info,debug" gives debug. A bare level has an empty target and yields to any
        // named one that matches.
        if (best == nullptr || directive.target.size() >= best->target.size()) best = &directive;
    }
    if (best == nullptr || best->level == LevelFilter::Off) return false;
    // Relies on Level and LevelFilter numbering the shared levels alike, rising with severity.
    return static_cast<std::uint8_t>(level) >= static_cast<std::uint8_t>(best->level);
}

Result<Filter> parse_filter_strict(std::string_view text) {
    std::vector<Directive> directives;
    for (const auto item : directive_items(text)) {
        auto directive = parse_directive(item);
        if (!directive) return fail(std::move(directive.error()));
        directives.push_back(std::move(*directive));
    }
    return Filter(std::move(directives));
}

Filter parse_filter_lenient(std::string_view text,
                            const std::function<void(std::string_view, const Error&)>& report) {
    std::vector<Directive> directives;
    for (const auto item : directive_items(text)) {
        auto directive = parse_directive(item);
        if (directive) {
            directives.push_back(std::move(*directive));
        } else {
            report(item, directive.error());
        }
    }
    return Filter(std::move(directives));
}

Filter choose_filter(const std::optional<std::string>& variable, std::string_view defaults,
                     const std::function<void(std::string_view)>& report) {
    // One bad directive or invalid UTF-8 discards the whole variable in favour of the defaults,
    // and its error is not reported. A variable that is set but empty parses well, to a filter
    // that lets nothing through.
    if (variable && is_valid_utf8(*variable)) {
        if (auto filter = parse_filter_strict(*variable)) return std::move(*filter);
    }
    return parse_filter_lenient(defaults, [&](std::string_view directive, const Error& error) {
        report(fmt::format("ignoring `{}`: {}\n", directive, error));
    });
}

}  // namespace corvane::log
