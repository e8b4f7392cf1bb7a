#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "corvane/base/error.hpp"

namespace corvane::platform {

// The system's folders that the program keeps its files in. Windows names them itself; on
// Linux the Windows variable of each is honoured when set (so a test or a user can place the
// folder anywhere), else the usual Linux place is used:
//
//   folder           variable      Linux place without the variable
//   RoamingAppData   APPDATA       $XDG_CONFIG_HOME, else ~/.config
//   LocalAppData     LOCALAPPDATA  $XDG_DATA_HOME, else ~/.local/share
//   ProgramData      ProgramData   <system root>/var/lib
//   ProgramFiles     ProgramFiles  <system root>/opt
enum class KnownFolder { RoamingAppData, LocalAppData, ProgramData, ProgramFiles };

// The folder's path; it is not created. Fails when nothing says where it is (no variable,
// no home folder) or when the system root is unusable.
Result<std::filesystem::path> known_folder(KnownFolder folder);

// What sets the folder, for a message that tells a person how to move it: on Linux the
// variables above in the order they count ("APPDATA, XDG_CONFIG_HOME or HOME").
std::string_view known_folder_variables(KnownFolder folder);

// Where per-machine files live: "/" unless CORVANE_SYSTEM_ROOT names another folder (an
// absolute path), which moves every per-machine path of the program (tests never touch the
// real system this way). Windows has no such root.
Result<std::filesystem::path> system_root();

// A new folder of this user's own for one task's temporary files (on Windows in the user's
// %TEMP%): "<prefix>" and six random characters, made where nothing of that name may exist (so
// nobody can guess or make it first) and for this user alone (mode 0700 on Linux). On Linux it
// goes in the user's runtime folder ($XDG_RUNTIME_DIR) when there is one, else in "corvane" of
// the user's cache folder ($XDG_CACHE_HOME, else ~/.cache; made when missing). The folder it
// goes in must be a real folder of this user that no other user may write to: another user's
// folder, a link, or one open to others' writes is refused. The caller removes it at the end.
Result<std::filesystem::path> create_private_temporary_folder(std::string_view prefix);

// The Programs folder of the Start menu, for all users or for the current user: on Windows,
// ProgramData or APPDATA with "Microsoft\Windows\Start Menu\Programs" appended, or none when
// the variable is not set. On Linux the same when the variable is set, else the desktop's
// applications folder (<system root>/usr/share/applications for all users,
// $XDG_DATA_HOME/applications or ~/.local/share/applications for the user), or none.
std::optional<std::filesystem::path> start_menu_programs(bool all_users);

}  // namespace corvane::platform
