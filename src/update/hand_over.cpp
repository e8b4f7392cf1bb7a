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

bool entry_there(const fs::path& path) {
    std::error_code code;
    return fs::exists(fs::symlink_status(path, code));
}

// The files one hand-over made in the drop folder, removed again unless it ends whole: a partial
// copy left on a full disk would hold its name until the service's sweep. Each is made where
// nothing had its name, and only its owner can replace it there (and this user's other runs take
// names of their own), so what is removed is what was made.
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
    // The shared signature file's name is not held beforehand: a file there now is someone
    // else's hand-over, never replaced.
    if (!names.user && entry_there(folder / names.signature())) {
        return fail("{} was taken meanwhile", names.signature());
    }
    std::error_code code;
    fs::rename(folder / names.temporary(), folder / names.signature(), code);
    if (code) return fail(platform::system_error(code));
    made.keep();
    return {};
}

std::optional<Error> names_held(const fs::path& folder, const HandOverNames& names) {
    const auto own = own_user_id();
    for (const auto role : {DropRole::Program, DropRole::Temporary, DropRole::Signature}) {
        const auto owner = platform::entry_owner(folder / names.name(role));
        if (!owner) continue;
        if (owner->user == own) {
            return Error(fmt::format("{} there is this user's, from another `corvane update`: the Corvane service answers "
                                     "a whole hand-over within seconds, and takes away what one leaves without its "
                                     "signature file {} minutes after it first sees it",
                                     names.name(role), kAbandonedAfter.count()));
        }
        return Error(fmt::format("{} there is {}'s, and only they may replace it; {}", names.name(role), owner->name,
                                 what_becomes_of(role)));
    }
    return std::nullopt;
}

Result<HandOverNames> hand_over_build(platform::OpenFile& program, const std::string& sha256, const fs::path& folder,
                                      std::span<const std::uint8_t> signature_bytes) {
    const auto user = own_user_id();
    std::optional<Error> held;
    for (std::size_t tried = 0; tried < kMostOwnNameTries; ++tried) {
        auto names = new_own_hand_over(user);
        auto own = hand_over_update(program, sha256, folder, names, signature_bytes);
        if (own) return names;
        held = names_held(folder, names);
        if (!held) return fail(std::move(own.error()));
    }
    return fail(std::move(*held).context(
        fmt::format("another user took a name of this user's own first, each of {} times", kMostOwnNameTries)));
}

Status hand_over_shared(platform::OpenFile& program, const std::string& sha256, const fs::path& folder,
                        std::span<const std::uint8_t> signature_bytes) {
    if (auto held = names_held(folder, shared_hand_over())) return fail(std::move(*held));
    auto shared = hand_over_update(program, sha256, folder, shared_hand_over(), signature_bytes);
    if (shared) return {};
    if (auto held = names_held(folder, shared_hand_over())) return fail(std::move(*held));
    return shared;
}

}  // namespace corvane::update
