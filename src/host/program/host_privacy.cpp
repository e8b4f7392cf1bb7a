#include "program/host_privacy.hpp"

#include <mutex>

#include "corvane/base/log.hpp"
#include "corvane/platform/capture_exclusion.hpp"
#include "corvane/platform/files.hpp"
#include "state/settings.hpp"
#include "state/settings_file.hpp"

namespace corvane::host {

namespace {

constexpr std::string_view kTarget = "corvane";

class StandInPrivacy final : public PrivacyControl {
public:
    Settings settings_in_force() override {
        const std::lock_guard lock(mutex_);
        return settings_;
    }
    void apply_privacy_settings(const Settings& settings) override {
        const std::lock_guard lock(mutex_);
        settings_ = settings;
    }
    bool covers_supported() override { return platform::capture_exclusion_supported(); }
    std::optional<std::string> current_privacy_problem() override { return std::nullopt; }

private:
    std::mutex mutex_;
    Settings settings_;
};

std::shared_ptr<StandInPrivacy> stand_in() {
    static const auto privacy = std::make_shared<StandInPrivacy>();
    return privacy;
}

Result<Settings> read_settings(const std::filesystem::path& path) {
    auto text = platform::read_file_if_present(path);
    if (!text) return fail(std::move(text.error()));
    if (!*text) return Settings{};
    return parse_settings(**text);
}

}  // namespace

HostPrivacy stand_in_privacy() {
    return HostPrivacy{
        .load_privacy_settings =
            [](const std::filesystem::path& path) {
                record_settings_file(path);
                auto settings = read_settings(path);
                if (!settings) {
                    log::warn(kTarget, "privacy: {} could not be read ({}); every choice is off", path.string(),
                              settings.error());
                }
                stand_in()->apply_privacy_settings(settings.value_or(Settings{}));
            },
        .control = [] { return std::shared_ptr<PrivacyControl>(stand_in()); },
        .covers_on = [] { return false; },
        .privacy_host_shutdown =
            [](bool dry_run, bool had_session, bool covers_on) {
                const bool lock = had_session && (covers_on || stand_in()->settings_in_force().lock_when_ended);
                if (lock && dry_run) {
                    log::info(kTarget,
                              "privacy: the host is shutting down in a session; this PC would be locked now (not with "
                              "--input dry-run)");
                }
            },
    };
}

}  // namespace corvane::host
