#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace corvane::protocol {

// Compact JSON into a string: no blanks, "," between members, ":" after keys. The caller
// writes object members in the order they are to appear.
class JsonWriter {
public:
    explicit JsonWriter(std::string& out) : out_(out) {}

    void begin_object();
    void end_object();
    void begin_array();
    void end_array();
    void key(std::string_view key);

    void null();
    void boolean(bool value);
    void integer(std::int64_t value);
    void integer(std::uint64_t value);
    void number(double value);
    void string(std::string_view text);
    void base64(std::span<const std::uint8_t> bytes);

private:
    void separate();

    std::string& out_;
    bool need_comma_ = false;
};

// The shortest digits that read back as the same double, laid out as JavaScript does (plain
// for 1e-7 < |x| < 1e21, with an exponent otherwise) but keeping a fraction on integral values
// ("1.0") and writing exponents without "+" ("1e21", "1e-7"). Non-finite values are null.
void append_json_number(std::string& out, double value);

// The text as a JSON string: quotation marks, with the quotation mark, the reverse solidus and
// control characters escaped and everything else as UTF-8. Bytes that are not UTF-8 become
// U+FFFD, so the output is always valid JSON.
void append_json_string(std::string& out, std::string_view text);

}  // namespace corvane::protocol
