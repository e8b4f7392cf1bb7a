#include "program/command_numbers.hpp"

namespace corvane::host {

std::string_view integer_reader_text(IntParseError kind) {
    switch (kind) {
        case IntParseError::Empty: return "cannot parse integer from empty string";
        case IntParseError::InvalidDigit: return "invalid digit found in string";
        case IntParseError::PosOverflow: return "number too large to fit in target type";
        case IntParseError::NegOverflow: return "number too small to fit in target type";
    }
    return "invalid digit found in string";
}

}  // namespace corvane::host
