// Filter directives from the environment: any text must give a filter or an error, never a
// crash, and a filter must answer for any target.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "corvane/base/log_filter.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto split = text.find('\n');
    const auto directives = text.substr(0, split);
    const auto target = split == std::string_view::npos ? std::string_view("corvane::session") : text.substr(split + 1);

    if (const auto filter = corvane::log::parse_filter_strict(directives)) {
        (void)filter->enabled(corvane::log::Level::Info, target);
    }
    std::size_t reported = 0;
    const auto lenient = corvane::log::choose_filter(std::string(directives), directives,
                                                     [&](std::string_view line) { reported += line.size(); });
    (void)lenient.enabled(corvane::log::Level::Trace, target);
    return 0;
}
