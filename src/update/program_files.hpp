#pragma once

#include <filesystem>
#include <optional>

#include "corvane/base/error.hpp"
#include "corvane/platform/plain_file.hpp"

// Replacing a program file so that its name holds, at every instant and after a crash at any
// step, either the whole old program or the whole new one: the new bytes go to a file of their
// own beside it, flushed to the disk, and one rename puts them under the program's name. The old
// program is kept aside as a second name of the same file before that rename, never by moving
// it away from its own name first.
namespace corvane::update {

// The permission bits of a program file: a program that replaces it takes them, so that what
// could run before runs after.
Result<std::filesystem::perms> program_mode(const std::filesystem::path& program);

// A new file (`path`, whatever had that name goes first) being filled before it takes another
// file's place. Removed when it goes without having been put in place.
class StagedFile {
public:
    static Result<StagedFile> create(std::filesystem::path path, std::filesystem::perms mode);
    StagedFile(StagedFile&& other) noexcept;
    StagedFile& operator=(StagedFile&&) = delete;
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;
    ~StagedFile();

    platform::OpenFile& file() { return *file_; }
    const std::filesystem::path& path() const { return path_; }

    // Flushes the bytes to the disk, then renames the file over `target` and flushes the folder.
    Status put_in_place(const std::filesystem::path& target);
    // Flushes the bytes and the folder to the disk and keeps the file under its own name, whole,
    // for a later rename.
    Status keep();

private:
    StagedFile(std::filesystem::path path, platform::OpenFile file) : path_(std::move(path)), file_(std::move(file)) {}

    std::filesystem::path path_;
    std::optional<platform::OpenFile> file_;
};

// Gives the program a second name, `aside` (whatever had that name goes first): a hard link,
// or a flushed copy where the file system has none. The program keeps its own name throughout.
Status keep_aside(const std::filesystem::path& program, const std::filesystem::path& aside);

// A flushed copy of `from` under the name `to`, which holds the whole old file or the whole copy
// at every instant; `staged` is the name the copy is written under first.
Status copy_into_place(const std::filesystem::path& from, const std::filesystem::path& to,
                       const std::filesystem::path& staged);

// Puts `earlier`, a whole program under a name of its own, back under `program`'s name without
// new space on the disk, so that a full disk (the very fault a roll-back may follow) cannot hold
// it back: a second name of its file, made as `staged`, renamed over the program (no new blocks,
// one atomic step); where no second name can be made, `earlier` itself renamed over it, and its
// own name given back (a second name again, else a copy, whose failure is only logged); a flushed
// copy only as the last resort. `program`'s name holds a whole program at every step. Each way
// that fails is logged; the error is the first way's.
Status put_back_by_name(const std::filesystem::path& earlier, const std::filesystem::path& program,
                        const std::filesystem::path& staged);

// Removes what a step left behind, if it is there; a leftover that stays is tried again at the
// next step that needs its name.
void remove_quietly(const std::filesystem::path& path);

// Whether anything has the name itself, a dangling link included.
bool exists_unfollowed(const std::filesystem::path& path);

}  // namespace corvane::update
