// Every reason the window can show, as it shows it: a failed connection or pairing in the host
// list's notice, and the end of a session. None is a protocol's code word.
#include "window/reason_words.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "common/close_cause.hpp"
#include "common/end_reason.hpp"
#include "common/service_connect_error.hpp"
#include "corvane/link/pairing_link.hpp"
#include "window/event_pump.hpp"
#include "window/pairing.hpp"

namespace corvane::client {
namespace {

using link::CloseCause;
using link::ConnectError;
using link::ServiceConnectError;

// A word of a protocol rather than of people: letters or digits joined by underscores.
std::optional<std::string> code_word_in(const std::string& text) {
    // An underscore needs letters or digits on both sides: "not_paired" and "PROTOCOL_VIOLATION"
    // match, "timed out" does not. The search looks anywhere in the text, so one such word inside
    // a sentence is enough. Static, so that the expression is built once and not for each text.
    static const std::regex code_word("[A-Za-z0-9]+(_[A-Za-z0-9]+)+");
    std::smatch found;
    if (std::regex_search(text, found, code_word)) return found.str();
    return std::nullopt;
}

// What the host says when it refuses a hello, and what the service says when it closes a
// joiner's socket.
const std::vector<std::string> kHostRefusals = {
    "not_paired", "pairing_closed", "bad_pairing", "pairing_contested", "no_session", "pairing_denied",
    "pairing_timeout", "kicked", "a_word_of_a_newer_host",
};

// Every way a link session or a connection attempt closes.
std::vector<CloseCause> every_close() {
    // The list holds codes with and without a text beside them, since the words shown may be made
    // from either.
    std::vector<CloseCause> causes;
    for (std::uint64_t code = 0; code <= 6; ++code) {
        // The peer's text is itself a code word here, as is "stream_limit" below, so a reason
        // passed through to the window unchanged would be caught.
        causes.push_back({CloseCause::Kind::PeerApplication, code, "closed_by_peer"});
        causes.push_back({CloseCause::Kind::LocalApplication, code, ""});
    }
    for (const std::uint64_t code : {0x1ULL, 0x3ULL, 0xAULL, 0x10ULL, 0x4A1ULL, 0x12AULL, 0x178ULL}) {
        causes.push_back({CloseCause::Kind::PeerTransport, code, "stream_limit"});
        causes.push_back({CloseCause::Kind::LocalTransport, code, ""});
    }
    // The code 0x12A was added above with an empty text; here it comes with a sentence, so both
    // forms of the same close are covered.
    causes.push_back({CloseCause::Kind::LocalTransport, 0x12A, "unexpected device id"});
    causes.push_back({CloseCause::Kind::IdleTimeout, 0, ""});
    causes.push_back({CloseCause::Kind::StatelessReset, 0, ""});
    return causes;
}

// Every connection error the link gives the window's connection and pairing tasks.
std::vector<ConnectError> every_connect_error() {
    // Collects errors through the link's own conversions where there is one, so the texts tested
    // are those the link really makes, and adds by hand the ones that carry a fixed sentence.
    std::vector<ConnectError> errors = {ConnectError::host_offline(), ConnectError::timed_out()};
    for (const auto& word : kHostRefusals) errors.push_back(ConnectError::rejected(word));
    // Each close becomes an error in two ways: converted directly, as for an attempt that QUIC
    // ended, and as a closed error that carries the end reason's word.
    for (const auto& cause : every_close()) {
        errors.push_back(link::connect_error_from_quic(cause));
        errors.push_back(ConnectError::closed(link::end_reason_word(cause)));
    }
    // The empty optional stands for a socket that closed without giving a code.
    for (const std::optional<std::uint16_t> code :
         {std::optional<std::uint16_t>(), std::optional<std::uint16_t>(1000), std::optional<std::uint16_t>(1006),
          std::optional<std::uint16_t>(4000), std::optional<std::uint16_t>(4002), std::optional<std::uint16_t>(4003)}) {
        errors.push_back(link::service_close_error(code));
    }
    // Known words, an unknown one ("slow_down_please"), empty ones and even a 200 are mixed,
    // because the word and the status both come from the other side and neither can be relied on
    // to be a known one.
    const std::pair<std::uint16_t, std::string> refusals[] = {
        {404, "host_offline"},     {404, ""},                 {429, "room_full"},          {429, "too_many_waiting"},
        {429, "too_many_joins"},   {429, "too_many_connections"}, {429, "too_many_listeners"}, {429, ""},
        {429, "slow_down_please"}, {503, "too_many_rooms"},   {403, "forbidden"},          {404, "not_found"},
        {404, "unknown_role"},     {400, "bad_room_id"},      {400, "bad_wake_id"},        {400, "websocket_required"},
        {404, "no_listener"},      {500, ""},                 {502, "bad_gateway"},        {200, "ok"},
    };
    for (const auto& [status, word] : refusals) {
        errors.push_back(link::service_refusal_error(ServiceConnectError::refused(status, word)));
    }
    errors.push_back(link::service_refusal_error(ServiceConnectError::timed_out()));
    errors.push_back(link::service_refusal_error(ServiceConnectError::unreachable("127.0.0.1:1: Connection refused")));
    // Code words can also sit inside a longer text from a library, as here and in the GNUTLS error
    // below; those have to be kept from the window too.
    errors.push_back(link::service_refusal_error(ServiceConnectError::unreachable("ssl_handshake: wrong_version_number")));
    errors.push_back(ConnectError::service_unreachable("the join failed"));
    errors.push_back(ConnectError::service_unreachable("the service socket closed"));
    errors.push_back(ConnectError::closed("no control stream"));
    errors.push_back(ConnectError::closed("no session keys"));
    errors.push_back(ConnectError::invalid("a device id is 64 hex digits"));
    errors.push_back(ConnectError::invalid("the host id is this device's own"));
    errors.push_back(ConnectError::invalid("GNUTLS_E_INVALID_REQUEST"));
    errors.push_back(link::io_connect_error("bind: Address already in use"));
    // The error is taken without asking whether there is one, so each text here must be one the
    // parser turns down: a link that parsed would have no error to read.
    for (const char* text : {"corvane://pair?v=2", "https://example.com", "corvane://pair?v=1&host=00"}) {
        errors.push_back(link::parse_pairing_link(text).error());
    }
    return errors;
}

// Gathers every text first and checks them together at the end. A new kind of error belongs in the
// lists above, and is then tried in each of the sentences below.
TEST(ReasonWords, NoReasonTheWindowShowsIsACodeWord) {
    std::vector<std::string> shown;
    for (const auto& error : every_connect_error()) {
        // Every error is put into three sentences: a failed connection, a failed pairing and a
        // failed reconnection. The pairing text has its own function, so it is tried with all
        // errors and not only with the refusals it knows.
        shown.push_back(fmt::format("Could not connect: {}", connect_error_words(error)));
        shown.push_back(fmt::format("Could not connect: {}", pairing_error_text(error)));
        shown.push_back(fmt::format("Could not connect: the connection was lost, and connecting again did not work ({})",
                                    connect_error_words(error)));
    }
    for (const auto& cause : every_close()) {
        shown.push_back(session_end_text(false, std::nullopt, link::end_reason_word(cause)));
    }
    // These words are handed over directly, so they are covered whether or not one of the closes
    // above yields them. The second is a word that the window has no sentence for.
    shown.push_back(session_end_text(false, std::nullopt, "message_too_large"));
    shown.push_back(session_end_text(false, std::nullopt, "a_word_of_a_newer_link"));
    shown.push_back(session_end_text(true, std::nullopt, "closed_by_peer"));
    for (const auto& text : shown) EXPECT_EQ(code_word_in(text), std::nullopt) << text;
}

// Each word said as what happened; the link's own sentences stay as they are.
TEST(ReasonWords, EachWordSaysWhatHappened) {
    const std::pair<ConnectError, std::string> connects[] = {
        {ConnectError::rejected("not_paired"), "the host no longer knows this device as paired"},
        {ConnectError::rejected("kicked"), "the host turned this computer away"},
        {ConnectError::rejected("a_word_of_a_newer_host"), "the host refused this computer"},
        {ConnectError::rejected("the host's identity did not match"), "rejected by the host: the host's identity did not match"},
        {ConnectError::closed("replaced"), "another connection of this device took its place"},
        {ConnectError::closed("error"), "the connection failed"},
        {ConnectError::closed("aborted by the peer: PROTOCOL_VIOLATION"), "the connection failed"},
        {ConnectError::closed("no control stream"), "closed: no control stream"},
        {ConnectError::closed("evil\x1b[2J"), "closed: evil\\u{1b}[2J"},
        {link::service_refusal_error(ServiceConnectError::refused(429, "room_full")),
         "too many devices are waiting for this host at the service"},
        {link::service_refusal_error(ServiceConnectError::refused(503, "too_many_rooms")), "the service is full"},
        {link::service_refusal_error(ServiceConnectError::refused(429, "slow_down_please")),
         "the service is limiting requests"},
        {link::service_refusal_error(ServiceConnectError::refused(502, "bad gateway")),
         "the service refused the connection (HTTP status 502)"},
        {link::service_refusal_error(ServiceConnectError::unreachable("127.0.0.1:1: Connection refused")),
         "the service is unreachable: 127.0.0.1:1: Connection refused"},
        {link::service_refusal_error(ServiceConnectError::unreachable("ssl_handshake: wrong_version_number")),
         "the service could not be reached"},
        {ConnectError::host_offline(), "the host is offline"},
        {ConnectError::timed_out(), "timed out"},
        {ConnectError::invalid("a device id is 64 hex digits"), "invalid: a device id is 64 hex digits"},
        {ConnectError::invalid("GNUTLS_E_INVALID_REQUEST"), "this computer could not start the connection"},
    };
    for (const auto& [error, words] : connects) EXPECT_EQ(connect_error_words(error), words) << debug_text(error);

    // Ends of a session are looked up by word alone, without an error kind around them, so an
    // unknown word can only become the general "the connection ended".
    const std::pair<std::string, std::string> ends[] = {
        {"closed_by_peer", "the host closed the connection"},
        {"closed", "this computer closed the connection"},
        {"timed_out", "the host stopped answering"},
        {"not_paired", "the host no longer knows this device as paired"},
        {"replaced", "another connection of this device took its place"},
        {"host_shutdown", "the host stopped"},
        {"error", "the connection failed"},
        {"message_too_large", "the host sent a message larger than a session takes"},
        {"a_word_of_a_newer_link", "the connection ended"},
    };
    for (const auto& [word, words] : ends) EXPECT_EQ(end_reason_words(word), words) << word;
}

// The service's refusal read back from the error the link made of it, and nothing from others.
TEST(ReasonWords, TheServicesRefusalIsReadBack) {
    // Goes there and back: the status and word become an error, and the refusal is then read out
    // of that error. The two link functions must therefore agree on how the error carries them.
    const auto refusal = [](std::uint16_t status, std::string word) {
        return link::service_refusal(link::service_refusal_error(ServiceConnectError::refused(status, std::move(word))));
    };
    // The extra brackets keep the commas inside the braces from splitting the macro's arguments.
    EXPECT_EQ(refusal(429, "room_full"), (link::ServiceRefusal{429, "room_full"}));
    // An empty word comes back as an empty word, which is not the same as no refusal.
    EXPECT_EQ(refusal(429, ""), (link::ServiceRefusal{429, ""}));
    EXPECT_EQ(refusal(503, "too_many_rooms"), (link::ServiceRefusal{503, "too_many_rooms"}));
    EXPECT_EQ(refusal(500, ""), (link::ServiceRefusal{500, ""}));
    // A word with a space in it comes back whole and is not cut at the space.
    EXPECT_EQ(refusal(403, "two words"), (link::ServiceRefusal{403, "two words"}));
    // This refusal turns into the offline error, which carries no status or word to read back.
    EXPECT_EQ(refusal(404, "host_offline"), std::nullopt) << "the host is offline";
    EXPECT_EQ(link::service_refusal(ConnectError::service_unreachable("127.0.0.1:1: refused")), std::nullopt);
    // The text begins as a refusal's does, but "x" is no status. The next line has a status and a
    // word but the wrong kind of error, so the kind and the text must both fit.
    EXPECT_EQ(link::service_refusal(ConnectError::service_unreachable("the service answered x y")), std::nullopt);
    EXPECT_EQ(link::service_refusal(ConnectError::closed("the service answered 500 x")), std::nullopt);
}

}  // namespace
}  // namespace corvane::client
