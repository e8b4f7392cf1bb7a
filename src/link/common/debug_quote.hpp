#pragma once

#include "corvane/base/text.hpp"

namespace corvane::link {

using corvane::debug_quote;

}  // namespace corvane::link
