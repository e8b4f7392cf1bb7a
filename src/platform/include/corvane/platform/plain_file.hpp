#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "corvane/base/error.hpp"

// Files opened in a folder where other users may put anything (the self-update's drop folder):
// never through a link, only regular files, read and written piece by piece.
namespace corvane::platform {

// Why a plain file could not be opened: `not_plain` for a link, a folder or anything else that
// is not a regular file (its error is "not a plain file"), else the system's error.
struct PlainFileFailure {
    bool not_plain = false;
    Error error;
};

// What an entry of a folder is, looked at without following a link: whether it is a regular file,
// its owner's number on this system (Linux's user id) and its size in bytes.
struct EntryFacts {
    bool regular = false;
    std::uint32_t owner = 0;
    std::uint64_t size = 0;
};

// An open file; closed when it goes.
class OpenFile {
public:
    OpenFile(OpenFile&& other) noexcept;
    OpenFile& operator=(OpenFile&& other) noexcept;
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    ~OpenFile();

    // Up to the buffer's size; 0 at the end of the file. A read the system interrupted is
    // repeated.
    Result<std::size_t> read_some(std::span<std::uint8_t> buffer);
    // The whole buffer; an interrupted write is repeated, and a write that takes nothing fails
    // with "failed to write whole buffer".
    Status write_all(std::span<const std::uint8_t> bytes);
    // Back to the first byte, to read the same file again (what was hashed is what is copied).
    Status rewind();
    // Flushes what was written to the disk, so that a rename after it never shows a file whose
    // bytes a crash lost.
    Status sync();
    // Closes now, reporting a failure a delayed write may only show here.
    Status close();
    // What the open file is: whoever renames another entry to its name afterwards changes nothing
    // of what this says.
    Result<EntryFacts> facts() const;

private:
    friend std::expected<OpenFile, PlainFileFailure> open_plain_file(const std::filesystem::path& path);
    friend Result<OpenFile> open_file(const std::filesystem::path& path);
    friend Result<OpenFile> create_file_for_writing(const std::filesystem::path& path, bool executable);
    friend Result<OpenFile> create_new_file(const std::filesystem::path& path, std::filesystem::perms mode);
    explicit OpenFile(int descriptor) : descriptor_(descriptor) {}

    int descriptor_ = -1;
};

// Opens the file for reading without following a link in its last component (Linux O_NOFOLLOW,
// Windows FILE_FLAG_OPEN_REPARSE_POINT) and only when it is a regular file. A FIFO or device
// put there never blocks the open.
std::expected<OpenFile, PlainFileFailure> open_plain_file(const std::filesystem::path& path);

// The whole of a small file read as a plain file (as `open_plain_file` opens it), or none when
// nothing has the name. A file of more than `most` bytes is an error ("it is larger than {} bytes"),
// found after at most `most` + 1 bytes read, whatever its size.
Result<std::optional<std::string>> read_plain_file(const std::filesystem::path& path, std::size_t most);

// Opens a file of the caller's own choosing for reading, links followed.
Result<OpenFile> open_file(const std::filesystem::path& path);

// Creates the file, or empties the one there, for writing, without following a link in its last
// component; written by its owner only; a program (`executable`) may be read and run by everyone, as an
// installed program is, other files are its owner's alone.
Result<OpenFile> create_file_for_writing(const std::filesystem::path& path, bool executable);

// Creates a file that must not exist yet (nothing of that name, not even a link), for writing,
// with exactly that mode (set on the open file, whatever the umask): a name someone else put
// there first is refused, never opened.
Result<OpenFile> create_new_file(const std::filesystem::path& path, std::filesystem::perms mode);

// Flushes the folder's entries to the disk, so that a rename in it survives a crash.
Status sync_folder(const std::filesystem::path& folder);

// Who owns what has that name, looked at without following a link: the owner's number on this
// system (Linux's user id) and the name people know the owner by (the number, when no user of
// the system has it).
struct EntryOwner {
    std::uint32_t user = 0;
    std::string name{};
};
Result<EntryOwner> entry_owner(const std::filesystem::path& path);

// What has that name is, without following a link and without looking the owner's name up.
Result<EntryFacts> entry_facts(const std::filesystem::path& path);

// Removes what has that name without ever following a link: a file, a link, or a folder with
// everything in it, each level opened below the one before, so that a link put in a folder's
// place while it is emptied is removed as a link. A folder deeper than 64 levels, or one of more
// than 100000 entries, is left (partly) in place with an error: someone else may be filling it.
Status remove_unfollowed(const std::filesystem::path& path);

}  // namespace corvane::platform
