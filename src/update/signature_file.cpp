/*
 * Checks signature files, reads update keys from text and computes the SHA-256 of programs, on
 * their own or while copying them. `verify_signature_file` parses the file, rebuilds the signed
 * text from the parsed values, checks the signature with libsodium and only then compares the
 * number with the last one. Whether a program has the signed SHA-256 is not decided here: the
 * digest functions return hex text for the caller to compare. Programs pass through one fixed
 * buffer, and expected failures come back as error values.
 */
#include "corvane/update/signature_file.hpp"

#include <sodium.h>

#include <limits>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "corvane/base/sodium.hpp"
#include "corvane/base/utf8.hpp"
#include "corvane/protocol/base64.hpp"

namespace corvane::update {

namespace {

// Both the first line of the file and the first line of the signed text, so changing it makes
// every signature made so far fail.
constexpr std::string_view kFirstLine = "corvane-update-v1";
constexpr std::string_view kNotAnUpdate =
    "the signature file is not a Corvane update's (its first line is not corvane-update-v1)";
constexpr std::string_view kNotThreeLines = "the signature file has not the three lines seq, sha256 and sig";
constexpr std::string_view kMoreThanASignature = "the signature file has more in it than a signature";
constexpr std::string_view kSeqNotANumber = "the signature file's seq is not a number";
constexpr std::string_view kShaNotHex = "the signature file's sha256 is not 64 lowercase hex digits";
constexpr std::string_view kSigNotASignature = "the signature file's sig is not a signature (64 bytes in base64)";
constexpr std::string_view kNotAKey = "an update key is 32 bytes in base64 (what `corvane-sign keygen` prints)";

// A program is read in pieces of this size through one buffer, so memory stays the same
// whatever the file's size.
constexpr std::size_t kPieceBytes = 65536;

// Lines split at each LF, a CR just before it dropped; a line end at the very end starts no
// further line.
std::vector<std::string_view> split_lines(std::string_view text) {
    // "a\r\nb\n" gives "a" and "b", while "a\n\n" gives "a" and an empty line. The views point
    // into `text`, which must outlive them.
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        auto line = text.substr(0, end);
        // A CR is dropped only when an LF follows; at the end of a text without a final LF it
        // stays part of the line.
        if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// The value after "word " when the line starts with it (the rest of the line, untrimmed).
std::optional<std::string_view> value_after(std::string_view line, std::string_view word) {
    // The length test keeps the index in range. "seq" and "seq7" give none, while "seq " gives an
    // empty value, which `plain_decimal` then refuses.
    if (!line.starts_with(word) || line.size() <= word.size() || line[word.size()] != ' ') return std::nullopt;
    return line.substr(word.size() + 1);
}

// Exactly a number's plain decimal form: digits, no sign, no leading zero unless it is 0.
std::optional<std::uint64_t> plain_decimal(std::string_view text) {
    // The largest 64-bit number, 18446744073709551615, has 20 digits.
    if (text.empty() || text.size() > 20) return std::nullopt;
    // One number has one spelling. The signed text is rebuilt from the parsed number, so "007"
    // would otherwise pass under a signature made for 7.
    if (text.size() > 1 && text.front() == '0') return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tested before the multiplication, so the value cannot wrap. At 1844674407370955161 a
        // further 5 still fits and gives the largest number; for a 6 the bound is
        // 1844674407370955160, and the text is refused.
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// An empty text passes, so the caller checks the length as well. Capitals are refused because
// `hex_lower` writes none and digests are compared as text.
bool is_lower_hex(std::string_view text) {
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// The length of a Unicode white-space character at the start (forward) or end of the text, 0
// for none. The key's text may come from anywhere people copy keys from.
std::size_t white_space_at(std::string_view text, bool at_end) {
    static constexpr std::string_view kWide[] = {
        "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
        "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
        "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
        "\xE3\x80\x80",
    };
    if (text.empty()) return 0;
    const char edge = at_end ? text.back() : text.front();
    // The range from tab to CR takes in line feed, vertical tab and form feed too.
    if (edge == ' ' || (edge >= '\t' && edge <= '\r')) return 1;
    // Whole byte sequences are compared, and the length returned is in bytes, so trimming does not
    // cut a character in half.
    for (const auto space : kWide) {
        if (at_end ? text.ends_with(space) : text.starts_with(space)) return space.size();
    }
    return 0;
}

// Hashes `from` to its end and, when `copy` is not null, writes the same bytes there. After an
// error `copy` may hold part of the file, and the caller has to discard it.
UpdateResult<std::string> read_and_hash(platform::OpenFile& from, platform::OpenFile* copy,
                                        std::uint64_t most = kMostProgramBytes) {
    ensure_sodium();
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    std::vector<std::uint8_t> buffer(kPieceBytes);
    std::uint64_t total = 0;
    for (;;) {
        const auto got = from.read_some(buffer);
        if (!got) return std::unexpected(UpdateError::io(got.error().chain_text()));
        // Zero bytes read means the end of the file; a short read just goes round again.
        if (*got == 0) break;
        total += *got;
        // Checked before the piece is written, so `copy` gets no more than `most` bytes. A file of
        // exactly `most` bytes passes.
        if (total > most) return std::unexpected(UpdateError::too_large(most));
        const std::span<const std::uint8_t> piece(buffer.data(), *got);
        // The file and the hash are fed from the same buffer, so the digest is that of the bytes
        // written, even if the source changes during the copy.
        if (copy) {
            if (auto written = copy->write_all(piece); !written) {
                return std::unexpected(UpdateError::io(written.error().chain_text()));
            }
        }
        crypto_hash_sha256_update(&state, piece.data(), piece.size());
    }
    std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest{};
    crypto_hash_sha256_final(&state, digest.data());
    return hex_lower(digest);
}

}  // namespace

// `seq` and `last` are used only for Old, and `most` only for TooLarge; Malformed and Io bring
// their own words.
std::string UpdateError::message() const {
    switch (kind) {
        case Kind::Malformed: return text;
        case Kind::Signature: return "the signature is not by this PC's update key";
        case Kind::Old:
            return fmt::format(
                "it is not newer than what is installed (its number is {}, and the last one here is {}): sign it again",
                seq, last);
        case Kind::Hash: return "the signature is for another program (the SHA-256 differs)";
        case Kind::TooLarge: return fmt::format("it is larger than {} bytes", most);
        case Kind::Io: return text;
    }
    return text;
}

std::string UpdateError::debug_text() const {
    switch (kind) {
        case Kind::Malformed: return fmt::format("Malformed(\"{}\")", text);
        case Kind::Signature: return "Signature";
        // Doubled braces print as single ones: "Old { seq: 3, last: 5 }".
        case Kind::Old: return fmt::format("Old {{ seq: {}, last: {} }}", seq, last);
        case Kind::Hash: return "Hash";
        case Kind::TooLarge: return fmt::format("TooLarge {{ most: {} }}", most);
        case Kind::Io: return fmt::format("Io(\"{}\")", text);
    }
    return "Unknown";
}

// Checks size and form only. The values it returns are unproven until `verify_signature_file` has
// checked the signature over them.
UpdateResult<SignedUpdate> parse_signature_file(std::span<const std::uint8_t> bytes) {
    const auto malformed = [](std::string_view text) { return std::unexpected(UpdateError::malformed(std::string(text))); };
    if (bytes.size() > kMostSignatureBytes) return std::unexpected(UpdateError::too_large(kMostSignatureBytes));
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (!is_valid_utf8(text)) return malformed("the signature file is not text");

    const auto lines = split_lines(text);
    if (lines.empty() || lines[0] != kFirstLine) return malformed(kNotAnUpdate);
    // Each length test guards its index, so a file that is too short is reported as lacking the
    // three lines.
    const auto seq_text = lines.size() > 1 ? value_after(lines[1], "seq") : std::nullopt;
    const auto sha_text = lines.size() > 2 ? value_after(lines[2], "sha256") : std::nullopt;
    const auto sig_text = lines.size() > 3 ? value_after(lines[3], "sig") : std::nullopt;
    if (!seq_text || !sha_text || !sig_text) return malformed(kNotThreeLines);
    // One line end after the signature is allowed, but a blank line after that counts as a fifth
    // line and is refused.
    if (lines.size() > 4) return malformed(kMoreThanASignature);

    const auto seq = plain_decimal(*seq_text);
    if (!seq) return malformed(kSeqNotANumber);
    if (sha_text->size() != 64 || !is_lower_hex(*sha_text)) return malformed(kShaNotHex);
    const auto sig = protocol::decode_base64(*sig_text);
    // The exact length matters beyond the message: the copy below relies on it to fill the
    // signature without running past its end.
    if (!sig || sig->size() != 64) return malformed(kSigNotASignature);

    SignedUpdate update{.seq = *seq, .sha256 = std::string(*sha_text)};
    std::copy(sig->begin(), sig->end(), update.sig.begin());
    return update;
}

// Must stay the same, byte for byte, as what the signer signs: LF between the lines and none at
// the end. Because it is built from values, CR LF line ends in the file do not affect the check.
std::string signed_text(std::uint64_t seq, std::string_view sha256) {
    return fmt::format("{}\n{}\n{}", kFirstLine, seq, sha256);
}

UpdateResult<SignedUpdate> verify_signature_file(const UpdateKey& key, std::span<const std::uint8_t> bytes,
                                                 std::uint64_t last) {
    auto update = parse_signature_file(bytes);
    if (!update) return update;
    ensure_sodium();
    const auto text = signed_text(update->seq, update->sha256);
    // The signature comes before the number, so a file is called old only once it is known to be
    // signed with the key.
    if (crypto_sign_verify_detached(update->sig.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                    text.size(), key.data()) != 0) {
        return std::unexpected(UpdateError::signature());
    }
    // An equal number is refused too: with 7 as the last one, 7 is old and 8 is accepted.
    if (update->seq <= last) return std::unexpected(UpdateError::old(update->seq, last));
    return update;
}

// Takes off one character at a time until an edge has no white space left. White space inside the
// text stays for the decoder to judge.
std::string_view trim_key_text(std::string_view text) {
    while (const auto n = white_space_at(text, false)) text.remove_prefix(n);
    while (const auto n = white_space_at(text, true)) text.remove_suffix(n);
    return text;
}

UpdateResult<UpdateKey> parse_update_key(std::string_view text) {
    const auto bytes = protocol::decode_base64(trim_key_text(text));
    if (!bytes || bytes->size() != 32) return std::unexpected(UpdateError::malformed(std::string(kNotAKey)));
    UpdateKey key{};
    std::copy(bytes->begin(), bytes->end(), key.begin());
    return key;
}

Result<std::string> read_signature_bytes(platform::OpenFile& file) {
    // One byte of room beyond the limit: a file that is too large fills it, and
    // `parse_signature_file` then sees the excess and refuses it, without the rest having been
    // read.
    std::string bytes(kMostSignatureBytes + 1, '\0');
    std::size_t filled = 0;
    // A read may give fewer bytes than asked for, so reading goes on until the buffer is full or
    // the file ends.
    while (filled < bytes.size()) {
        auto got = file.read_some({reinterpret_cast<std::uint8_t*>(bytes.data()) + filled, bytes.size() - filled});
        if (!got) return fail(std::move(got.error()));
        if (*got == 0) break;
        filled += *got;
    }
    bytes.resize(filled);
    return bytes;
}

UpdateResult<std::string> file_sha256(platform::OpenFile& file) { return read_and_hash(file, nullptr); }

UpdateResult<std::string> copy_and_hash(platform::OpenFile& from, platform::OpenFile& copy) {
    return read_and_hash(from, &copy);
}

// The limit here is the largest 64-bit number, so size does not stop the copy. `copy_into_place`
// uses it to copy a program that already has a name on this machine.
UpdateResult<std::string> copy_local_and_hash(platform::OpenFile& from, platform::OpenFile& copy) {
    return read_and_hash(from, &copy, std::numeric_limits<std::uint64_t>::max());
}

std::string hex_lower(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const auto byte : bytes) {
        // The high half comes first, and each byte gives two digits: 0x0F becomes "0f".
        out += kDigits[byte >> 4];
        out += kDigits[byte & 0xF];
    }
    return out;
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
    ensure_sodium();
    std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest{};
    crypto_hash_sha256(digest.data(), bytes.data(), bytes.size());
    return hex_lower(digest);
}

}  // namespace corvane::update
