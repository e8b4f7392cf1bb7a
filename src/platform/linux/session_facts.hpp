#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// What Linux keeps of a process's login session, as this program reads it from /proc.
namespace corvane::platform {

// A session id names a file in logind's folder, never a path.
bool is_session_id(std::string_view id);

// Up to `limit` bytes of a file of an open /proc/<pid> folder.
std::optional<std::string> read_proc_file(int folder, const char* name, std::size_t limit);

// The most of /proc/<pid>/cgroup read: a process is in a few groups, each one line.
inline constexpr std::size_t kCgroupBytes = 4096;

// The logind session whose scope the control groups of a process of that user place it in (the
// text of its /proc/<pid>/cgroup, both hierarchies). Only the scope logind makes counts, exactly
// /user.slice/user-<uid>.slice/session-<id>.scope of that user: the user's own service manager may
// make groups of any name below user@<uid>.service, which root hands over to it, and a group named
// like a session there says nothing of where the process signed in. None for any other group.
std::optional<std::string> session_of_cgroups(std::string_view cgroups, std::uint32_t user);

// The login session of a process of `user`, by its open /proc/<pid> folder: its audit session,
// which a sign-in begins and logind takes as the session's id, else the scope its control groups
// place it in (session_of_cgroups). Whoever asks whether a process belongs to a session asks this,
// so that the pipe's callers and a desktop's processes are counted by one rule.
std::optional<std::string> session_of_process(int folder, std::uint32_t user);

}  // namespace corvane::platform
