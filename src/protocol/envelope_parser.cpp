#include "envelope_parser.hpp"

#include <algorithm>
#include <iterator>
#include <vector>

namespace corvane::protocol {

namespace {

// Reads the text for the JSON reader and records how far it has got, so that faults found
// outside the reader can name their place too.
class TrackingIterator {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    TrackingIterator(const char* at, const char** read_to) : at_(at), read_to_(read_to) {}

    reference operator*() const { return *at_; }
    TrackingIterator& operator++() {
        *read_to_ = ++at_;
        return *this;
    }
    TrackingIterator operator++(int) {
        auto before = *this;
        ++*this;
        return before;
    }
    friend bool operator==(const TrackingIterator& a, const TrackingIterator& b) {
        return a.at_ == b.at_;
    }

private:
    const char* at_;
    const char** read_to_;
};

// " at line L column C" for the place after `consumed` bytes.
std::string place_text(std::string_view text, std::size_t consumed) {
    consumed = std::min(consumed, text.size());
    const auto read = text.substr(0, consumed);
    const auto line = 1 + std::count(read.begin(), read.end(), '\n');
    const auto line_start = read.rfind('\n');
    const auto column = line_start == std::string_view::npos ? consumed : consumed - line_start - 1;
    return fmt::format(" at line {} column {}", line, column);
}

// The JSON reader's own description of a syntax fault, without its prefix, its position and the
// text it last read (which may be long, or not even UTF-8).
std::string reader_fault(const nlohmann::detail::exception& fault) {
    std::string_view text = fault.what();
    if (const auto end = text.find("] "); end != std::string_view::npos) {
        text.remove_prefix(end + 2);
    }
    if (text.starts_with("parse error")) {
        if (const auto colon = text.find(": "); colon != std::string_view::npos) {
            text.remove_prefix(colon + 2);
        }
    }
    const auto last_read = text.find("; last read: ");
    if (last_read == std::string_view::npos) return std::string(text);
    std::string description(text.substr(0, last_read));
    const auto expected = text.rfind("; expected ");
    if (expected != std::string_view::npos && expected > last_read) {
        description += text.substr(expected);
    }
    return description;
}

// Builds the body as a JSON value from the reader's events.
class BodyBuilder {
public:
    void value(Json value) { place(std::move(value)); }
    void open(Json::value_t type) { open_.push_back(place(Json(type))); }
    void key(std::string key) {
        // operator[] finds the earlier entry of a repeated key, so the last one wins.
        member_ = &open_.back()->get_ref<Json::object_t&>()[std::move(key)];
    }
    void close() { open_.pop_back(); }
    Json take() { return std::move(root_); }

private:
    Json* place(Json value) {
        if (open_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        if (open_.back()->is_array()) {
            auto& items = open_.back()->get_ref<Json::array_t&>();
            items.push_back(std::move(value));
            return &items.back();
        }
        *member_ = std::move(value);
        return member_;
    }

    Json root_;
    std::vector<Json*> open_;
    Json* member_ = nullptr;
};

// Receives the JSON reader's events for one envelope.
class EnvelopeHandler {
public:
    EnvelopeHandler(std::string_view text, const char* const* read_to)
        : text_(text), read_to_(read_to) {}

