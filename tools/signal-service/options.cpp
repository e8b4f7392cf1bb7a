/*
 * Turns the command line into Options, or into a request for the help text. parse_options() looks
 * each option up in the table of setters(), whose functions parse the value and write it straight
 * into the Options being filled. Failures travel back as messages without the option's name, which
 * parse_options() puts in front. A new option needs an entry in the table and a line in kUsage, as
 * nothing ties the two together.
 */
#include "options.hpp"

#include <charconv>
#include <functional>
#include <map>

namespace corvane::signal {
namespace {

namespace asio = boost::asio;

// Accepts plain decimal digits only: no sign, no spaces, no unit. A value beyond 64 bits is an
// error and does not wrap around.
Result<std::uint64_t> number(std::string_view text) {
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character that is no digit, so "12x" parses as 12; comparing
    // `end` with the end of the text is what rejects it.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return fail("not a number: {}", text);
    return value;
}

Result<asio::ip::tcp::endpoint> endpoint(std::string_view text) {
    // The last colon separates the port, as an IPv6 address has colons of its own: "[::1]:8787"
    // splits into "[::1]" and "8787".
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return fail("not ADDR:PORT: {}", text);
    std::string_view host = text.substr(0, colon);
    // Brackets come off only as a pair, and the size is tested first because front() and back()
    // need a non-empty host. An empty host, as in ":8787", then fails in make_address(), which
    // also rejects host names.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(std::string(host), ec);
    if (ec) return fail("not ADDR:PORT: {}", text);
    auto port = number(text.substr(colon + 1));
    // The range is checked on the 64-bit value, before the cast below: 70000 would otherwise
    // quietly become port 4464.
    if (!port || *port > 65535) return fail("not ADDR:PORT: {}", text);
    return asio::ip::tcp::endpoint(address, static_cast<std::uint16_t>(*port));
}

Result<log::Level> level(std::string_view text) {
    static const std::map<std::string_view, log::Level> levels{{"trace", log::Level::Trace},
                                                              {"debug", log::Level::Debug},
                                                              {"info", log::Level::Info},
                                                              {"warn", log::Level::Warn},
                                                              {"error", log::Level::Error}};
    // The names match exactly, in lower case.
    auto it = levels.find(text);
    if (it == levels.end()) return fail("not trace, debug, info, warn or error: {}", text);
    return it->second;
}

using Setter = std::function<Status(Options&, std::string_view)>;

// Makes a setter for a numeric option. `field` returns a reference to the member to fill, and the
// number is cast to that member's own type. Options stays unchanged when the text is no number.
// The setter keeps `field` by value, because it lives on in the table after this call.
template <class Field>
Setter set_number(Field field) {
    return [field](Options& options, std::string_view text) -> Status {
        auto value = number(text);
        if (!value) return std::unexpected(value.error());
        field(options) = static_cast<std::remove_reference_t<decltype(field(options))>>(*value);
        return {};
    };
}

// The same for durations given in whole seconds. The member may be of a finer unit, as the
// conversion is implicit, but a coarser integer one, such as minutes, would not compile.
template <class Field>
Setter set_seconds(Field field) {
    return [field](Options& options, std::string_view text) -> Status {
        auto value = number(text);
        if (!value) return std::unexpected(value.error());
        field(options) = std::chrono::seconds(*value);
        return {};
    };
}

// Built on the first call and kept for the rest of the program. The keys are views of string
// literals, which live as long. --help is not in here, because each entry takes a value.
const std::map<std::string_view, Setter>& setters() {
    static const std::map<std::string_view, Setter> table{
        {"--listen",
         [](Options& o, std::string_view v) -> Status {
             // The address is parsed into a local first, so a bad one leaves the default in place.
             auto e = endpoint(v);
             if (!e) return std::unexpected(e.error());
             o.server.listen = *e;
             return {};
         }},
        {"--cert", [](Options& o, std::string_view v) -> Status { o.server.cert_file = std::string(v); return {}; }},
        {"--key", [](Options& o, std::string_view v) -> Status { o.server.key_file = std::string(v); return {}; }},
        {"--log",
         [](Options& o, std::string_view v) -> Status {
             auto l = level(v);
             if (!l) return std::unexpected(l.error());
             o.log_level = *l;
             return {};
         }},
        {"--max-rooms", set_number([](Options& o) -> auto& { return o.server.rooms.max_rooms; })},
        {"--max-joiners", set_number([](Options& o) -> auto& { return o.server.rooms.max_joiners; })},
        {"--waiting-per-address",
         set_number([](Options& o) -> auto& { return o.server.rooms.max_waiting_per_address; })},
        {"--join-burst", set_number([](Options& o) -> auto& { return o.server.rooms.join_rate.burst; })},
        {"--joins-per-minute", set_number([](Options& o) -> auto& { return o.server.rooms.join_rate.per_minute; })},
        {"--max-listeners", set_number([](Options& o) -> auto& { return o.server.wake.max_listeners; })},
        {"--listeners-per-id", set_number([](Options& o) -> auto& { return o.server.wake.max_per_id; })},
        {"--listeners-per-address", set_number([](Options& o) -> auto& { return o.server.wake.max_per_address; })},
        {"--listen-time", set_seconds([](Options& o) -> auto& { return o.server.wake.listen_time; })},
        {"--max-connections", set_number([](Options& o) -> auto& { return o.server.max_connections; })},
        {"--max-per-address", set_number([](Options& o) -> auto& { return o.server.max_per_address; })},
        {"--queue-bytes", set_number([](Options& o) -> auto& { return o.server.queue.max_bytes; })},
        {"--relay-queue-bytes", set_number([](Options& o) -> auto& { return o.server.queue.relay_bytes; })},
        {"--write-stall", set_seconds([](Options& o) -> auto& { return o.server.queue.write_stall; })},
        {"--idle-timeout", set_seconds([](Options& o) -> auto& { return o.server.idle_timeout; })},
        {"--auth-window", set_seconds([](Options& o) -> auto& { return o.server.auth_window; })},
    };
    return table;
}

}  // namespace

// The defaults in this text are written by hand and have to follow the initial values in the
// option structs, such as the 20 and 12 of JoinRateLimits. The extern declaration in the header
// makes this constant visible outside this file; a const at namespace scope is otherwise local to
// it.
const std::string_view kUsage =
    "Usage: corvane-signal [OPTIONS]\n"
    "\n"
    "The signalling service where Corvane devices meet: rooms, relay and wake requests.\n"
    "It prints the address it listens on as the first line of standard output and logs to\n"
    "standard error.\n"
    "\n"
    "  --listen ADDR:PORT         where to listen (default 127.0.0.1:8787; port 0 picks a free one)\n"
    "  --cert FILE --key FILE     serve wss with this PEM certificate chain and key (default: plain ws)\n"
    "  --max-rooms N              rooms at most (default 10000)\n"
    "  --max-joiners N            joiners per room at most (default 16)\n"
    "  --waiting-per-address N    joiners of one client address in one room that its host has not\n"
    "                             admitted yet, at most (default 2)\n"
    "  --join-burst N             places in rooms one client address may take at once (default 20)\n"
    "  --joins-per-minute N       places one client address may take a minute after that (default 12)\n"
    "  --max-listeners N          wake keys listening at most (default 1024)\n"
    "  --listeners-per-id N       wake keys listening on one wake id at most (default 8)\n"
    "  --listeners-per-address N  wake keys listening from one client address at most (default 16)\n"
    "  --listen-time SECONDS      a wake key that no wake reached for this long is closed, to listen\n"
    "                             again (default 3600)\n"
    "  --max-connections N        open connections at most (default 4096)\n"
    "  --max-per-address N        open connections per client address at most (default 256)\n"
    "                             (a client address: an IPv4 address, or an IPv6 address's /64)\n"
    "  --queue-bytes N            bytes waiting for one socket before it is dropped (default 1048576)\n"
    "  --relay-queue-bytes N      bytes waiting after which relayed messages are dropped (default 262144)\n"
    "  --write-stall SECONDS      a write stalled this long drops its socket (default 20)\n"
    "  --idle-timeout SECONDS     a silent socket is dropped after this long (default 120)\n"
    "  --auth-window SECONDS      accepted clock difference of a host's authorization (default 600)\n"
    "  --log LEVEL                trace, debug, info, warn or error (default info)\n"
    "  --help                     this text\n";

Result<std::variant<Options, ShowHelp>> parse_options(std::span<const std::string_view> args) {
    // Starts from the defaults, so only the options given change anything. When one is given
    // twice, the last value wins.
    Options options;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view option = args[i];
        // Takes effect as soon as it is reached: later arguments are not looked at, but an error
        // in an earlier one is reported first. In the place of a value it is no help request:
        // "--cert --help" names a file "--help".
        if (option == "--help" || option == "-h") return ShowHelp{};
        auto setter = setters().find(option);
        if (setter == setters().end()) return fail("unknown option {}", option);
        // Has to come before the value is read, as ++i below would otherwise step past the end of
        // the arguments.
        if (i + 1 == args.size()) return fail("{} takes a value", option);
        // The ++i consumes the value, so the loop goes on with the next option.
        if (auto set = setter->second(options, args[++i]); !set)
            return fail("{}: {}", option, set.error().message());
    }
    // Checked after the loop, because the two may come in either order. Both or neither is fine;
    // one alone is refused.
    if (options.server.cert_file.has_value() != options.server.key_file.has_value())
        return fail("--cert and --key go together");
    return options;
}

}  // namespace corvane::signal
