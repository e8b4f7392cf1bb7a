#include "corvane/update/update_manifest.hpp"

#include <sodium.h>

#include <array>
#include <set>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "corvane/base/sodium.hpp"
#include "corvane/base/text.hpp"
#include "corvane/platform/plain_file.hpp"
#include "corvane/protocol/base64.hpp"
#include "corvane/update/signature_file.hpp"

namespace corvane::update {

namespace {

using Json = nlohmann::json;

constexpr std::size_t kHashPiece = 65536;

// Which keys of the document count twice as an error: the listed keys of the reading in hand,
// at the top and inside each artifact. Anything else (unlisted keys, nested values of their
// own) may repeat, as it is ignored anyway.
enum class Reading { Format, Manifest };

bool listed_key(Reading reading, const std::vector<std::string>& path, std::string_view key) {
    static const std::set<std::string_view> top{"channel", "version", "build", "notes", "artifacts"};
    static const std::set<std::string_view> artifact{"file", "sha256", "size", "plist", "sig"};
    if (path.size() == 1) return reading == Reading::Format ? key == "format" : top.contains(key);
    return reading == Reading::Manifest && path.size() == 3 && path[1] == "artifacts" && artifact.contains(key);
}

// The reader's message with the place it was found, as "{} at line {} column {}".
std::string place_text(std::span<const std::uint8_t> bytes, std::size_t position, std::string_view message) {
    std::size_t line = 1;
    std::size_t column = 0;
    for (std::size_t i = 0; i < position && i < bytes.size(); ++i) {
        if (bytes[i] == '\n') {
            ++line;
            column = 0;
        } else {
            ++column;
        }
    }
    return fmt::format("{} at line {} column {}", message, line, column);
}

// The document, with a listed key given twice reported as the reader's error.
FeedResult<Json> read_json(std::span<const std::uint8_t> bytes, Reading reading) {
    std::vector<std::string> path;
    std::vector<std::set<std::string>> seen;
    std::string pending;
    std::optional<std::string> duplicate;
    const Json::parser_callback_t watch = [&](int, Json::parse_event_t event, Json& parsed) {
        switch (event) {
            case Json::parse_event_t::object_start:
            case Json::parse_event_t::array_start:
                path.push_back(event == Json::parse_event_t::array_start ? std::string("[]") : pending);
                seen.emplace_back();
                pending.clear();
                break;
            case Json::parse_event_t::key: {
                pending = parsed.get<std::string>();
                const bool again = !seen.back().insert(pending).second;
                if (again && !duplicate && listed_key(reading, path, pending)) duplicate = pending;
                break;
            }
            case Json::parse_event_t::object_end:
            case Json::parse_event_t::array_end:
                if (!path.empty()) path.pop_back();
                if (!seen.empty()) seen.pop_back();
                pending.clear();
                break;
            case Json::parse_event_t::value: pending.clear(); break;
        }
        return true;
    };
    Json document;
    try {
        document = Json::parse(bytes.begin(), bytes.end(), watch);
    } catch (const Json::parse_error& error) {
        std::string_view message = error.what();
        // "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error ..."
        if (const auto colon = message.find(": "); colon != std::string_view::npos) message.remove_prefix(colon + 2);
        const std::size_t position = error.byte > 0 ? error.byte - 1 : 0;
        return std::unexpected(FeedError::invalid(place_text(bytes, position, message)));
    } catch (const Json::exception& error) {
        return std::unexpected(FeedError::invalid(error.what()));
    }
    if (duplicate) return std::unexpected(FeedError::invalid(fmt::format("duplicate field `{}`", *duplicate)));
    if (!document.is_object()) return std::unexpected(FeedError::invalid("invalid type: expected a map"));
    return document;
}

FeedError missing(std::string_view key) { return FeedError::invalid(fmt::format("missing field `{}`", key)); }

FeedError wrong_type(std::string_view key, std::string_view expected) {
    return FeedError::invalid(fmt::format("invalid type for `{}`: expected {}", key, expected));
}

FeedResult<std::uint64_t> required_number(const Json& object, std::string_view key) {
    const auto found = object.find(key);
    if (found == object.end()) return std::unexpected(missing(key));
    if (!found->is_number_unsigned()) return std::unexpected(wrong_type(key, "an unsigned 64-bit number"));
    return found->get<std::uint64_t>();
}

FeedResult<std::string> required_text(const Json& object, std::string_view key) {
    const auto found = object.find(key);
    if (found == object.end()) return std::unexpected(missing(key));
    if (!found->is_string()) return std::unexpected(wrong_type(key, "a string"));
    return found->get<std::string>();
}

FeedResult<std::string> text_or(const Json& object, std::string_view key, std::string fallback) {
    const auto found = object.find(key);
    if (found == object.end()) return fallback;
    if (!found->is_string()) return std::unexpected(wrong_type(key, "a string"));
    return found->get<std::string>();
}

// Absent and null both mean none.
FeedResult<std::optional<std::string>> optional_text(const Json& object, std::string_view key) {
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) return std::optional<std::string>{};
    if (!found->is_string()) return std::unexpected(wrong_type(key, "a string or null"));
    return std::optional(found->get<std::string>());
}

FeedResult<Artifact> read_artifact(const Json& value) {
    if (!value.is_object()) return std::unexpected(FeedError::invalid("invalid type: expected an artifact map"));
    Artifact artifact;
    auto file = required_text(value, "file");
    if (!file) return std::unexpected(file.error());
    auto sha256 = required_text(value, "sha256");
    if (!sha256) return std::unexpected(sha256.error());
    auto size = required_number(value, "size");
    if (!size) return std::unexpected(size.error());
    auto plist = optional_text(value, "plist");
    if (!plist) return std::unexpected(plist.error());
    auto sig = optional_text(value, "sig");
    if (!sig) return std::unexpected(sig.error());
    return Artifact{std::move(*file), std::move(*sha256), *size, std::move(*plist), std::move(*sig)};
}

FeedResult<Manifest> read_manifest(const Json& document) {
    Manifest manifest;
    auto channel = text_or(document, "channel", "release");
    if (!channel) return std::unexpected(channel.error());
    manifest.channel = std::move(*channel);
    auto version = required_text(document, "version");
    if (!version) return std::unexpected(version.error());
    manifest.version = std::move(*version);
    auto build = required_number(document, "build");
    if (!build) return std::unexpected(build.error());
    manifest.build = *build;
    auto notes = text_or(document, "notes", "");
    if (!notes) return std::unexpected(notes.error());
    manifest.notes = std::move(*notes);
    if (const auto artifacts = document.find("artifacts"); artifacts != document.end()) {
        if (!artifacts->is_object()) return std::unexpected(wrong_type("artifacts", "a map"));
        for (const auto& [key, value] : artifacts->items()) {
            auto artifact = read_artifact(value);
            if (!artifact) return std::unexpected(artifact.error());
            manifest.artifacts.insert_or_assign(key, std::move(*artifact));
        }
    }
    return manifest;
}

bool is_lower_hex_digest(std::string_view text) {
    return text.size() == 64 &&
           std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

}  // namespace

std::string FeedError::message() const {
    switch (kind) {
        case Kind::BadSignature: return "the update manifest's signature is wrong";
        case Kind::Format: return fmt::format("unknown update manifest format {}", format);
        case Kind::Channel: return fmt::format("the update manifest is of the {} channel, not the one asked for", text);
        case Kind::Invalid: return fmt::format("invalid update manifest: {}", text);
        case Kind::Mismatch: return fmt::format("the update file is wrong: {}", text);
        case Kind::Io: return fmt::format("the update file could not be read: {}", text);
    }
    return {};
}

std::string FeedError::debug_text() const {
    switch (kind) {
        case Kind::BadSignature: return "BadSignature";
        case Kind::Format: return fmt::format("Format({})", format);
        case Kind::Channel: return fmt::format("Channel({})", debug_quote(text));
        case Kind::Invalid: return fmt::format("Invalid({})", debug_quote(text));
        case Kind::Mismatch: return fmt::format("Mismatch({})", debug_quote(text));
        case Kind::Io: return fmt::format("Io({})", debug_quote(text));
    }
    return {};
}

bool is_release_file_name(std::string_view name) {
    if (name.empty() || name.front() == '.') return false;
    return std::ranges::all_of(name, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
               c == '-';
    });
}

