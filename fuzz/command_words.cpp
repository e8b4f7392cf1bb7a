// Argument words from the command line: every lookup, number and size reader and the route
// choice must take any words without crashing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "corvane/base/args.hpp"
#include "corvane/base/number_text.hpp"
#include "corvane/base/utf8.hpp"
#include "corvane/host/entry.hpp"
#include "corvane/update/update_source.hpp"
#include "program/size_text.hpp"

// Cuts the input at its zero bytes into words, gives the whole list to the option readers, then
// each word to the single-word readers. Results are dropped, as no answer is wrong here.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> words;
    // Runs at least once, so the list is never empty: no input gives one empty word, and "a\0"
    // gives "a" and "".
    for (std::size_t start = 0;;) {
        const auto end = text.find('\0', start);
        words.push_back(text.substr(start, end - start));
        // Must come before the step below: npos + 1 wraps to 0 and would start over without end.
        if (end == std::string::npos) break;
        start = end + 1;
    }
    (void)corvane::is_valid_utf8(text);
    (void)corvane::host::choose_route(words);
    (void)corvane::host::refuse_service_options(words);
    (void)corvane::number_option(words, "--fps");
    (void)corvane::finite_number_option(words, "--exit-after");
    (void)corvane::on_off_option(words, "--cover-screens");
    for (const auto& word : words) {
        (void)corvane::parse_float(word);
        (void)corvane::parse_unsigned<std::uint64_t>(word);
        (void)corvane::update::build_number_from_text(word);
        // The size reader takes split parts, so a word that does not split never reaches it.
        if (const auto parts = corvane::host::split_size_text(word)) (void)corvane::host::parse_size_text(*parts);
    }
    return 0;
}
