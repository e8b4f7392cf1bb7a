#include "support/text_files.hpp"

#include <fstream>
#include <iterator>

namespace corvane::test {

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
    std::ofstream(temporary, std::ios::binary) << text;
    std::filesystem::rename(temporary, path);
}

}  // namespace corvane::test
