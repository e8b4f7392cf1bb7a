#pragma once

#include <cstdint>
#include <filesystem>

#include "corvane/base/error.hpp"

// Who may use the program's folders. Windows sets security descriptors; Linux maps them onto
// owners and modes: the system account is root, the administrators' folders are owned by root
// with mode 0700, and a user's private folders are made with mode 0700.
namespace corvane::platform {

enum class FolderCreation { Created, Existed };

// Makes one folder (not its parents) that only its owner may use; says whether it was made now
// or existed already (as anything: the caller looks at what it is). Other failures are errors.
Result<FolderCreation> create_private_folder(const std::filesystem::path& path);

// Makes the folder and its missing parents; each folder made is for its owner only. Folders
// that exist are left as they are.
Status create_private_folders(const std::filesystem::path& path);

// What a folder is, looked at without following a link.
struct FolderFacts {
    bool real_folder = false;    // a folder, not a link (symbolic link, junction) nor a file
    bool system_owned = false;   // owned by the system account or the administrators (root)
    // Users other than its owner may add, rename and remove entries (Linux: group or others may
    // write it), or only add entries and rename and remove their own (`owners_keep_entries`:
    // the sticky bit).
    bool others_may_write = false;
    bool owners_keep_entries = false;
    // Its owner's number on this system (Linux's user id).
    std::uint32_t owner = 0;
};
Result<FolderFacts> inspect_folder(const std::filesystem::path& path);

// Locks the folder down to the system and the administrators: owner root and mode 0700 on
// Linux ("O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)" on Windows). Refuses a link.
Status lock_down_folder(const std::filesystem::path& path);

// Opens the folder to every user for dropping files in, while it stays the administrators':
// owner root and mode 1777 on Linux (users may list it and add files; the sticky bit lets only
// an entry's owner rename or delete it, as Windows gives each file's creator the rights to it);
// the system and the administrators keep full access. Refuses a link.
Status open_drop_folder(const std::filesystem::path& path);

// Makes the folder and its missing parents for the system's own files that every user may
// look at but only the system may change: owner root and mode 0755 on Linux, also when it
// existed; parents made here get the same mode, parents that exist are left as they are.
// Refuses a link. Fails for a process that is not root.
Status create_system_folder(const std::filesystem::path& path);

}  // namespace corvane::platform
