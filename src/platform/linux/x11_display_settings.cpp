/*
 * Turns the JSON display settings into a DisplaySettings and stores changes to single displays.
 * Text becomes a Json document in parse_json, and parse_document builds the settings from it, with
 * parse_adapter and parse_display reading their keys through KeyReader. An update edits the Json
 * document instead of the parsed settings, because the settings hold only the keys the parser
 * knows. Problems travel up as failed results, with the file's path added when the file is read or
 * written.
 */
#include "linux/x11_display_settings.hpp"

#include <cmath>
#include <limits>
#include <mutex>

#include <nlohmann/json.hpp>

#include "corvane/platform/files.hpp"
#include "corvane/platform/known_folders.hpp"

namespace corvane::platform::x11 {
namespace {

using Json = nlohmann::json;

constexpr std::string_view kDefaultAdapterName = "X11 display adapter";

// The single adapter makes index 0, which a display has by default, valid even when no adapters
// are listed.
DisplaySettings defaults() {
    DisplaySettings settings;
    settings.adapters.push_back({std::string(kDefaultAdapterName), AdapterLuid{0, 1}});
    return settings;
}

// Reads the optional keys of one object and keeps the first complaint; `read` gives false for a
// value of the wrong kind.
class KeyReader {
public:
    // Only a reference to the object is kept, so the Json value must outlive the reader.
    KeyReader(const Json& object, std::string where) : object_(object), where_(std::move(where)) {}

    // An absent key is no problem: read is not called and the target keeps its default. After the
    // first problem the remaining keys of the chain are passed over.
    template <class Read>
    KeyReader& key(const char* name, Read read) {
        if (problem_) return *this;
        const auto found = object_.find(name);
        if (found != object_.end() && !read(*found))
            problem_ = fmt::format("{}: \"{}\" has a value it cannot take", where_, name);
        return *this;
    }

