#pragma once

// A scripted room for the host core: test identities that sign hellos, joiners with fixed peer
// ids, and readers that turn the core's effects into short lines ("admit 00000001", "welcome
// 00000001", "reject 00000002 not_paired", "kick 00000002"). A welcome or reject line appears only
// when the answer verifies as the host's signed answer to the very hello it answers; anything
// else shows as "unverified ...".
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "corvane/base/log.hpp"
#include "corvane/link/derived.hpp"
#include "host/host_core.hpp"
#include "identity/signed_hello.hpp"
#include "test_keys.hpp"

namespace corvane::link::test {

inline PeerId peer(std::uint8_t n) { return PeerId{0, 0, 0, n}; }

inline std::string peer_text(const PeerId& id) { return hex_of(id); }

// Log lines of the test, as "LEVEL message".
class LogCapture : public log::Subscriber {
public:
    LogCapture() { previous_ = log::replace_for_test(this); }
    ~LogCapture() override { log::replace_for_test(previous_); }

    bool enabled(log::Level, std::string_view) const override { return true; }
    void write(log::Level level, std::string_view, std::string_view message) override {
        static constexpr const char* kNames[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR"};
        std::lock_guard lock(mutex_);
        lines_.push_back(fmt::format("{} {}", kNames[static_cast<int>(level)], message));
    }
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    bool has(std::string_view line) const {
        const auto all = lines();
        return std::find(all.begin(), all.end(), line) != all.end();
    }

private:
    log::Subscriber* previous_ = nullptr;
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// Signs hellos for test identities and remembers which client sent which nonce, so that answers
// can be verified against the hello they answer.
class HelloBook {
public:
    explicit HelloBook(DeviceId host) : host_(host) {}

    struct Options {
        std::optional<PairingProof> proof = std::nullopt;
        bool resume = false;
        std::optional<std::uint64_t> ts = std::nullopt;
        std::string name = "Test device";
    };

    Hello make(const Identity& client, std::uint64_t now_ms, Options options) {
        Nonce nonce{};
        nonce[0] = static_cast<std::uint8_t>(next_ >> 8);
        nonce[1] = static_cast<std::uint8_t>(next_);
        nonce[15] = 0xaa;
        ++next_;
        clients_.insert_or_assign(hex_of(nonce), client.device_id());
        return sign_hello(client, host_, options.name, nonce, options.ts.value_or(now_ms), options.proof,
                          options.resume);
    }

    // One frame as a line; signed answers are checked against the hello they name.
    std::string line(const HostFrame& frame) const {
        if (const auto* kick = std::get_if<KickFrame>(&frame)) return "kick " + peer_text(kick->peer);
        if (const auto* admit = std::get_if<AdmitFrame>(&frame)) return "admit " + peer_text(admit->peer);
        const auto& msg = std::get<MsgFrame>(frame);
        const auto* nonce_text = std::get_if<Welcome>(&msg.signal) ? &std::get<Welcome>(msg.signal).nonce
                                 : std::get_if<Reject>(&msg.signal) ? &std::get<Reject>(msg.signal).nonce
                                                                     : nullptr;
        if (!nonce_text || !clients_.contains(*nonce_text)) return "unverified msg " + peer_text(msg.peer);
        const auto nonce = array_from_hex<16>(*nonce_text);
        const auto answer = verify_host_answer(host_, clients_.at(*nonce_text), nonce, msg.signal);
        switch (answer.kind) {
            case HostAnswer::Kind::Welcome: return "welcome " + peer_text(msg.peer);
            case HostAnswer::Kind::Reject: return "reject " + peer_text(msg.peer) + " " + answer.text;
            case HostAnswer::Kind::Invalid: break;
        }
        return "unverified msg " + peer_text(msg.peer);
    }

    // A frame as the service receives it, read back into a line the same way.
    std::string text_line(const std::string& text) const {
        const auto value = nlohmann::json::parse(text, nullptr, false);
        if (!value.is_object() || !value.contains("t") || !value.contains("peer")) return "unreadable " + text;
        const auto peer_id = array_from_hex<4>(value["peer"].get<std::string>());
        const auto kind = value["t"].get<std::string>();
        if (kind == "kick") return line(KickFrame{peer_id});
        if (kind == "admit") return line(AdmitFrame{peer_id});
        const auto signal = signal_from_value(value["data"]);
        if (kind != "msg" || !signal) return "unreadable " + text;
        return line(MsgFrame{peer_id, *signal});
    }

    std::vector<std::string> lines(const std::vector<HostFrame>& frames) const {
        std::vector<std::string> out;
        for (const auto& frame : frames) out.push_back(line(frame));
        return out;
    }

private:
    DeviceId host_;
    std::map<std::string, DeviceId> clients_;
    unsigned next_ = 1;
};

// The placeholder address [100::N]:1 as text, written here from its layout (N below 0x10000).
inline std::string placeholder_text(std::uint64_t n) { return fmt::format("[100::{:x}]:1", n); }

// "add [100::1]:1 00000001", "route [100::1]:1 -", "remove [100::1]:1".
inline std::vector<std::string> mux_lines(const std::vector<MuxChange>& changes) {
    std::vector<std::string> out;
    for (const auto& change : changes) {
        const auto address = placeholder_text(change.placeholder);
        const auto relay = change.relay_peer ? peer_text(*change.relay_peer) : std::string("-");
        switch (change.kind) {
            case MuxChange::Kind::Add: out.push_back(fmt::format("add {} {}", address, relay)); break;
            case MuxChange::Kind::Route: out.push_back(fmt::format("route {} {}", address, relay)); break;
            case MuxChange::Kind::Remove: out.push_back(fmt::format("remove {}", address)); break;
        }
    }
    return out;
}

// "close [100::1]:1 2 no longer paired".
inline std::vector<std::string> close_lines(const std::vector<SessionClose>& closes) {
    std::vector<std::string> out;
    for (const auto& close : closes) {
        out.push_back(fmt::format("close {} {} {}", placeholder_text(close.placeholder), close.code, close.reason));
    }
    return out;
}

inline std::string event_line(const HostEvent& event) {
    using namespace host_event;
    if (const auto* status = std::get_if<Status>(&event)) {
        const auto& s = status->status;
        return fmt::format("status error={} connected={} pairing={} sessions={}", s.service_error.value_or("-"),
                           s.service_connected, s.pairing_open, s.sessions);
    }
    if (const auto* request = std::get_if<PairingRequest>(&event)) {
        return fmt::format("request {} {} {}", request->device_id.substr(0, 8), request->name, request->code);
    }
    if (const auto* gone = std::get_if<RequestGone>(&event)) return "gone " + gone->device_id.substr(0, 8);
    if (const auto* paired = std::get_if<Paired>(&event)) return "paired " + paired->device_id.substr(0, 8);
    return "session";
}

inline std::vector<std::string> event_lines(const std::vector<HostEvent>& events) {
    std::vector<std::string> out;
    for (const auto& event : events) out.push_back(event_line(event));
    return out;
}

// The pairing secret of a pairing link text, read here without the code under test.
inline ByteArray<16> secret_of_link(const std::string& link) {
    const auto start = link.find("&secret=") + 8;
    return array_from_hex<16>(link.substr(start, 32));
}

}  // namespace corvane::link::test
