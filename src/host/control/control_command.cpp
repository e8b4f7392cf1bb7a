/*
 * Turns a Command into one JSON object and back, for the client and the server of the control
 * pipe. The tag under "t" is the link between text and type: its place in the tag table is the
 * index of the variant's alternative, so both must keep the same order. Writing and reading find
 * an alternative's fields by their names at compile time.
 */
#include "control/control_command.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "corvane/base/json_document.hpp"
#include "state/settings_json.hpp"

namespace corvane::host {

namespace {

// The tags in the order of the variant's alternatives.
constexpr std::array<std::string_view, std::variant_size_v<Command>> kTags = {
    "state", "begin_pairing", "show_pairing", "cancel_pairing", "approve", "deny",
    "forget", "disconnect",   "quit",         "restart",        "settings",
};

std::string_view asker_word(Asker asker) { return asker == Asker::Window ? "window" : "tray"; }

// A missing or unknown word gives none instead of an error, so the request is still carried out,
// without a known asker.
std::optional<Asker> asker_of(const std::optional<std::string>& word) {
    if (word == "tray") return Asker::Tray;
    if (word == "window") return Asker::Window;
    return std::nullopt;
}

// The alternative of Command at `index`, with its fields read from the object.
template <std::size_t I = 0>
Result<Command> read_variant(std::size_t index, json::ObjectReader& reader) {
    if constexpr (I < std::variant_size_v<Command>) {
        // Turns the run-time index into a type: for "approve", index 4, the calls go from I = 0 up
        // to I = 4, where Variant is the fifth alternative.
        if (index != I) return read_variant<I + 1>(index, reader);
        using Variant = std::variant_alternative_t<I, Command>;
        Variant variant;
        // The first field name that matches is the one read, whereas write_command tests each name
        // by itself.
        if constexpr (requires { variant.device_id; }) {
            variant.device_id = reader.string("device_id");
        } else if constexpr (requires { variant.by; }) {
            variant.by = asker_of(reader.optional_string("by"));
        } else if constexpr (requires { variant.settings; }) {
            const auto* value = reader.member("settings");
            // An earlier failure of the reader is kept, not replaced by this one.
            if (value == nullptr && !reader.failed()) reader.fail(Error("missing field `settings` in a command"));
            if (value != nullptr) {
                if (auto settings = settings_from_json(*value)) {
                    variant.settings = *settings;
                } else {
                    reader.fail(std::move(settings.error()));
                }
            }
        }
        if (auto done = reader.finish(); !done) return std::unexpected(std::move(done.error()));
        return Command(std::in_place_index<I>, std::move(variant));
    } else {
        return fail("unknown command");
    }
}

}  // namespace

std::string_view command_tag(const Command& command) { return kTags[command.index()]; }

std::string write_command(const Command& command) {
    json::Value value = json::Value::object();
    value["t"] = command_tag(command);
    std::visit(
        [&value](const auto& variant) {
            if constexpr (requires { variant.device_id; }) value["device_id"] = variant.device_id;
            if constexpr (requires { variant.by; }) {
                // Left out when there is no asker, which asker_of reads back as none.
                if (variant.by) value["by"] = asker_word(*variant.by);
            }
            if constexpr (requires { variant.settings; }) value["settings"] = settings_to_json(variant.settings);
        },
        command);
    return json::compact_text(value);
}

Result<Command> parse_command(std::string_view bytes) {
    auto document = json::parse_document(bytes);
    if (!document) return std::unexpected(std::move(document.error()));
    json::ObjectReader reader(*document, "a command");
    const auto tag = reader.string("t");
    // A tag that could not be read ends here, before it is looked up.
    if (auto done = reader.finish(); !done) return std::unexpected(std::move(done.error()));
    for (std::size_t index = 0; index < kTags.size(); ++index) {
        if (kTags[index] == tag) return read_variant(index, reader);
    }
    return fail("unknown variant `{}`: expected one of {}", tag, fmt::join(kTags, ", "));
}

}  // namespace corvane::host
