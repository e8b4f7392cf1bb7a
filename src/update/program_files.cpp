/*
 * Puts whole program files under new names by two means: a hard link renamed over the target,
 * which needs no room for the program's bytes, and a staged copy that is flushed and then renamed.
 * Putting the earlier program back tries the link first and the copy last. A staged name must be
 * on the same file system as its target, because a rename does not cross from one to another.
 * Leftovers under staged and aside names are removed before those names are used, so a run that
 * was cut short does not block the next.
 */
#include "program_files.hpp"

#include "corvane/base/log.hpp"
#include "corvane/platform/system_error.hpp"
#include "corvane/update/signature_file.hpp"
#include "corvane/update/update_folder.hpp"

namespace corvane::update {

namespace fs = std::filesystem;

namespace {

// A name that is already free is a success: the removal sets an error only when something is there
// and will not go.
Status remove_if_there(const fs::path& path) {
    std::error_code code;
    fs::remove(path, code);
    if (code) return fail(platform::system_error(code));
    return {};
}

// Only a failed rename is an error here, whereas `StagedFile::put_in_place` also returns a failed
// flush.
Status rename_over(const fs::path& from, const fs::path& to) {
    std::error_code code;
    fs::rename(from, to, code);
    if (code) return fail(platform::system_error(code));
    // Done, whatever the flush says: the name holds the program now. A flush that failed leaves
    // only a crash's view of the folder in doubt.
    if (auto synced = platform::sync_folder(to.parent_path()); !synced) {
        log::warn(kUpdateLog, "update: {} is in place, but its folder was not flushed: {}", to.string(), synced.error());
    }
    return {};
}

// A second name of `earlier` (as `staged`) renamed over `program`.
Status link_into_place(const fs::path& earlier, const fs::path& program, const fs::path& staged) {
    // A hard link cannot be made under a name in use, so a leftover goes first.
    if (auto removed = remove_if_there(staged); !removed) return removed;
    std::error_code code;
    fs::create_hard_link(earlier, staged, code);
    if (code) return fail(platform::system_error(code));
    auto renamed = rename_over(staged, program);
    // The result of the tidying is dropped so that the caller gets the rename's error.
    if (!renamed) (void)remove_if_there(staged);
    return renamed;
}

}  // namespace

// Follows a symbolic link, so the bits are those of the file it leads to. A mode of 04755 gives
// 0755.
Result<fs::perms> program_mode(const fs::path& program) {
    std::error_code code;
    const auto status = fs::status(program, code);
    if (code) return fail(platform::system_error(code));
    // Only the read, write and run bits: a set-user bit is no part of what an update keeps.
    return status.permissions() & fs::perms::all;
}

// From a successful return on, the object owns the name: unless `put_in_place` or `keep` gives it
// up, the destructor removes the file.
Result<StagedFile> StagedFile::create(fs::path path, fs::perms mode) {
    if (auto removed = remove_if_there(path); !removed) return fail(std::move(removed.error()));
    auto file = platform::create_new_file(path, mode);
    if (!file) return fail(std::move(file.error()));
    return StagedFile(std::move(path), std::move(*file));
}

StagedFile::StagedFile(StagedFile&& other) noexcept : path_(std::move(other.path_)), file_(std::move(other.file_)) {
    // A moved-from optional still holds a value, and a moved-from path may hold anything. Both are
    // emptied here, since a path left behind would let the old object's destructor delete the file
    // the new one is filling.
    other.file_.reset();
    other.path_.clear();
}

StagedFile::~StagedFile() {
    // An empty path means that the file was put in place, kept or moved to another object.
    if (path_.empty()) return;
    // The open file is let go before the removal, because Windows can refuse to delete a file that
    // is open.
    file_.reset();
    std::error_code ignored;
    fs::remove(path_, ignored);
}

Status StagedFile::put_in_place(const fs::path& target) {
    // The bytes must be on the disk before the rename; otherwise a crash could leave the target's
    // name on a file with part of its content missing.
    if (auto synced = file_->sync(); !synced) return synced;
    if (auto closed = file_->close(); !closed) return closed;
    std::error_code code;
    fs::rename(path_, target, code);
    if (code) return fail(platform::system_error(code));
    // Cleared only after the rename, so a failed rename still has the staged file removed. If the
    // flush below fails, the error comes back although the target already holds the new program.
    path_.clear();
    return platform::sync_folder(target.parent_path());
}

Status StagedFile::keep() {
    if (auto synced = file_->sync(); !synced) return synced;
    if (auto closed = file_->close(); !closed) return closed;
    // Taken before the path is cleared, which is what stops the destructor from removing the file.
    const auto folder = path_.parent_path();
    path_.clear();
    return platform::sync_folder(folder);
}

Status keep_aside(const fs::path& program, const fs::path& aside) {
    if (auto removed = remove_if_there(aside); !removed) return removed;
    std::error_code code;
    fs::create_hard_link(program, aside, code);
    if (!code) return platform::sync_folder(aside.parent_path());
    // These four errors say that no second name can be made here, so a copy is tried instead. Any
    // other error is returned as it is.
    if (code != std::errc::operation_not_permitted && code != std::errc::not_supported &&
        code != std::errc::cross_device_link && code != std::errc::too_many_links) {
        return fail(platform::system_error(code));
    }
    auto staged = aside;
    staged += ".new";
    return copy_into_place(program, aside, staged);
}

// The mode and the source are read before anything is created, so a missing source leaves `staged`
// untouched. An early return after that removes the partial copy through the destructor. The
// digest is not used.
Status copy_into_place(const fs::path& from, const fs::path& to, const fs::path& staged) {
    auto mode = program_mode(from);
    if (!mode) return fail(std::move(mode.error()));
    auto source = platform::open_file(from);
    if (!source) return fail(std::move(source.error()));
    auto copy = StagedFile::create(staged, *mode);
    if (!copy) return fail(std::move(copy.error()));
    if (auto copied = copy_local_and_hash(*source, copy->file()); !copied) return fail(copied.error().to_error());
    return copy->put_in_place(to);
}

Status put_back_by_name(const fs::path& earlier, const fs::path& program, const fs::path& staged) {
    auto linked = link_into_place(earlier, program, staged);
    if (linked) return {};
    log::warn(kUpdateLog, "update: {} could not take the name {} through a second name: {}", earlier.string(),
              program.string(), linked.error());

    // If this rename fails, `earlier` still has its own name, and the copy below can read from it.
    auto itself = rename_over(earlier, program);
    if (itself) {
        // Its own name is the one `finish-update` runs from, and is started again by.
        if (auto named = keep_aside(program, earlier); !named) {
            log::warn(kUpdateLog, "update: {} is back, but not under the name {}: {}", program.string(), earlier.string(),
                      named.error());
        }
        return {};
    }
    log::warn(kUpdateLog, "update: {} could not be renamed to {}: {}", earlier.string(), program.string(), itself.error());

    auto copied = copy_into_place(earlier, program, staged);
    if (copied) return {};
    log::warn(kUpdateLog, "update: {} could not be copied to {}: {}", earlier.string(), program.string(), copied.error());
    return linked;
}

void remove_quietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove(path, ignored);
}

// An error while looking counts as nothing there, so false does not prove that the name is free.
bool exists_unfollowed(const fs::path& path) {
    std::error_code code;
    const auto status = fs::symlink_status(path, code);
    return !code && fs::exists(status);
}

}  // namespace corvane::update
