#include "drop_folder.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <map>

#include <fmt/format.h>

#include "corvane/base/log.hpp"
#include "corvane/base/number_text.hpp"
#include "corvane/base/sodium.hpp"
#include "corvane/platform/folder_security.hpp"
#include "corvane/platform/program_path.hpp"
#include "corvane/update/signature_file.hpp"
#include "corvane/update/update_folder.hpp"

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

// The user whose own names an answer's file name (or its temporary file's) carries.
std::optional<std::uint32_t> answer_user(std::string_view name) {
    constexpr std::string_view kStem = "update-result.";
    if (!name.starts_with(kStem)) return std::nullopt;
    name.remove_prefix(kStem.size());
    if (name.ends_with(".json")) {
        name.remove_suffix(5);
    } else if (name.ends_with(".tmp")) {
        name.remove_suffix(4);
    } else {
        return std::nullopt;
    }
    const auto dot = name.find('.');
    if (dot == std::string_view::npos || !is_hand_over_tag(name.substr(dot + 1))) return std::nullopt;
    return read_name_user(name.substr(0, dot));
}

// The temporary file of the shared names' answer.
constexpr std::string_view kSharedAnswerTemporary = "update-result.tmp";

void remove_answer_file(const fs::path& path) {
    std::error_code ignored;
    fs::remove(path, ignored);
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

namespace {

using Since = std::optional<std::chrono::steady_clock::time_point>;

// A name read in a look, and what its entry was as it was read.
struct ReadName {
    std::string name;
    platform::EntryFacts facts;
};

// The names of one hand-over read in a look (or one name of no hand-over), with when the first of
// them was first seen there.
struct NameUnit {
    std::vector<ReadName> names;
    Since since{};
};

// The entry's owner, whatever name it bears: a user's files under another user's own names cost
// the one who made them, not the one the names carry.
NameGroup group_of(const platform::EntryFacts& facts) { return NameGroup{facts.owner}; }

// Reads up to `kMostDropNames` names, on from where the last look stopped, each looked at without
// following a link (a name gone meanwhile is left out): by the owner of its entry, and in each
// owner's by hand-over (a name of no hand-over is a unit of its own).
std::map<NameGroup, std::map<std::string, NameUnit>> read_drop_names(const fs::path& folder, DropTurns& turns,
                                                                    const FirstSeenOf& first_seen_of, bool& ended) {
    std::map<NameGroup, std::map<std::string, NameUnit>> groups;
    std::error_code code;
    if (!turns.reading) turns.reading.emplace(folder, code);
    if (code) {
        turns.reading.reset();
        ended = true;
        return groups;
    }
    auto& entries = *turns.reading;
    std::size_t read = 0;
    for (; !code && entries != fs::directory_iterator() && read < kMostDropNames; entries.increment(code), ++read) {
        auto name = entries->path().filename().string();
        const auto facts = platform::entry_facts(entries->path());
        if (!facts) continue;
        const auto what = read_drop_name(name);
        auto& unit = groups[group_of(*facts)][what ? what->hand_over.program() : name];
        if (what) {
            const auto since = first_seen_of(name);
            if (since && (!unit.since || *since < *unit.since)) unit.since = since;
        }
        unit.names.push_back(ReadName{std::move(name), *facts});
    }
    ended = code || entries == fs::directory_iterator();
    if (ended) turns.reading.reset();
    return groups;
}

// Each group's units in the order they are looked at: those seen before, longest first, then the
// others.
std::vector<const NameUnit*> units_in_turn(const std::map<std::string, NameUnit>& units) {
    std::vector<const NameUnit*> ordered;
    ordered.reserve(units.size());
    for (const auto& [key, unit] : units) ordered.push_back(&unit);
    std::ranges::stable_sort(ordered, [](const NameUnit* a, const NameUnit* b) {
        if (a->since.has_value() != b->since.has_value()) return a->since.has_value();
        return a->since && *a->since < *b->since;
    });
    return ordered;
}

}  // namespace

DropListing look_at_drop_folder(const fs::path& folder, DropTurns& turns, const FirstSeenOf& first_seen_of) {
    DropListing listing;
    listing.scan = turns.scan;
    const auto groups = read_drop_names(folder, turns, first_seen_of, listing.scan_ended);
    if (listing.scan_ended) ++turns.scan;

    // The groups in turn, from the one after the group the last look stopped at.
    std::vector<std::pair<NameGroup, std::vector<const NameUnit*>>> turn;
    for (const auto& [group, units] : groups) turn.emplace_back(group, units_in_turn(units));
    if (turns.stopped_at) {
        const auto after = std::ranges::find_if(turn, [&](const auto& entry) { return entry.first > *turns.stopped_at; });
        std::ranges::rotate(turn, after);
    }
    turns.stopped_at.reset();

    // Rounds of one unit of each group, until the entries a look may look at run out; should they
    // run out before each group had its first, the next look begins after the last that had it.
    std::vector<const ReadName*> chosen;
    std::size_t looked = 0;
    for (std::size_t round = 0;; ++round) {
        bool any = false;
        for (const auto& [group, units] : turn) {
            if (round >= units.size()) continue;
            const auto& names = units[round]->names;
            if (looked + names.size() > kMostDropEntries) {
                if (round > 0) turns.stopped_at.reset();
                any = false;
                break;
            }
            any = true;
            looked += names.size();
            for (const auto& name : names) chosen.push_back(&name);
            if (round == 0) turns.stopped_at = group;
        }
        if (!any) break;
    }
    if (!chosen.empty() && turns.stopped_at == turn.back().first) turns.stopped_at.reset();

    for (const auto* read : chosen) {
        const auto path = folder / read->name;
        const auto& facts = read->facts;
        const auto what = read_drop_name(read->name);
        // A user's names hold that user's files only.
        if (!what || (what->hand_over.user && *what->hand_over.user != facts.owner)) {
            listing.unwanted.push_back(path);
        } else {
            (facts.regular ? listing.files : listing.odd).push_back(DropEntry{path, read->name, *what, facts});
        }
    }
    return listing;
}

std::string answer_name(const HandOverNames& names) {
    if (!names.user) return std::string(kUpdateResultFile);
    return fmt::format("update-result.{}.{}.json", *names.user, names.tag);
}

namespace {

fs::path program_folder_of(const UpdatePlaces& places) {
    auto folder = places.program_files_dir ? places.program_files_dir() : fail("no program folder");
    return folder ? *folder : fs::path();
}

std::optional<fs::path> configured_answers_folder(const UpdatePlaces& places) {
    if (!places.answers_folder) return std::nullopt;
    auto folder = places.answers_folder();
    if (!folder) return std::nullopt;
    return std::move(*folder);
}

// Why a folder may not hold the system's answers, or none when it may: it must be a folder of the
// system's own (not a link), that nobody else may change. `above`: the folder it is in, which must
// be the system's and let nobody else rename what is in it (nobody else may write it, or it keeps
// each entry to its owner).
std::optional<std::string> why_not_the_systems(const fs::path& folder, bool above) {
    const auto facts = platform::inspect_folder(folder);
    if (!facts) return fmt::format("{} cannot be looked at ({})", folder.string(), facts.error().chain_text());
    if (!facts->real_folder) return fmt::format("{} is not a folder but a link or a file", folder.string());
    if (!facts->system_owned) {
        const auto owner = platform::entry_owner(folder);
        return fmt::format("{} is {}'s, not root's", folder.string(), owner ? owner->name : std::to_string(facts->owner));
    }
    if (facts->others_may_write && !(above && facts->owners_keep_entries)) {
        return fmt::format("{} may be changed by others than root", folder.string());
    }
    return std::nullopt;
}

// Why the answers folder may not be used, or none when it may: it and the machine's runtime
// folder it is in are the system's own folders that nobody else may change (someone else's
// folder, made there first, would take the answers elsewhere or hold their writer), in a folder
// that lets nobody else rename them.
std::optional<std::string> why_not_the_answers_folder(const fs::path& folder) {
    const auto runtime = folder.parent_path();
    if (auto why = why_not_the_systems(runtime.parent_path(), true)) return why;
    if (auto why = why_not_the_systems(runtime, false)) return why;
    return why_not_the_systems(folder, false);
}

std::optional<fs::path> answers_folder_of(const UpdatePlaces& places) {
    auto folder = configured_answers_folder(places);
    if (!folder || why_not_the_answers_folder(*folder)) return std::nullopt;
    return folder;
}

constexpr std::string_view kAnswersBesideTheProgram =
    "update: {}: answers to users' own hand-overs are written beside the program, as a service of an earlier build did";

}  // namespace

fs::path answer_path(const UpdatePlaces& places, const HandOverNames& names) {
    if (names.user) {
        if (const auto folder = answers_folder_of(places)) return *folder / answer_name(names);
    }
    return program_folder_of(places) / answer_name(names);
}

fs::path earlier_answer_path(const UpdatePlaces& places, const HandOverNames& names) {
    return program_folder_of(places) / answer_name(names);
}

void write_answer(const UpdatePlaces& places, const HandOverNames& names, std::optional<std::uint32_t> owner,
                  const Outcome& outcome) {
    if (names.user) {
        const auto folder = configured_answers_folder(places);
        std::error_code code;
        if (folder && fs::exists(fs::symlink_status(folder->parent_path(), code))) {
            if (const auto why = why_not_the_answers_folder(*folder)) log::warn(kUpdateLog, kAnswersBesideTheProgram, *why);
        }
    }
    write_outcome_to(answer_path(places, names), outcome, owner);
}

bool service_answers_own_names(const UpdatePlaces& places) { return answers_folder_of(places).has_value(); }

void make_answers_folder(const UpdatePlaces& places) {
    const auto folder = configured_answers_folder(places);
    if (!folder) return;
    // Someone else's runtime folder, or one that is no folder, is neither used nor changed.
    const auto runtime = folder->parent_path();
    std::error_code code;
    if (fs::exists(fs::symlink_status(runtime, code))) {
        auto why = why_not_the_systems(runtime.parent_path(), true);
        if (!why) why = why_not_the_systems(runtime, false);
        if (why) return log::warn(kUpdateLog, kAnswersBesideTheProgram, *why);
    }
    if (auto made = platform::create_system_folder(*folder); !made) {
        log::warn(kUpdateLog, "update: could not make {}: {}", folder->string(), made.error());
    }
    if (const auto why = why_not_the_answers_folder(*folder)) log::warn(kUpdateLog, kAnswersBesideTheProgram, *why);
}

void prune_answers(const fs::path& folder, std::chrono::system_clock::time_point now) {
    struct Answer {
        fs::file_time_type written;
        fs::path path;
    };
    std::map<std::uint32_t, std::vector<Answer>> answers;
    std::error_code code;
    std::size_t read = 0;
    const auto as_file_time = [](std::chrono::system_clock::time_point time) {
        return std::chrono::time_point_cast<fs::file_time_type::duration>(fs::file_time_type::clock::from_sys(time));
    };
    const auto oldest = as_file_time(now - kAnswersKeptFor);
    const auto cut_short = as_file_time(now - kAnswerWritesTakeAtMost);
    for (fs::directory_iterator entries(folder, code), end; !code && entries != end && read < kMostDropNames;
         entries.increment(code), ++read) {
        const auto name = entries->path().filename().string();
        const auto user = answer_user(name);
        const bool temporary = name.ends_with(".tmp");
        if (!user && name != kSharedAnswerTemporary) continue;
        std::error_code unread;
        const auto written = fs::last_write_time(entries->path(), unread);
        if (unread) continue;
        if (temporary) {
            // No answer yet, and none to come once its write has long been over.
            if (written < cut_short) remove_answer_file(entries->path());
            continue;
        }
        if (written < oldest) {
            remove_answer_file(entries->path());
            continue;
        }
        answers[*user].push_back(Answer{written, entries->path()});
    }
    for (auto& [user, of_user] : answers) {
        if (of_user.size() <= kMostAnswersOfAUser) continue;
        std::ranges::sort(of_user, std::greater{}, &Answer::written);
        for (auto at = of_user.begin() + kMostAnswersOfAUser; at != of_user.end(); ++at) remove_answer_file(at->path);
    }
}

void remove_answered_request(const fs::path& shared_folder, const HandOverNames& names, std::optional<std::uint32_t> owner,
                             std::string_view mark) {
    const auto read = read_dropped_signature(shared_folder / names.signature());
    if (!read || (owner && read->owner != *owner) || sha256_hex(text_bytes(read->bytes)) != mark) return;
    remove_hand_over(shared_folder, names, read->owner);
}

}  // namespace corvane::update
