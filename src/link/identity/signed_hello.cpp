/*
 * Builds the bytes that a hello, welcome and reject sign, makes the signed messages, and checks a
 * host's answer. The signing functions and the checks share the transcript functions, so a change
 * to field order or lengths alters both, and peers that still use the old layout no longer verify.
 * verify_host_answer picks a check overload by the signal's variant; that overload rebuilds the
 * transcript from the client's own host, client and nonce and takes only the text from the answer.
 */
#include "identity/signed_hello.hpp"

#include "corvane/base/big_endian.hpp"
#include "corvane/base/invariant.hpp"
#include "corvane/link/derived.hpp"
#include "corvane/link/device_name.hpp"
#include "corvane/link/hex.hpp"

namespace corvane::link {
namespace {

using namespace std::literals;

// The sv suffix keeps the final NUL, giving 17 bytes; a view made from a plain char pointer would
// stop before it.
constexpr auto kHelloLabel = "corvane hello v1\0"sv;
constexpr std::size_t kMaxText = 64;

// The room key, both device keys and the nonce: the part every transcript shares after its label.
void append_parties(Bytes& out, const DeviceId& host, const DeviceId& client, const Nonce& nonce) {
    append(out, room_key(host));
    append(out, host.bytes());
    append(out, client.bytes());
    append(out, nonce);
}

void append_text(Bytes& out, std::string_view text) {
    // Guards the cast below, which would write a length of 65536 as 0. The length in front marks
    // where the text ends: "ab" becomes 00 02 61 62.
    check_invariant(text.size() <= 0xffff, "a transcript text longer than its 16-bit length");
    big_endian::append_u16(out, static_cast<std::uint16_t>(text.size()));
    append(out, text);
}

HostAnswer invalid() { return {}; }

// A welcome counts only if its hex fields parse, its id is the dialled host and its nonce is the
// one from this hello. The signature is verified last, once the form is known to be right.
HostAnswer check(const DeviceId& host, const DeviceId& client, const Nonce& nonce, const Welcome& welcome) {
    const auto signature = parse_hex64(welcome.sig);
    if (!signature || welcome.v != 1) return invalid();
    const auto id = parse_hex32(welcome.id);
    if (!id || DeviceId(*id) != host) return invalid();
    const auto answered = parse_hex16(welcome.nonce);
    if (!answered || *answered != nonce) return invalid();
    if (welcome.name.size() > kMaxText) return invalid();
    if (!verify_signature(host, answer_transcript(kWelcomeLabel, host, client, nonce, welcome.name), *signature)) {
        return invalid();
    }
    return {HostAnswer::Kind::Welcome, welcome.name};
}

HostAnswer check(const DeviceId& host, const DeviceId& client, const Nonce& nonce, const Reject& reject) {
    const auto signature = parse_hex64(reject.sig);
    if (!signature) return invalid();
    const auto answered = parse_hex16(reject.nonce);
    if (!answered || *answered != nonce) return invalid();
    if (reject.reason.size() > kMaxText) return invalid();
    if (!verify_signature(host, answer_transcript(kRejectLabel, host, client, nonce, reject.reason), *signature)) {
        return invalid();
    }
    return {HostAnswer::Kind::Reject, reject.reason};
}

// std::visit needs a match for each alternative of Signal; these two are not host answers, so they
// come out as Invalid.
HostAnswer check(const DeviceId&, const DeviceId&, const Nonce&, const Hello&) { return invalid(); }
HostAnswer check(const DeviceId&, const DeviceId&, const Nonce&, const Cands&) { return invalid(); }

}  // namespace

Bytes hello_transcript(const DeviceId& host, const DeviceId& client, std::string_view name, const Nonce& nonce,
                       std::uint64_t ts, const std::optional<PairingProof>& proof, bool resume) {
    Bytes out;
    append(out, kHelloLabel);
    append_parties(out, host, client, nonce);
    big_endian::append_u64(out, ts);
    append_text(out, name);
    // The flag byte tells whether 32 proof bytes follow, so the resume byte cannot be taken for
    // part of a proof. With the name "ab", no proof and no resume, the transcript ends in 00 02 61
    // 62 00 00.
    out.push_back(proof ? 0x01 : 0x00);
    if (proof) append(out, *proof);
    out.push_back(resume ? 0x01 : 0x00);
    return out;
}

Bytes answer_transcript(std::string_view label, const DeviceId& host, const DeviceId& client, const Nonce& nonce,
                        std::string_view text) {
    Bytes out;
    append(out, label);
    append_parties(out, host, client, nonce);
    append_text(out, text);
    return out;
}

Hello sign_hello(const Identity& client, const DeviceId& host, std::string_view name, const Nonce& nonce,
                 std::uint64_t ts, const std::optional<PairingProof>& proof, bool resume) {
    Hello hello;
    hello.id = client.device_id().text();
    hello.name = clip_name(name);
    hello.nonce = hex_encode(nonce);
    hello.ts = ts;
    if (proof) hello.pair = hex_encode(*proof);
    hello.resume = resume;
    // Signs hello.name rather than name: the receiver sees only the clipped text, and a signature
    // over a longer one would not verify.
    hello.sig = hex_encode(client.sign(hello_transcript(host, client.device_id(), hello.name, nonce, ts, proof, resume)));
    return hello;
}

Welcome sign_welcome(const Identity& host, const DeviceId& client, std::string_view name, const Nonce& nonce) {
    Welcome welcome;
    welcome.id = host.device_id().text();
    welcome.name = clip_name(name);
    welcome.nonce = hex_encode(nonce);
    welcome.sig = hex_encode(host.sign(answer_transcript(kWelcomeLabel, host.device_id(), client, nonce, welcome.name)));
    return welcome;
}

Reject sign_reject(const Identity& host, const DeviceId& client, std::string_view reason, const Nonce& nonce) {
    Reject reject;
    // Not clipped here, while check refuses a reason over 64 bytes, so a longer one would come out
    // as Invalid at the client.
    reject.reason = std::string(reason);
    reject.nonce = hex_encode(nonce);
    reject.sig = hex_encode(host.sign(answer_transcript(kRejectLabel, host.device_id(), client, nonce, reason)));
    return reject;
}

HostAnswer verify_host_answer(const DeviceId& host, const DeviceId& client, const Nonce& nonce, const Signal& answer) {
    return std::visit([&](const auto& variant) { return check(host, client, nonce, variant); }, answer);
}

}  // namespace corvane::link
