/*
 * Builds the escaped values of desktop entry files and writes the finished text to disk. Command
 * lines pass through two layers of escaping, quoting first and string escapes second, while plain
 * values need only the second. Text that cannot be carried in a command line is an error, but in a
 * plain value stray control characters become spaces.
 */
#include "linux/desktop_entry.hpp"

#include <fmt/format.h>

#include "corvane/base/utf8.hpp"
#include "corvane/platform/files.hpp"
#include "corvane/platform/system_error.hpp"

namespace corvane::platform {

namespace {

// Without the cast, the bytes of non-ASCII UTF-8 letters would be negative where char is signed
// and would count as control characters.
bool is_control_byte(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }

// The word $HOME becomes "\$HOME" in the first pass and "\\$HOME" in the second; 50% becomes
// "50%%". An empty word gives a pair of quotes, so it still counts as an argument.
Result<std::string> exec_argument(std::string_view word) {
    if (!is_valid_utf8(word)) return fail("a word of the command line is not text");
    std::string quoted = "\"";
    for (const char c : word) {
        if (is_control_byte(c)) return fail("a word of the command line holds a control character");
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    // The string type's escapes are undone before the quoting rule is read, so every backslash
    // of the quoted word is written twice.
    std::string value;
    for (const char c : quoted) {
        if (c == '\\') {
            value += "\\\\";
        } else if (c == '%') {
            value += "%%";
        } else {
            value += c;
        }
    }
    return value;
}

}  // namespace

std::string desktop_string(std::string_view text) {
    std::string value;
    for (const char c : text) {
        switch (c) {
            case '\\': value += "\\\\"; break;
            case '\n': value += "\\n"; break;
            case '\r': value += "\\r"; break;
            case '\t': value += "\\t"; break;
            default: value += is_control_byte(c) ? ' ' : c;
        }
    }
    return value;
}

Result<std::string> desktop_exec_line(const std::filesystem::path& program, std::span<const std::string> words) {
    auto line = exec_argument(program.native());
    if (!line) return line;
    for (const auto& word : words) {
        auto argument = exec_argument(word);
        if (!argument) return argument;
        *line += ' ';
        *line += *argument;
    }
    return line;
}

Status write_desktop_entry(const std::filesystem::path& path, std::string_view text) {
    std::error_code code;
    std::filesystem::create_directories(path.parent_path(), code);
    if (code) return fail(system_error(code).context(fmt::format("could not create {}", path.parent_path().string())));
    auto temporary = path;
    temporary += ".tmp";
    if (auto written = replace_file(path, temporary, text); !written) return written;
    using std::filesystem::perms;
    // Set after the replacement, as mode 0644 whatever the umask was. If this fails, the new entry
    // is already in place although an error is returned.
    std::filesystem::permissions(path, perms::owner_read | perms::owner_write | perms::group_read | perms::others_read,
                                 code);
    if (code) return fail(system_error(code).context(fmt::format("could not let everyone read {}", path.string())));
    return {};
}

}  // namespace corvane::platform