FeedResult<Manifest> verify_manifest(std::span<const std::uint8_t> manifest, std::string_view signature,
                                     std::string_view key, std::string_view channel) {
    // Nothing of the document is read before the signature over its exact bytes holds.
    const auto key_bytes = protocol::decode_base64(trim_ascii_whitespace(key));
    if (!key_bytes) return std::unexpected(FeedError::bad_signature());
    const auto signature_bytes = protocol::decode_base64(trim_ascii_whitespace(signature));
    if (!signature_bytes) return std::unexpected(FeedError::bad_signature());
    if (key_bytes->size() != crypto_sign_PUBLICKEYBYTES || signature_bytes->size() != crypto_sign_BYTES) {
        return std::unexpected(FeedError::bad_signature());
    }
    ensure_sodium();
    if (crypto_sign_verify_detached(signature_bytes->data(), manifest.data(), manifest.size(), key_bytes->data()) != 0) {
        return std::unexpected(FeedError::bad_signature());
    }

    auto format_document = read_json(manifest, Reading::Format);
    if (!format_document) return std::unexpected(format_document.error());
    const auto format = required_number(*format_document, "format");
    if (!format) return std::unexpected(format.error());
    if (*format != 1) return std::unexpected(FeedError::unknown_format(*format));

    auto document = read_json(manifest, Reading::Manifest);
    if (!document) return std::unexpected(document.error());
    auto read = read_manifest(*document);
    if (!read) return std::unexpected(read.error());
    if (read->channel != channel) return std::unexpected(FeedError::channel(read->channel));

    for (const auto& [platform, artifact] : read->artifacts) {
        for (const auto* name : {&artifact.file, artifact.plist ? &*artifact.plist : nullptr,
                                 artifact.sig ? &*artifact.sig : nullptr}) {
            if (name != nullptr && !is_release_file_name(*name)) {
                return std::unexpected(FeedError::invalid(fmt::format("file name {}", debug_quote(*name))));
            }
        }
        if (!is_lower_hex_digest(artifact.sha256)) {
            return std::unexpected(FeedError::invalid(fmt::format("sha256 of {}", artifact.file)));
        }
    }
    return read;
}