    Status status() const {
        if (problem_) return fail(*problem_);
        return {};
    }

private:
    const Json& object_;
    std::string where_;
    std::optional<std::string> problem_;
};

// Negative numbers and numbers written with a fraction are refused: 144 passes, -1 and 144.0 do
// not. On refusal, out keeps its old value.
bool read_unsigned(const Json& value, std::uint64_t limit, std::uint64_t& out) {
    if (!value.is_number_unsigned() || value.get<std::uint64_t>() > limit) return false;
    out = value.get<std::uint64_t>();
    return true;
}

// Whole numbers count as well, so 2 is read as 2.0, while 0 and -1.5 are refused.
bool read_positive(const Json& value, double& out) {
    if (!value.is_number()) return false;
    const auto number = value.get<double>();
    if (!std::isfinite(number) || number <= 0) return false;
    out = number;
    return true;
}

Result<DisplaySettings::Adapter> parse_adapter(const Json& value, std::size_t index) {
    const auto where = fmt::format("adapter {}", index);
    if (!value.is_object()) return fail("{} is not an object", where);
    // The LUID made from the index keeps adapters that name none apart from each other: index 0
    // gets low part 1, as in defaults(), and index 2 gets 3.
    DisplaySettings::Adapter adapter{std::string(kDefaultAdapterName), AdapterLuid{0, static_cast<std::uint32_t>(index + 1)}};
    KeyReader reader(value, where);
    reader
        .key("name",
             [&](const Json& v) {
                 if (!v.is_string()) return false;
                 adapter.name = v.get<std::string>();
                 return true;
             })
        .key("luid", [&](const Json& v) {
            // Both halves must be present, since operator[] on a const Json may not be asked for a
            // missing key. An object with only "high" is refused.
            if (!v.is_object() || !v.contains("high") || !v.contains("low")) return false;
            const auto& high = v["high"];
            if (!high.is_number_integer()) return false;
            const auto high_value = high.get<std::int64_t>();
            if (high_value < std::numeric_limits<std::int32_t>::min() ||
                high_value > std::numeric_limits<std::int32_t>::max())
                return false;
            std::uint64_t low = 0;
            // The low half is unsigned and goes up to 4294967295; a negative number is possible
            // only in the high half.
            if (!read_unsigned(v["low"], std::numeric_limits<std::uint32_t>::max(), low)) return false;
            adapter.luid = AdapterLuid{static_cast<std::int32_t>(high_value), static_cast<std::uint32_t>(low)};
            return true;
        });
    if (auto status = reader.status(); !status) return fail(std::move(status.error()));
    return adapter;
}

// The adapter count must be at least 1, because the highest index allowed is computed as adapters
// - 1 and would wrap around at 0. parse_document guarantees this.
Result<DisplaySettings::Display> parse_display(const Json& value, const std::string& monitor, std::size_t adapters) {
    const auto where = fmt::format("display {}", monitor);
    if (!value.is_object()) return fail("{} is not an object", where);
    DisplaySettings::Display display;
    // Scratch values shared by the readers below; each copies its value into display only after
    // the check has passed.
    std::uint64_t number = 0;
    double real = 0;
    KeyReader reader(value, where);
    reader
        .key("name",
             [&](const Json& v) {
                 if (!v.is_string()) return false;
                 display.name = v.get<std::string>();
                 return true;
             })
        .key("adapter",
             [&](const Json& v) {
                 // With two adapters, 0 and 1 are accepted and 2 is refused, so a parsed index
                 // always points into the adapter list.
                 if (!read_unsigned(v, adapters - 1, number)) return false;
                 display.adapter = static_cast<std::uint32_t>(number);
                 return true;
             })
        .key("scale",
             [&](const Json& v) {
                 if (!read_positive(v, real)) return false;
                 display.scale = real;
                 return true;
             })
        .key("refresh_hz",
             [&](const Json& v) {
                 if (!read_unsigned(v, std::numeric_limits<std::uint32_t>::max(), number)) return false;
                 display.refresh_hz = static_cast<std::uint32_t>(number);
                 return true;
             })
        .key("hdr_supported",
             [&](const Json& v) {
                 if (!v.is_boolean()) return false;
                 display.hdr_supported = v.get<bool>();
                 return true;
             })
        .key("hdr",
             [&](const Json& v) {
                 if (!v.is_boolean()) return false;
                 display.hdr = v.get<bool>();
                 return true;
             })
        .key("sdr_white_nits", [&](const Json& v) {
            if (!read_positive(v, real)) return false;
            display.sdr_white_nits = real;
            return true;
        });
    if (auto status = reader.status(); !status) return fail(std::move(status.error()));
    return display;
}

// Adapters are read before displays, because each display's adapter index is checked against the
// final number of adapters.
Result<DisplaySettings> parse_document(const Json& document) {
    if (!document.is_object()) return fail("the settings are not a JSON object");
    auto settings = defaults();
    if (const auto adapters = document.find("adapters"); adapters != document.end()) {
        if (!adapters->is_array() || adapters->empty()) return fail("\"adapters\" is not a list of adapters");
        // The default adapter gives way only to a list already known to have entries, which keeps
        // adapters from ever being empty.
        settings.adapters.clear();
        for (std::size_t i = 0; i < adapters->size(); ++i) {
            auto adapter = parse_adapter((*adapters)[i], i);
            if (!adapter) return fail(std::move(adapter.error()));
            settings.adapters.push_back(std::move(*adapter));
        }
    }
    if (const auto displays = document.find("displays"); displays != document.end()) {
        if (!displays->is_object()) return fail("\"displays\" is not an object");
        for (const auto& [monitor, value] : displays->items()) {
            auto display = parse_display(value, monitor, settings.adapters.size());
            if (!display) return fail(std::move(display.error()));
            settings.displays.emplace(monitor, std::move(*display));
        }
    }
    return settings;
}

Result<Json> parse_json(std::string_view text) {
    // The last argument turns exceptions off, so malformed text comes back as a discarded value
    // and is tested for below.
    auto document = Json::parse(text, nullptr, false);
    if (document.is_discarded()) return fail("it is not JSON");
    return document;
}

// The document of the text, checked to be valid settings.
Result<Json> checked_document(std::string_view text) {
    auto document = parse_json(text);
    if (!document) return document;
    // The parsed settings are dropped here; only their success counts. The caller gets the Json
    // itself, with unknown keys still in it.
    if (auto settings = parse_document(*document); !settings) return fail(std::move(settings.error()));
    return document;
}

// The file's document, checked (an empty object when there is no file).
Result<Json> read_document(const std::filesystem::path& path) {
    auto text = read_file_if_present(path);
    if (!text)
        return fail(std::move(text.error()).context(fmt::format("the display settings file {} could not be read", path.string())));
    // An empty object parses to the defaults, and an update can add its first entry to it.
    if (!*text) return Json::object();
    auto document = checked_document(**text);
    if (!document)
        return fail(std::move(document.error()).context(fmt::format("the display settings file {} is not valid", path.string())));
    return document;
}

}  // namespace

const DisplaySettings::Display& DisplaySettings::display(std::string_view monitor) const {
    // Static, so that the returned reference stays valid after the call. A reference to a found
    // entry lasts only as long as that entry in displays.
    static const Display defaults;
    const auto found = displays.find(monitor);
    return found != displays.end() ? found->second : defaults;
}

std::string_view default_adapter_name() { return kDefaultAdapterName; }

Result<std::filesystem::path> display_settings_path() {
    auto root = system_root();
    if (!root) return fail(std::move(root.error()));
    return *root / "etc" / "corvane" / "x11-displays.json";
}

Result<DisplaySettings> parse_display_settings(std::string_view text) {
    auto document = parse_json(text);
    if (!document) return fail(std::move(document.error()));
    return parse_document(*document);
}

Result<DisplaySettings> load_display_settings() {
    auto path = display_settings_path();
    if (!path) return fail(std::move(path.error()));
    auto document = read_document(*path);
    if (!document) return fail(std::move(document.error()));
    // read_document has parsed the same document as a check; this second pass produces the
    // settings that are returned.
    return parse_document(*document);
}

Status update_display_settings(std::string_view monitor, const DisplayUpdate& update) {
    // Two changes made at once by this process must not undo each other.
    static std::mutex writing;
    // The lock is held from reading the file to replacing it. If it covered only the write, two
    // threads could start from the same old document and the later one would drop the earlier
    // change.
    const std::lock_guard lock(writing);
    auto path = display_settings_path();
    if (!path) return fail(std::move(path.error()));
    auto document = read_document(*path);
    if (!document) return fail(std::move(document.error()));
    // Creates "displays" and the monitor's entry when they are absent. The check in read_document
    // has ensured that those already present are objects; on another kind of value, such as a
    // string, operator[] would throw.
    auto& display = (*document)["displays"][std::string(monitor)];
    if (update.hdr) display["hdr"] = *update.hdr;
    if (update.refresh_hz) display["refresh_hz"] = *update.refresh_hz;

    const auto failed = [&](Error error) {
        return fail(std::move(error).context(fmt::format("the display settings file {} could not be written", path->string())));
    };
    std::error_code code;
    // Directories that already exist set no error, so code reports only a real failure.
    std::filesystem::create_directories(path->parent_path(), code);
    if (code) return failed(Error(code.message()));
    // The temporary file's path is the full target path plus ".tmp", which puts it in the same
    // directory, created just above.
    auto temporary = *path;
    temporary += ".tmp";
    if (auto written = replace_file(*path, temporary, document->dump(2) + "\n"); !written)
        return failed(std::move(written.error()));
    // Every user's commands read the displays, not only the host that writes them.
    std::filesystem::permissions(*path, std::filesystem::perms(0644), code);
    return {};
}

}  // namespace corvane::platform::x11
