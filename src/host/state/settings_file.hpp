#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>

#include "corvane/base/error.hpp"
#include "state/settings.hpp"

namespace corvane::host {

// Where the process keeps its privacy settings, and the one lock under which new settings are
// stored and put in force, so that the file always matches the settings last put in force.
class SettingsFile {
public:
    using Apply = std::function<void(const Settings&)>;

    // Remembers the file's path; only the first call counts.
    void record(std::filesystem::path path);
    std::optional<std::filesystem::path> recorded() const;

    // Stores `idle_minutes` at most 1440, writes the settings to the recorded file (through the
    // file with its extension replaced by "json.tmp", flushed before the rename), then puts
    // them in force with `apply`. Without a recorded file they are only put in force. When the
    // file cannot be written: "could not keep them in {}: {}", and nothing is put in force.
    Result<Settings> save(Settings settings, const Apply& apply);

private:
    mutable std::mutex mutex_;  // held from before the write until the settings are in force
    std::optional<std::filesystem::path> path_;
};

// The process's settings file.
SettingsFile& settings_file();

// The process's settings file: remembers "settings.json" of the host state folder, at host start.
void record_settings_file(std::filesystem::path path);

// Stores and puts in force new settings through the process's settings file.
Result<Settings> save_settings_file(const Settings& settings, const SettingsFile::Apply& apply);

}  // namespace corvane::host
