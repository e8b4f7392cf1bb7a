/*
 * Joins words into one command-line text and splits such text back into words. The splitter holds
 * a single view of the unread text, which the word takers shorten from the front as they consume
 * it. The program's word must be taken first, since it follows simpler rules than the later ones.
 */
#include "corvane/platform/command_line.hpp"

#include "corvane/base/utf8.hpp"

namespace corvane::platform {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view skip_blanks(std::string_view text) {
    while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
    return text;
}

// The program's own word: no escapes, since a Windows path holds no double quote.
std::string take_program_word(std::string_view& text) {
    std::string word;
    if (!text.empty() && text.front() == '"') {
        text.remove_prefix(1);
        const auto end = text.find('"');
        word = std::string(text.substr(0, end));
        // With no closing quote the word takes the rest and nothing is left to read; otherwise
        // text straight after the quote starts the next word, even without a blank between.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        return word;
    }
    while (!text.empty() && !is_blank(text.front())) {
        word += text.front();
        text.remove_prefix(1);
    }
    return word;
}

std::string take_word(std::string_view& text) {
    std::string word;
    bool quoted = false;
    while (!text.empty()) {
        const char c = text.front();
        if (c == '\\') {
            std::size_t backslashes = 0;
            while (backslashes < text.size() && text[backslashes] == '\\') ++backslashes;
            text.remove_prefix(backslashes);
            if (!text.empty() && text.front() == '"') {
                // Three backslashes and a quote give one backslash and a literal quote. With two,
                // the quote stays unread, so the next turn of the loop toggles the quoting.
                word.append(backslashes / 2, '\\');
                if (backslashes % 2 == 1) {
                    word += '"';
                    text.remove_prefix(1);
                }
            } else {
                word.append(backslashes, '\\');
            }
            continue;
        }
        if (c == '"') {
            text.remove_prefix(1);
            if (quoted && !text.empty() && text.front() == '"') {
                word += '"';
                text.remove_prefix(1);
            } else {
                quoted = !quoted;
            }
            continue;
        }
        if (is_blank(c) && !quoted) break;
        word += c;
        text.remove_prefix(1);
    }
    return word;
}

}  // namespace

std::string quote_arg(std::string_view word) {
    // An empty word needs its quotes, or it would vanish between the blanks.
    if (!word.empty() && word.find_first_of(" \t\"") == std::string_view::npos) return std::string(word);
    std::string quoted = "\"";
    std::size_t backslashes = 0;
    for (const char c : word) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            quoted.append(backslashes * 2 + 1, '\\');
        } else {
            quoted.append(backslashes, '\\');
        }
        backslashes = 0;
        quoted += c;
    }
    quoted.append(backslashes * 2, '\\');
    quoted += '"';
    return quoted;
}

std::string command_line(const std::filesystem::path& program, std::span<const std::string> words) {
    std::string line = quote_arg(utf8_lossy(program.native()));
    for (const auto& word : words) {
        line += ' ';
        line += quote_arg(word);
    }
    return line;
}

std::vector<std::string> split_command_line(std::string_view text) {
    std::vector<std::string> words;
    text = skip_blanks(text);
    if (text.empty()) return words;
    words.push_back(take_program_word(text));
    // Blanks are skipped before each test, so take_word starts on a non-blank and consumes at
    // least one character, which ends the loop; a bare "" still adds an empty word.
    for (text = skip_blanks(text); !text.empty(); text = skip_blanks(text)) words.push_back(take_word(text));
    return words;
}

}  // namespace corvane::platform
