/*
 * Turns Settings into JSON and back. The file text is built on the same object that other records
 * embed, and reading goes in two stages, text to document and document to Settings, either of
 * which can end in its own error.
 */
#include "state/settings.hpp"

#include "state/settings_json.hpp"

namespace corvane::host {

json::Value settings_to_json(const Settings& settings) {
    json::Value value = json::Value::object();
    value["cover_screens"] = settings.cover_screens;
    value["lock_when_ended"] = settings.lock_when_ended;
    value["idle_minutes"] = settings.idle_minutes;
    return value;
}

Result<Settings> settings_from_json(const json::Value& value) {
    json::ObjectReader reader(value, "settings");
    const Settings settings{
        .cover_screens = reader.boolean_or("cover_screens", false),
        .lock_when_ended = reader.boolean_or("lock_when_ended", false),
        .idle_minutes = reader.integer_or<std::uint32_t>("idle_minutes", 0),
    };
    // Comes after the three reads: an error here refuses the whole object, values already read
    // included.
    if (auto done = reader.finish(); !done) return std::unexpected(std::move(done.error()));
    return settings;
}

Result<Settings> parse_settings(std::string_view text) {
    auto document = json::parse_document(text);
    if (!document) return std::unexpected(std::move(document.error()));
    return settings_from_json(*document);
}

std::string settings_file_text(const Settings& settings) { return json::pretty_text(settings_to_json(settings)); }

}  // namespace corvane::host
