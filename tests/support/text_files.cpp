/*
 * Helpers that read a file whole, replace its content and list a folder as a map from relative
 * path to content.
 */
#include "support/text_files.hpp"

#include <fstream>
#include <iterator>

namespace corvane::test {

// A file that can't be opened gives an empty string.
std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::string text;
    try {
        text.assign(std::istreambuf_iterator<char>(in), {});
    } catch (const std::ios_base::failure&) {
        // A file of /proc whose process ended while it was read: there is nothing more of it.
    }
    return text;
}

void replace_text(const std::filesystem::path& path, std::string_view text) {
    const auto temporary = path.string() + ".test";
    // The unnamed stream closes at the end of this statement, so the text is written out before
    // the rename puts it in place.
    std::ofstream(temporary, std::ios::binary) << text;
    std::filesystem::rename(temporary, path);
}

std::map<std::string, std::string> files_under(const std::filesystem::path& folder,
                                               const std::function<bool(const std::string&)>& left_out) {
    std::map<std::string, std::string> entries;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        const auto name = std::filesystem::relative(entry.path(), folder).string();
        // Leaving out a folder drops only its own entry; its contents are still visited.
        if (left_out && left_out(name)) continue;
        entries[name] = entry.is_regular_file() ? read_text(entry.path()) : "(folder)";
    }
    return entries;
}

}  // namespace corvane::test
