#include "drop_folder.hpp"

#include <sodium.h>

#include <array>

#include <fmt/format.h>

#include "corvane/base/number_text.hpp"
#include "corvane/base/sodium.hpp"
#include "corvane/platform/program_path.hpp"
#include "corvane/update/signature_file.hpp"

namespace corvane::update {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDropStem = "corvane";
constexpr std::string_view kSignatureEnd = ".sig";
constexpr std::string_view kTemporaryEnd = ".sig.tmp";
constexpr std::size_t kTagBytes = 8;

bool is_hand_over_tag(std::string_view text) {
    return text.size() == kTagBytes * 2 &&
           text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// A user id written as the one decimal form it has, so that one user's names are one set.
std::optional<std::uint32_t> read_name_user(std::string_view text) {
    if (text.empty() || (text.size() > 1 && text.front() == '0') || text.front() == '+') return std::nullopt;
    const auto user = parse_unsigned<std::uint32_t>(text);
    if (!user) return std::nullopt;
    return *user;
}

// The program's name without the ending this system gives program files (none on Linux).
std::optional<std::string_view> drop_program_stem(std::string_view name) {
    const auto ending = platform::program_file_name("");
    if (!name.ends_with(ending)) return std::nullopt;
    name.remove_suffix(ending.size());
    return name;
}

}  // namespace

std::string HandOverNames::name(DropRole role) const {
    const auto program =
        platform::program_file_name(user ? fmt::format("{}.{}.{}", kDropStem, *user, tag) : std::string(kDropStem));
    switch (role) {
        case DropRole::Program: return program;
        case DropRole::Signature: return program + std::string(kSignatureEnd);
        case DropRole::Temporary: return program + std::string(kTemporaryEnd);
    }
    return program;
}

HandOverNames shared_hand_over() { return HandOverNames{}; }

HandOverNames new_own_hand_over(std::uint32_t user) {
    ensure_sodium();
    std::array<std::uint8_t, kTagBytes> tag{};
    randombytes_buf(tag.data(), tag.size());
    return HandOverNames{user, hex_lower(tag)};
}

std::optional<DropName> read_drop_name(std::string_view name) {
    auto role = DropRole::Program;
    if (name.ends_with(kTemporaryEnd)) {
        role = DropRole::Temporary;
        name.remove_suffix(kTemporaryEnd.size());
    } else if (name.ends_with(kSignatureEnd)) {
        role = DropRole::Signature;
        name.remove_suffix(kSignatureEnd.size());
    }
    const auto stem = drop_program_stem(name);
    if (!stem) return std::nullopt;
    if (*stem == kDropStem) return DropName{shared_hand_over(), role};
    auto rest = *stem;
    if (!rest.starts_with(kDropStem) || rest.substr(kDropStem.size(), 1) != ".") return std::nullopt;
    rest.remove_prefix(kDropStem.size() + 1);
    const auto dot = rest.find('.');
    if (dot == std::string_view::npos) return std::nullopt;
    const auto user = read_name_user(rest.substr(0, dot));
    const auto tag = rest.substr(dot + 1);
    if (!user || !is_hand_over_tag(tag)) return std::nullopt;
    return DropName{HandOverNames{*user, std::string(tag)}, role};
}

std::expected<DroppedSignature, platform::PlainFileFailure> read_dropped_signature(const fs::path& path) {
    auto file = platform::open_plain_file(path);
    if (!file) return std::unexpected(std::move(file.error()));
    const auto facts = file->facts();
    if (!facts) return std::unexpected(platform::PlainFileFailure{false, facts.error()});
    auto bytes = read_signature_bytes(*file);
    if (!bytes) return std::unexpected(platform::PlainFileFailure{false, std::move(bytes.error())});
    return DroppedSignature{std::move(*bytes), facts->owner};
}

void remove_hand_over(const fs::path& shared_folder, const HandOverNames& names, std::uint32_t owner) {
    for (const auto role : {DropRole::Signature, DropRole::Temporary, DropRole::Program}) {
        const auto path = shared_folder / names.name(role);
        const auto facts = platform::entry_facts(path);
        if (!facts || facts->owner != owner) continue;
        std::error_code ignored;
        fs::remove(path, ignored);
    }
}

DropListing list_drop_folder(const fs::path& folder) {
    DropListing listing;
    std::size_t looked = 0;
    std::error_code code;
    for (fs::directory_iterator entries(folder, code), end; !code && entries != end && looked < kMostDropEntries;
         entries.increment(code), ++looked) {
        const auto& path = entries->path();
        const auto facts = platform::entry_facts(path);
        if (!facts) continue;
        auto name = path.filename().string();
        const auto what = read_drop_name(name);
        // A user's names hold that user's files only.
        if (!what || (what->hand_over.user && *what->hand_over.user != facts->owner)) {
            listing.unwanted.push_back(path);
        } else {
            (facts->regular ? listing.files : listing.odd).push_back(DropEntry{path, std::move(name), *what, *facts});
        }
    }
    return listing;
}

void remove_own_request(const fs::path& shared_folder, std::string_view mark) {
    for (const auto& file : list_drop_folder(shared_folder).files) {
        if (file.what.role != DropRole::Signature) continue;
        const auto read = read_dropped_signature(file.path);
        if (!read || sha256_hex(text_bytes(read->bytes)) != mark) continue;
        remove_hand_over(shared_folder, file.what.hand_over, read->owner);
        return;
    }
}

}  // namespace corvane::update
