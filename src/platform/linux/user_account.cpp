#include "linux/user_account.hpp"

#include <array>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "corvane/platform/environment.hpp"
#include "corvane/platform/known_folders.hpp"
#include "linux/owned_descriptor.hpp"

namespace corvane::platform {

namespace {

constexpr mode_t kRuntimeFolderMode = 0700;

// What a user's runtime folder must be for the user's programs to trust it: a real folder (no
// link) of that user's own that nobody else may change.
bool users_own_folder(const std::filesystem::path& folder, uid_t user) {
    struct stat facts {};
    return ::lstat(folder.c_str(), &facts) == 0 && S_ISDIR(facts.st_mode) && facts.st_uid == user &&
           (facts.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::filesystem::path runtime_folder_path(const UserAccount& account) {
    const auto root = system_root();
    return (root ? *root : std::filesystem::path("/")) / "run" / "user" / std::to_string(account.user);
}

}  // namespace

Result<UserAccount> find_user_account(std::uint32_t user) {
    std::array<char, 4096> buffer{};
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(user, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
        return fail("the user {} is not known here", user);
    }
    UserAccount account{
        .user = found->pw_uid,
        .group = found->pw_gid,
        .name = found->pw_name,
        .home = found->pw_dir,
        .shell = found->pw_shell != nullptr ? found->pw_shell : "/bin/sh",
    };
    account.groups.resize(64);
    int count = static_cast<int>(account.groups.size());
    while (::getgrouplist(found->pw_name, found->pw_gid, account.groups.data(), &count) == -1) {
        account.groups.resize(static_cast<std::size_t>(count) + 64);
        count = static_cast<int>(account.groups.size());
    }
    account.groups.resize(static_cast<std::size_t>(count));
    return account;
}

std::optional<std::filesystem::path> user_runtime_folder(const UserAccount& account) {
    const auto folder = runtime_folder_path(account);
    if (!users_own_folder(folder, account.user)) return std::nullopt;
    return folder;
}

void make_user_runtime_folder(const UserAccount& account) {
    if (::geteuid() != 0) return;
    const auto folder = runtime_folder_path(account);
    if (::mkdir(folder.c_str(), kRuntimeFolderMode) == -1) return;
    const OwnedDescriptor made(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (made.valid()) (void)::fchown(made.get(), account.user, account.group);
}

std::vector<std::string> user_environment_entries(const UserAccount& account, const std::optional<std::string>& display) {
    std::vector<std::string> entries{
        "HOME=" + account.home,
        "USER=" + account.name,
        "LOGNAME=" + account.name,
        "SHELL=" + account.shell,
        "PATH=/usr/local/bin:/usr/bin:/bin",
    };
    if (const auto runtime = user_runtime_folder(account)) entries.push_back("XDG_RUNTIME_DIR=" + runtime->string());
    if (display) entries.push_back("DISPLAY=" + *display);
    // The user's programs work on this machine as this process sees it: where its per-machine
    // folders were moved (tests do), theirs are too, or they would look for this machine's pipes
    // and service on another.
    if (const auto moved = environment_path("CORVANE_SYSTEM_ROOT")) {
        entries.push_back("CORVANE_SYSTEM_ROOT=" + moved->string());
    }
    // And the service manager this process uses is theirs: a tray that asked another would tell
    // its user how that one starts the service, not how this one does.
    if (const auto manager = environment_text("CORVANE_SERVICE_MANAGER"); manager && !manager->empty()) {
        entries.push_back("CORVANE_SERVICE_MANAGER=" + *manager);
    }
    return entries;
}

bool become_user_account(const UserAccount& account) {
    return ::setgroups(account.groups.size(), account.groups.data()) == 0 && ::setgid(account.group) == 0 &&
           ::setuid(account.user) == 0;
}

}  // namespace corvane::platform