FeedResult<void> check_file_hash(platform::OpenFile& file, std::string_view sha256, std::uint64_t size,
                                 platform::OpenFile* copy) {
    ensure_sodium();
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    std::vector<std::uint8_t> piece(kHashPiece);
    std::uint64_t total = 0;
    for (;;) {
        const auto got = file.read_some(piece);
        if (!got) return std::unexpected(FeedError::io(got.error().message()));
        if (*got == 0) break;
        total += *got;
        // The piece that crosses the size is neither hashed nor copied: the answer is no anyway.
        if (total > size) break;
        const std::span<const std::uint8_t> bytes(piece.data(), *got);
        crypto_hash_sha256_update(&state, bytes.data(), bytes.size());
        if (copy) {
            if (auto written = copy->write_all(bytes); !written) return std::unexpected(FeedError::io(written.error().message()));
        }
    }
    if (total != size) return std::unexpected(FeedError::mismatch(fmt::format("its size is not {} bytes", size)));
    std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest{};
    crypto_hash_sha256_final(&state, digest.data());
    if (!equal_ignoring_case(hex_lower(digest), sha256)) {
        return std::unexpected(FeedError::mismatch("its SHA-256 is not the manifest's"));
    }
    return {};
}

FeedResult<void> check_file_hash(const std::filesystem::path& path, std::string_view sha256, std::uint64_t size) {
    auto file = platform::open_file(path);
    if (!file) return std::unexpected(FeedError::io(file.error().message()));
    return check_file_hash(*file, sha256, size, nullptr);
}

}  // namespace corvane::update
