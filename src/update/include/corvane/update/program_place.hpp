#pragma once

#include <filesystem>
#include <optional>
#include <string>

// Where a program file stands, as the self-update sees it, and the removal of the programs an
// update moved aside.
namespace corvane::update {

// The program's own file name: "corvane.exe" on Windows, "corvane" on Linux.
std::string program_file_name();

enum class ProgramPlace {
    Installed,  // the program's name, in the service's install folder
    Elsewhere,  // the program's name, in another folder (or no install folder is known)
    OtherName,  // any other file name: never replaced
};

// The place of a program file, the letter case of its name and of the folders ignored. The
// install folder is the service's program folder, or none when it is not known.
ProgramPlace installed_program_state(const std::filesystem::path& program,
                                     const std::optional<std::filesystem::path>& install_folder);

// For a program that stands Elsewhere only, deletes the files beside it that an update moved
// aside: names beginning "corvane.old." in that letter case (and "corvane.old" itself where
// program files have no extension). The installed program keeps its own for roll-back. Every
// failure is ignored: a copy still running stays until a later start.
void remove_old_programs(const std::filesystem::path& program, const std::optional<std::filesystem::path>& install_folder);

}  // namespace corvane::update
