#pragma once

#include <initializer_list>

#include "corvane/link/bytes.hpp"

namespace corvane::link {

// SHA-256 of the concatenation of the parts, in order.
ByteArray<32> sha256(std::initializer_list<ByteView> parts);

}  // namespace corvane::link