    bool null() { return scalar(Json(nullptr)); }
    bool boolean(bool value) { return scalar(Json(value)); }
    bool number_integer(std::int64_t value) { return scalar(Json(value)); }
    bool number_unsigned(std::uint64_t value) { return scalar(Json(value)); }
    bool number_float(double value, const std::string&) { return scalar(Json(value)); }
    bool string(std::string& value) { return scalar(Json(std::move(value))); }
    bool binary(Json::binary_t&) { return true; }  // never sent for JSON text
    bool start_object(std::size_t) { return open(Json::value_t::object); }
    bool start_array(std::size_t) { return open(Json::value_t::array); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool key(std::string& key);
    bool parse_error(std::size_t position, const std::string&,
                     const nlohmann::detail::exception& fault) {
        fault_ = reader_fault(fault) + place_text(text_, position);
        return false;
    }

    Result<Envelope> finish(bool parsed);

private:
    enum class Form : std::uint8_t { None, Object, Array };
    // What the value being read at the envelope's level is.
    enum class Slot : std::uint8_t { Kind, Body, Skip };

    bool scalar(Json value);
    bool open(Json::value_t type);
    bool close();
    void begin_member();
    bool close_envelope();
    // A fault found here, placed where the reader has got to.
    bool refuse(std::string description) {
        const auto consumed = static_cast<std::size_t>(*read_to_ - text_.data());
        fault_ = std::move(description) + place_text(text_, consumed);
        return false;
    }

    std::string_view text_;
    const char* const* read_to_;
    Form form_ = Form::None;
    Slot slot_ = Slot::Skip;
    int depth_ = 0;
    std::size_t elements_ = 0;
    bool has_kind_ = false;
    bool has_body_ = false;
    std::string kind_;
    BodyBuilder body_;
    std::string fault_;
};

void EnvelopeHandler::begin_member() {
    if (form_ != Form::Array) return;
    slot_ = elements_ == 0 ? Slot::Kind : elements_ == 1 ? Slot::Body : Slot::Skip;
    ++elements_;
}

bool EnvelopeHandler::scalar(Json value) {
    if (depth_ == 0) return refuse(invalid_type(value, "struct Envelope").message());
    if (depth_ > 1) {
        if (slot_ == Slot::Body) body_.value(std::move(value));
        return true;
    }
    begin_member();
    switch (slot_) {
    case Slot::Kind:
        if (!value.is_string()) return refuse(invalid_type(value, "a string").message());
        kind_ = std::move(value.get_ref<std::string&>());
        has_kind_ = true;
        return true;
    case Slot::Body:
        body_.value(std::move(value));
        has_body_ = true;
        return true;
    case Slot::Skip: return true;
    }
    return true;
}

bool EnvelopeHandler::open(Json::value_t type) {
    if (depth_ == 0) {
        form_ = type == Json::value_t::object ? Form::Object : Form::Array;
        depth_ = 1;
        return true;
    }
    if (depth_ >= kMaxEnvelopeDepth) return refuse("recursion limit exceeded");
    if (depth_ == 1) {
        begin_member();
        if (slot_ == Slot::Kind) return refuse(invalid_type(Json(type), "a string").message());
        if (slot_ == Slot::Body) has_body_ = true;
    }
    ++depth_;
    if (slot_ == Slot::Body) body_.open(type);
    return true;
}

bool EnvelopeHandler::close() {
    --depth_;
    if (depth_ == 0) return close_envelope();
    if (slot_ == Slot::Body) body_.close();
    return true;
}

bool EnvelopeHandler::key(std::string& key) {
    if (depth_ > 1) {
        if (slot_ == Slot::Body) body_.key(std::move(key));
        return true;
    }
    if (key == "t") {
        if (has_kind_) return refuse("duplicate field `t`");
        slot_ = Slot::Kind;
    } else if (key == "b") {
        if (has_body_) return refuse("duplicate field `b`");
        slot_ = Slot::Body;
    } else {
        slot_ = Slot::Skip;
    }
    return true;
}

bool EnvelopeHandler::close_envelope() {
    if (form_ == Form::Object) {
        return has_kind_ || refuse("missing field `t`");
    }
    if (elements_ == 0) {
        return refuse("invalid length 0, expected struct Envelope with 2 elements");
    }
    if (elements_ > 2) {
        return refuse(
            fmt::format("invalid length {}, expected fewer elements in array", elements_));
    }
    return true;
}

Result<Envelope> EnvelopeHandler::finish(bool parsed) {
    if (!parsed) return fail(fault_.empty() ? std::string("malformed JSON") : std::move(fault_));
    return Envelope{std::move(kind_), body_.take()};
}

}  // namespace

Result<Envelope> parse_envelope(std::string_view text) {
    // The reader would skip a byte order mark; JSON text on the wire has none.
    if (text.starts_with("\xEF\xBB\xBF")) {
        return fail("unexpected byte order mark at line 1 column 1");
    }
    const char* read_to = text.data();
    EnvelopeHandler handler(text, &read_to);
    const TrackingIterator first(text.data(), &read_to);
    const TrackingIterator last(text.data() + text.size(), &read_to);
    const bool parsed = Json::sax_parse(first, last, &handler);
    auto envelope = handler.finish(parsed);
    // The reader takes a NUL byte outside a string for the end of the text. Inside a value it
    // is a fault already; after the value it is text after the envelope.
    if (const auto nul = text.find('\0'); envelope && nul != std::string_view::npos) {
        return fail("unexpected NUL byte; expected end of input{}", place_text(text, nul + 1));
    }
    return envelope;
}

}  // namespace corvane::protocol
