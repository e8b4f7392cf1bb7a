#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "corvane/platform/cover_windows.hpp"
#include "corvane/platform/monitors.hpp"
#include "desktop/privacy_state.hpp"

// The covers' thread, "corvane-privacy": keeps one cover over every monitor while covers are
// called for, follows monitors that come, go or move, takes covers down 4 seconds after they
// stop being called for (at once when asked), keeps them on top and shows the words for their
// first 10 seconds up. It alone touches the windows and the timers.
namespace corvane::host {

using MonitorLister = std::function<Result<std::vector<platform::Monitor>>()>;

// The control window's timers.
enum CoverTimer : std::uint32_t {
    kRaiseTimer = 1,   // keeps the covers above windows that went topmost after them
    kRetryTimer = 2,   // lists the monitors again
    kHideTimer = 3,    // the delayed removal
    kWordsTimer = 4,   // the words go
};

inline constexpr std::string_view kCoverWords = "This PC is in use remotely";

class CoverKeeper final : public platform::CoverEvents {
public:
    // `virtual_monitor_name`: the virtual display driver's monitor, which is never covered
    // (the client looks at it; nobody in the room does); empty when there is none.
    CoverKeeper(PrivacyState& state, platform::CoverWindows& windows, platform::WindowId control,
                MonitorLister list_monitors, std::string virtual_monitor_name);

    void update(bool hide_now) override;
    void timer(std::uint32_t id) override;
    void display_changed() override;
    platform::CoverPaint paint(platform::WindowId cover, std::int32_t height) override;

    // (monitor id, cover) in creation order.
    const std::vector<std::pair<std::uint32_t, platform::WindowId>>& covers() const { return covers_; }
    bool hide_pending() const { return hide_pending_; }

private:
    Status make_cover(const platform::Monitor& monitor);

    PrivacyState& state_;
    platform::CoverWindows& windows_;
    const platform::WindowId control_;
    const MonitorLister list_monitors_;
    const std::string virtual_monitor_name_;
    std::vector<std::pair<std::uint32_t, platform::WindowId>> covers_;
    bool hide_pending_ = false;
};

// Where the words stand and how big they are on a cover `height` pixels high, the `turn`th time
// covers went up: one of five heights, changing each time, so they never burn in one place.
platform::CoverPaint cover_words(std::int32_t height, std::uint64_t turn);

}  // namespace corvane::host
