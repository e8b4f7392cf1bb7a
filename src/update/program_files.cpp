#include "program_files.hpp"

#include "corvane/platform/system_error.hpp"
#include "corvane/update/signature_file.hpp"

namespace corvane::update {

namespace fs = std::filesystem;

namespace {

Status remove_if_there(const fs::path& path) {
    std::error_code code;
    fs::remove(path, code);
    if (code) return fail(platform::system_error(code));
    return {};
}

}  // namespace

Result<fs::perms> program_mode(const fs::path& program) {
    std::error_code code;
    const auto status = fs::status(program, code);
    if (code) return fail(platform::system_error(code));
    // Only the read, write and run bits: a set-user bit is no part of what an update keeps.
    return status.permissions() & fs::perms::all;
}

Result<StagedFile> StagedFile::create(fs::path path, fs::perms mode) {
    if (auto removed = remove_if_there(path); !removed) return fail(std::move(removed.error()));
    auto file = platform::create_new_file(path, mode);
    if (!file) return fail(std::move(file.error()));
    return StagedFile(std::move(path), std::move(*file));
}

StagedFile::StagedFile(StagedFile&& other) noexcept : path_(std::move(other.path_)), file_(std::move(other.file_)) {
    other.file_.reset();
    other.path_.clear();
}

StagedFile::~StagedFile() {
    if (path_.empty()) return;
    file_.reset();
    std::error_code ignored;
    fs::remove(path_, ignored);
}

Status StagedFile::put_in_place(const fs::path& target) {
    if (auto synced = file_->sync(); !synced) return synced;
    if (auto closed = file_->close(); !closed) return closed;
    std::error_code code;
    fs::rename(path_, target, code);
    if (code) return fail(platform::system_error(code));
    path_.clear();
    return platform::sync_folder(target.parent_path());
}

Status StagedFile::keep() {
    if (auto synced = file_->sync(); !synced) return synced;
    if (auto closed = file_->close(); !closed) return closed;
    const auto folder = path_.parent_path();
    path_.clear();
    return platform::sync_folder(folder);
}

Status keep_aside(const fs::path& program, const fs::path& aside) {
    if (auto removed = remove_if_there(aside); !removed) return removed;
    std::error_code code;
    fs::create_hard_link(program, aside, code);
    if (!code) return platform::sync_folder(aside.parent_path());
    if (code != std::errc::operation_not_permitted && code != std::errc::not_supported &&
        code != std::errc::cross_device_link && code != std::errc::too_many_links) {
        return fail(platform::system_error(code));
    }
    auto staged = aside;
    staged += ".new";
    return copy_into_place(program, aside, staged);
}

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

}  // namespace corvane::update
