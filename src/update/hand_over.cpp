#include "hand_over.hpp"

#include <vector>

#include <fmt/format.h>

#include "corvane/platform/accounts.hpp"
#include "corvane/platform/system_error.hpp"
#include "corvane/update/signature_file.hpp"
#include "corvane/update/update_folder.hpp"

namespace corvane::update {

namespace fs = std::filesystem;

namespace {

constexpr auto kReadableByAll = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;
constexpr auto kRunnableByAll = kReadableByAll | fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;

std::uint32_t own_user_id() { return platform::own_credentials().user; }

void remove_if_own(const fs::path& path) {
    const auto facts = platform::entry_facts(path);
    if (!facts || facts->owner != own_user_id()) return;
    std::error_code ignored;
    fs::remove(path, ignored);
}

// The files one hand-over made in the drop folder, removed again unless it ends whole: a partial
// copy left on a full disk would hold its name until the service's sweep. Only their owner can
// replace them there, so what is removed is what was made.
class MadeFiles {
public:
    explicit MadeFiles(fs::path folder) : folder_(std::move(folder)) {}
    MadeFiles(const MadeFiles&) = delete;
    MadeFiles& operator=(const MadeFiles&) = delete;
    ~MadeFiles() {
        for (const auto& path : made_) {
            std::error_code ignored;
            fs::remove(path, ignored);
        }
    }

    Result<platform::OpenFile> create(const std::string& name, fs::perms mode) {
        const auto path = folder_ / name;
        remove_if_own(path);
        auto file = platform::create_new_file(path, mode);
        if (file) made_.push_back(path);
        return file;
    }

    void keep() { made_.clear(); }

private:
    fs::path folder_;
    std::vector<fs::path> made_;
};

Status write_whole(platform::OpenFile& file, std::span<const std::uint8_t> bytes) {
    if (auto written = file.write_all(bytes); !written) return written;
    return file.close();
}

std::string what_becomes_of(DropRole role) {
    if (role == DropRole::Signature) return "the Corvane service answers such a file and takes it away within seconds";
    return fmt::format("a hand-over of theirs is over within seconds, and what they leave without its signature file "
                       "the Corvane service takes away {} minutes after it first sees it",
                       kAbandonedAfter.count());
}

}  // namespace

Status hand_over_update(platform::OpenFile& program, const std::string& sha256, const fs::path& folder,
                        const HandOverNames& names, std::span<const std::uint8_t> signature_bytes) {
    if (auto rewound = program.rewind(); !rewound) return rewound;
    MadeFiles made(folder);
    std::optional<platform::OpenFile> temporary;
    if (names.user) {
        auto held = made.create(names.signature(), kReadableByAll);
        if (!held) return fail(std::move(held.error()));
        if (auto closed = held->close(); !closed) return closed;
        auto opened = made.create(names.temporary(), kReadableByAll);
        if (!opened) return fail(std::move(opened.error()));
        temporary.emplace(std::move(*opened));
    }
    // The service's account reads both files; their modes let everyone read them, and run the
    // program, as an installed program is.
    auto to = made.create(names.program(), kRunnableByAll);
    if (!to) return fail(std::move(to.error()));
    const auto copied = copy_and_hash(program, *to);
    if (!copied) return fail(copied.error().to_error());
    // Read again from the same open file: only a change by its owner in between could differ.
    if (*copied != sha256) return fail(UpdateError::hash().to_error());
    if (auto closed = to->close(); !closed) return closed;

    if (!temporary) {
        auto opened = made.create(names.temporary(), kReadableByAll);
        if (!opened) return fail(std::move(opened.error()));
        temporary.emplace(std::move(*opened));
    }
    if (auto written = write_whole(*temporary, signature_bytes); !written) return written;
    std::error_code code;
    fs::rename(folder / names.temporary(), folder / names.signature(), code);
    if (code) return fail(platform::system_error(code));
    made.keep();
    return {};
}

std::optional<Error> held_by_another(const fs::path& folder, const HandOverNames& names) {
    const auto own = own_user_id();
    for (const auto role : {DropRole::Program, DropRole::Temporary, DropRole::Signature}) {
        const auto owner = platform::entry_owner(folder / names.name(role));
        if (!owner || owner->user == own) continue;
        return Error(fmt::format("{} there is {}'s, and only they may replace it; {}", names.name(role), owner->name,
                                 what_becomes_of(role)));
    }
    return std::nullopt;
}

void remove_own_leftovers(const fs::path& folder) {
    const auto own = own_user_id();
    auto listing = list_drop_folder(folder);
    for (const auto* entries : {&listing.files, &listing.odd}) {
        for (const auto& entry : *entries) {
            if (entry.facts.owner != own) continue;
            std::error_code ignored;
            fs::remove(entry.path, ignored);
        }
    }
}

Result<HandedOver> hand_over_build(platform::OpenFile& program, const std::string& sha256, const fs::path& folder,
                                   std::span<const std::uint8_t> signature_bytes) {
    remove_own_leftovers(folder);
    // Looked at first too: the system's account may replace anyone's file, and never does.
    auto held = held_by_another(folder, shared_hand_over());
    if (!held) {
        auto shared = hand_over_update(program, sha256, folder, shared_hand_over(), signature_bytes);
        if (shared) return HandedOver{shared_hand_over(), std::nullopt};
        held = held_by_another(folder, shared_hand_over());
        if (!held) return fail(std::move(shared.error()));
    }
    const auto user = own_user_id();
    for (std::size_t tried = 0; tried < kMostOwnNameTries; ++tried) {
        auto names = new_own_hand_over(user);
        auto own = hand_over_update(program, sha256, folder, names, signature_bytes);
        if (own) return HandedOver{std::move(names), std::move(held)};
        if (!held_by_another(folder, names)) return fail(std::move(own.error()));
    }
    return fail(std::move(*held).context(
        fmt::format("another user took a name of this user's own first, each of {} times", kMostOwnNameTries)));
}

}  // namespace corvane::update
