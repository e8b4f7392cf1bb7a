#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

// One message between a client and a host through their room on the signalling service, the
// "data" of a "msg" frame: a JSON object tagged by "k". Text fields hold the text exactly as sent;
// hex is not decoded and no length is judged here, that is the consumers' work.
namespace corvane::link {

// Client to host: who the client is and, when it pairs, its pairing proof.
struct Hello {
    std::uint32_t v = 1;
    std::string id;
    std::string name;
    std::string nonce;
    std::uint64_t ts = 0;
    std::optional<std::string> pair;
    bool resume = false;
    std::string sig;

    friend bool operator==(const Hello&, const Hello&) = default;
};

// Host to client: the hello was accepted.
struct Welcome {
    std::uint32_t v = 1;
    std::string id;
    std::string name;
    std::string nonce;
    std::string sig;

    friend bool operator==(const Welcome&, const Welcome&) = default;
};

// Host to client: the hello was refused, with a reason word.
struct Reject {
    std::string reason;
    std::string nonce;
    std::string sig;

    friend bool operator==(const Reject&, const Reject&) = default;
};

// Either way: the sender's candidate addresses for a direct path in one numbered round.
struct Cands {
    std::uint64_t round = 0;
    std::vector<std::string> list;
    std::string mac;

    friend bool operator==(const Cands&, const Cands&) = default;
};

using Signal = std::variant<Hello, Welcome, Reject, Cands>;

// The JSON object of a Signal; its keys come out in ascending byte order, "pair" only when
// present and "resume" only when true. Cannot fail.
nlohmann::json signal_to_value(const Signal& signal);

// A Signal from a JSON value, or none when the value is not one: an object tagged by "k" whose
// fields of that variant are all present with their exact JSON types (keys of no field are
// ignored), or an array of the tag and exactly the variant's fields in order.
std::optional<Signal> signal_from_value(const nlohmann::json& value);

// A JSON text read strictly (`json::read_json`): one value, white space around it allowed, and no
// object anywhere in it that repeats a key (a repeated key could show one reader a different
// message than another).
std::optional<nlohmann::json> parse_json_text(std::string_view text);

// A Signal from its JSON text: parse_json_text, then signal_from_value.
std::optional<Signal> signal_from_text(std::string_view text);

}  // namespace corvane::link
