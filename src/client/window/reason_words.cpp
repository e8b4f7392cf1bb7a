/*
 * Turns connection errors and session end reasons into sentences for a person. Both public
 * functions look a protocol word up in fixed tables first; what is not found there falls back to a
 * general sentence or, for a connection error, to the link's own text. That text is shown only
 * when holds_code_word finds no protocol word in it, and its control characters are escaped on the
 * way. The tables are constant and no state is kept, so the functions can be called in any order.
 */
#include "window/reason_words.hpp"

#include <array>
#include <optional>

#include <fmt/format.h>

#include "window/peer_text.hpp"

namespace corvane::client {

namespace {

// Shared by the link word "error" and by the fallback for a closed connection, so both read the
// same.
constexpr std::string_view kConnectionFailed = "the connection failed";

// One table row: the protocol's word and the sentence part shown for it. Both are views, so they
// have to point at text that outlives the table, as the literals here do.
struct Said {
    std::string_view word;
    std::string_view words;
};

// The link's words: how a session ended (its close codes and this end's own reasons) and how the
// host refused a hello. A pairing's refusals have texts of their own, which say what to do next.
constexpr std::array kLinkWords{
    Said{"closed_by_peer", "the host closed the connection"},
    Said{"closed", "this computer closed the connection"},
    Said{"timed_out", "the host stopped answering"},
    Said{"not_paired", "the host no longer knows this device as paired"},
    Said{"replaced", "another connection of this device took its place"},
    Said{"host_shutdown", "the host stopped"},
    Said{"error", kConnectionFailed},
    Said{"message_too_large", "the host sent a message larger than a session takes"},
    Said{"no_session", "the host no longer has this session"},
    // The service's close code 4003: the host had the service turn this device away.
    Said{"kicked", "the host turned this computer away"},
};

// The signalling service's refusal words.
constexpr std::array kServiceWords{
    Said{"room_full", "too many devices are waiting for this host at the service"},
    Said{"too_many_waiting", "the service is limiting how many devices of this network wait"},
    Said{"too_many_joins", "the service is limiting how often this network connects: try again in a minute"},
    Said{"too_many_connections", "the service is limiting the connections of this network"},
    Said{"too_many_rooms", "the service is full"},
    Said{"too_many_listeners", "the service is busy"},
    Said{"forbidden", "the service refused this computer"},
    Said{"not_found", "the service did not understand the request"},
    Said{"unknown_role", "the service did not understand the request"},
    Said{"bad_room_id", "the service did not understand the request"},
    Said{"bad_wake_id", "the service did not understand the request"},
    Said{"websocket_required", "the service did not understand the request"},
    Said{"no_listener", "the host is not listening for wake requests"},
};

constexpr std::uint16_t kTooManyRequests = 429;

// Matches the whole word and its case exactly; nothing is returned for an unknown word, so that
// each caller picks its own fallback.
template <std::size_t N>
std::optional<std::string_view> words_for(const std::array<Said, N>& table, std::string_view word) {
    for (const Said& said : table) {
        if (said.word == word) return said.words;
    }
    return std::nullopt;
}

// Compares ASCII ranges by hand, which does not depend on the locale and takes negative char
// values, unlike std::isalnum.
bool is_word_character(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Whether the text names something by a protocol's code word: letters or digits joined by an
// underscore ("not_paired", "PROTOCOL_VIOLATION", "bad_certificate").
bool holds_code_word(std::string_view text) {
    // Walks the text token by token; each round moves past one separator or one whole token, so
    // the loop ends.
    for (std::size_t at = 0; at < text.size();) {
        if (!is_word_character(text[at])) {
            ++at;
            continue;
        }
        std::size_t end = at;
        while (end < text.size() && is_word_character(text[end])) ++end;
        const std::string_view token = text.substr(at, end - at);
        const auto underscore = token.find('_');
        // The underscore needs a character on both sides: "not_paired" counts, "_paired" and
        // "paired_" do not.
        if (underscore != std::string_view::npos && underscore > 0 && underscore + 1 < token.size()) return true;
        at = end;
    }
    return false;
}

std::string service_words(const link::ServiceRefusal& refusal) {
    // The service's own word says more than the status, so it goes first. Without a known word,
    // status 429 gets its sentence and any other is shown as a number, as in "(HTTP status 503)".
    if (const auto said = words_for(kServiceWords, refusal.word)) return std::string(*said);
    if (refusal.status == kTooManyRequests) return "the service is limiting requests";
    return fmt::format("the service refused the connection (HTTP status {})", refusal.status);
}

// The link's own text where it holds no code word, else the words given.
std::string shown_or(const link::ConnectError& error, std::string_view instead) {
    // The check reads the bare text, while what is shown is the formatted error. Escaping keeps
    // control characters in that text from reaching the window raw.
    if (holds_code_word(error.text())) return std::string(instead);
    return escape_control_characters(link::fmt_connect_error(error));
}

}  // namespace

std::string connect_error_words(const link::ConnectError& error) {
    using Kind = link::ConnectError::Kind;
    switch (error.kind()) {
        case Kind::HostOffline:
        case Kind::TimedOut:
            return link::fmt_connect_error(error);
        case Kind::Rejected:
            // A known word gives its sentence: "not_paired" becomes "the host no longer knows this
            // device as paired". Only an unknown one goes on to shown_or.
            if (const auto said = words_for(kLinkWords, error.text())) return std::string(*said);
            return shown_or(error, "the host refused this computer");
        case Kind::ServiceUnreachable:
            // The error may carry no refusal, as when the service never answered; then the link's
            // text or the general sentence is used.
            if (const auto refusal = link::service_refusal(error)) return service_words(*refusal);
            return shown_or(error, "the service could not be reached");
        case Kind::Closed:
            if (const auto said = words_for(kLinkWords, error.text())) return std::string(*said);
            return shown_or(error, kConnectionFailed);
        case Kind::Invalid:
            return shown_or(error, "this computer could not start the connection");
    }
    // Reached only by a kind outside the cases above. The switch has no default, so compilers that
    // check enum switches can point out a newly added kind.
    return link::fmt_connect_error(error);
}

std::string end_reason_words(std::string_view reason) {
    // An unknown reason is not repeated to the person; it gives the general sentence.
    if (const auto said = words_for(kLinkWords, reason)) return std::string(*said);
    return "the connection ended";
}

}  // namespace corvane::client
