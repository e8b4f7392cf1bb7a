#include "linux/user_account.hpp"

#include <array>

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include "corvane/platform/environment.hpp"
#include "corvane/platform/known_folders.hpp"

namespace corvane::platform {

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

std::vector<std::string> user_environment_entries(const UserAccount& account, const std::optional<std::string>& display) {
    const auto root = system_root();
    const auto runtime = (root ? *root : std::filesystem::path("/")) / "run" / "user" / std::to_string(account.user);
    std::vector<std::string> entries{
        "HOME=" + account.home,
        "USER=" + account.name,
        "LOGNAME=" + account.name,
        "SHELL=" + account.shell,
        "PATH=/usr/local/bin:/usr/bin:/bin",
        "XDG_RUNTIME_DIR=" + runtime.string(),
    };
    if (display) entries.push_back("DISPLAY=" + *display);
    // The user's programs work on this machine as this process sees it: where its per-machine
    // folders were moved (tests do), theirs are too, or they would look for this machine's pipes
    // and service on another.
    if (const auto moved = environment_path("CORVANE_SYSTEM_ROOT")) {
        entries.push_back("CORVANE_SYSTEM_ROOT=" + moved->string());
    }
    return entries;
}

bool become_user_account(const UserAccount& account) {
    return ::setgroups(account.groups.size(), account.groups.data()) == 0 && ::setgid(account.group) == 0 &&
           ::setuid(account.user) == 0;
}

}  // namespace corvane::platform
