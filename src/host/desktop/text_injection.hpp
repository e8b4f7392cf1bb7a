#pragma once

#include <string_view>
#include <vector>

#include "corvane/platform/input_injection.hpp"
#include "desktop/input_injector.hpp"

// Text the client wants typed literally, whatever the host's keyboard layout: Unicode key
// events, with Tab and line feeds as real keys so forms and editors react as to typing.
namespace corvane::host {

// One `text` message (UTF-8).
void inject_text(InputInjector& injector, std::string_view text);

// The press and release of each UTF-16 unit of the text, in order; carriage returns give none.
std::vector<platform::InputRecord> text_inputs(std::string_view text);

// Most records in one batch: 32 typed units.
inline constexpr std::size_t kTextBatchLimit = 64;

}  // namespace corvane::host
