#include "corvane/platform/accounts.hpp"
#include "linux/owned_descriptor.hpp"
#include "linux/session_facts.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace corvane::platform {

namespace {

// The administrators' group on Debian and its derivatives.
constexpr const char* kAdministratorsGroup = "sudo";

std::optional<gid_t> administrators_group() {
    std::array<char, 4096> buffer{};
    group entry{};
    group* found = nullptr;
    if (::getgrnam_r(kAdministratorsGroup, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
        return std::nullopt;
    }
    return found->gr_gid;
}

bool in_administrators_group(const std::vector<std::uint32_t>& groups) {
    const auto administrators = administrators_group();
    return administrators && std::ranges::find(groups, *administrators) != groups.end();
}

// The groups the system gives a user at sign-in: the primary one and every group naming them.
std::vector<std::uint32_t> user_groups(std::uint32_t user) {
    std::array<char, 4096> buffer{};
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(user, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return {};
    std::vector<gid_t> groups(64);
    int count = static_cast<int>(groups.size());
    while (::getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) == -1) {
        groups.resize(static_cast<std::size_t>(count) + 64);
        count = static_cast<int>(groups.size());
    }
    groups.resize(static_cast<std::size_t>(count));
    return {groups.begin(), groups.end()};
}

}  // namespace

bool is_system_account() { return ::geteuid() == 0; }

std::string_view system_account_name() { return "root"; }

ProcessCredentials own_credentials() {
    ProcessCredentials credentials{.user = ::geteuid(), .groups = {::getegid()}, .process = static_cast<ProcessId>(::getpid())};
    const int count = ::getgroups(0, nullptr);
    if (count > 0) {
        std::vector<gid_t> others(static_cast<std::size_t>(count));
        const int got = ::getgroups(count, others.data());
        if (got > 0) credentials.groups.insert(credentials.groups.end(), others.begin(), others.begin() + got);
    }
    return credentials;
}

bool is_administrator(const ProcessCredentials& credentials) {
    return credentials.user == 0 || in_administrators_group(credentials.groups);
}

bool user_is_administrator(std::uint32_t user) { return user == 0 || in_administrators_group(user_groups(user)); }

std::optional<std::string> login_session(ProcessId process, std::uint32_t user) {
    // Every read goes through one open /proc/<pid> folder, which stays bound to that process: a
    // process id used again by a newer process cannot answer for the one that connected.
    const OwnedDescriptor folder(::open(fmt::format("/proc/{}", process).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() == -1) return std::nullopt;
    struct stat facts {};
    if (::fstat(folder.get(), &facts) == -1 || facts.st_uid != user) return std::nullopt;
    return session_of_process(folder.get(), user);
}

}  // namespace corvane::platform
