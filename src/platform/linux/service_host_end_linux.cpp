#include "corvane/platform/service_host_end.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "corvane/base/text.hpp"
#include "corvane/base/utf8.hpp"
#include "corvane/platform/files.hpp"
#include "corvane/platform/folder_security.hpp"
#include "corvane/platform/local_pipe.hpp"
#include "corvane/platform/plain_file.hpp"

namespace corvane::platform {

namespace {

constexpr std::string_view kNoteName = "CorvaneHost.host-end.json";
// Far more than a note the service writes: its error is cut to a line.
constexpr std::size_t kNoteLimit = 16 * 1024;

Result<std::filesystem::path> note_path() {
    auto folder = machine_pipe_folder();
    if (!folder) return folder;
    return *folder / kNoteName;
}

// Text fit to show: valid UTF-8 with its control characters and bidirectional formatting
// characters written out, as the logs have them: the tray and the window put a line in the order
// those characters ask for, and a host's words would then show turned round.
std::string shown(std::string_view text) { return escape_log_text(utf8_lossy(text)); }

// The note's bytes: a regular file, never through a link, and no larger than a note.
std::optional<std::string> read_note(const std::filesystem::path& path) {
    auto file = open_plain_file(path);
    if (!file) return std::nullopt;
    const auto facts = file->facts();
    if (!facts || !facts->regular || facts->size > kNoteLimit) return std::nullopt;
    std::string text(static_cast<std::size_t>(facts->size), '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        const auto read = file->read_some(std::span(reinterpret_cast<std::uint8_t*>(text.data()) + got, text.size() - got));
        if (!read || *read == 0) return std::nullopt;
        got += *read;
    }
    return text;
}

}  // namespace

std::string host_end_text(const ServiceHostEnd& end) {
    if (end.error && end.exit_code) return fmt::format("{} (exit code {})", *end.error, *end.exit_code);
    if (end.error) return *end.error;
    if (end.exit_code) return fmt::format("it ended with exit code {}", *end.exit_code);
    return "it ended";
}

Status note_service_host_end(const ServiceHostEnd& end) {
    auto path = note_path();
    if (!path) return fail(std::move(path.error()));
    if (auto made = create_system_folder(path->parent_path()); !made) return made;
    nlohmann::json note{{"session", shown(end.session)}, {"exit_code", nullptr}, {"error", nullptr}};
    if (end.exit_code) note["exit_code"] = *end.exit_code;
    if (end.error) note["error"] = shown(*end.error);
    auto temporary = *path;
    temporary += ".tmp";
    // Every user may read it, as every user may ask for a service's status.
    return replace_file(*path, temporary, note.dump() + "\n", std::filesystem::perms(0644));
}

std::optional<ServiceHostEnd> service_host_end() {
    const auto path = note_path();
    if (!path) return std::nullopt;
    const auto text = read_note(*path);
    if (!text) return std::nullopt;
    const auto note = nlohmann::json::parse(*text, nullptr, false);
    if (!note.is_object()) return std::nullopt;
    ServiceHostEnd end;
    const auto session = note.find("session");
    const auto exit_code = note.find("exit_code");
    const auto error = note.find("error");
    if (session == note.end() || !session->is_string()) return std::nullopt;
    end.session = shown(session->get<std::string>());
    if (exit_code != note.end() && exit_code->is_number_unsigned()) {
        const auto code = exit_code->get<std::uint64_t>();
        if (code <= UINT32_MAX) end.exit_code = static_cast<std::uint32_t>(code);
    }
    if (error != note.end() && error->is_string()) end.error = shown(error->get<std::string>());
    return end;
}

void forget_service_host_end() {
    const auto path = note_path();
    if (!path) return;
    std::error_code ignored;
    std::filesystem::remove(*path, ignored);
}

}  // namespace corvane::platform
