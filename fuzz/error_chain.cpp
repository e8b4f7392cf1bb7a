// Error reports of arbitrary texts: every byte sequence must give a well-formed report.
#include <cstddef>
#include <cstdint>
#include <string>

#include "corvane/base/error.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto split = text.find('\0');
    corvane::Error error(text.substr(0, split));
    if (split != std::string::npos) error = error.context(text.substr(split + 1));
    const auto report = error.report();
    if (report.empty() || report.back() != '\n') __builtin_trap();
    return 0;
}
