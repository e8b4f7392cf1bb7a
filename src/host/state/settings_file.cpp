/*
 * Keeps the recorded path and the saving of settings behind one mutex; the free functions pass on
 * to a single process-wide object.
 */
#include "state/settings_file.hpp"

#include <algorithm>

#include "corvane/platform/files.hpp"
#include "state/error_values.hpp"

namespace corvane::host {

void SettingsFile::record(std::filesystem::path path) {
    const std::lock_guard lock(mutex_);
    if (!path_) path_ = std::move(path);
}

std::optional<std::filesystem::path> SettingsFile::recorded() const {
    const std::lock_guard lock(mutex_);
    return path_;
}

Result<Settings> SettingsFile::save(Settings settings, const Apply& apply) {
    // Clamped before anything uses it, so the file, `apply` and the returned value agree.
    settings.idle_minutes = std::min(settings.idle_minutes, kMaxIdleMinutes);
    const std::lock_guard lock(mutex_);
    if (path_) {
        auto temporary = *path_;
        // "settings.json" becomes "settings.json.tmp", in the same folder.
        temporary.replace_extension("json.tmp");
        if (auto kept = platform::replace_file(*path_, temporary, settings_file_text(settings)); !kept) {
            return fail(settings_keep_error(*path_, kept.error()));
        }
    }
    // Runs with `mutex_` held: an `apply` that called back into this object would deadlock.
    apply(settings);
    return settings;
}

SettingsFile& settings_file() {
    static SettingsFile file;
    return file;
}

void record_settings_file(std::filesystem::path path) { settings_file().record(std::move(path)); }

Result<Settings> save_settings_file(const Settings& settings, const SettingsFile::Apply& apply) {
    return settings_file().save(settings, apply);
}

}  // namespace corvane::host
