/*
 * Keeps a window over each monitor that is to be hidden while the privacy state calls for covers.
 * update is the centre: it compares the wanted monitors with the covers that are up, then
 * destroys, moves or creates windows to match. The timers lead back into it for retries and for
 * the delayed removal, while raising the covers and ending the words are done in timer itself.
 * paint draws from the text fields in the shared state, which update and timer set.
 */
#include "desktop/cover_keeper.hpp"

#include <algorithm>

#include "corvane/base/log.hpp"
#include "desktop/desktop_log.hpp"

namespace corvane::host {
namespace {

constexpr auto kRaisePeriod = std::chrono::milliseconds(250);
constexpr auto kRetryDelay = std::chrono::milliseconds(400);
// Covers stay up a little after the last session that wanted them, so that a client that
// reconnects at once does not uncover the screens in between.
constexpr auto kHideDelay = std::chrono::milliseconds(4000);
constexpr auto kWordsShown = std::chrono::milliseconds(10'000);

// WDA_EXCLUDEFROMCAPTURE: shown on the screen, left out of every capture.
constexpr std::uint32_t kExcludeFromCapture = 0x11;

}  // namespace

platform::CoverPaint cover_words(std::int32_t height, std::uint64_t turn) {
    // The step runs from -2 to 2. On a cover 1080 high, turn 7 gives step 0 and turn 8 gives step
    // 1, an offset of 180; the font is 1080 / 32 = 33 high. The font is 16 below a height of 512
    // and stops growing at 96, reached at 3072.
    const auto step = std::int32_t(turn % 5) - 2;
    const std::int32_t font_height = height < 512 ? 16 : std::min(height / 32, 96);
    return platform::CoverPaint{true, std::string(kCoverWords), (height / 6) * step, font_height};
}

CoverKeeper::CoverKeeper(PrivacyState& state, platform::CoverWindows& windows, platform::WindowId control,
                         MonitorLister list_monitors, std::string virtual_monitor_name)
    : state_(state),
      windows_(windows),
      control_(control),
      list_monitors_(std::move(list_monitors)),
      virtual_monitor_name_(std::move(virtual_monitor_name)) {}

void CoverKeeper::update(bool hide_now) {
    const bool called_for = state_.covers_called_for();
    const std::size_t old_count = covers_.size();
    std::vector<platform::Monitor> targets;
    if (called_for) {
        // Covers wanted again within the delay cancel the removal, and those still up are kept.
        windows_.kill_timer(control_, kHideTimer);
        hide_pending_ = false;
        auto monitors = list_monitors_();
        if (!monitors) {
            log::warn(kPrivacyLog, "privacy: the monitors could not be listed ({}); asking again", monitors.error());
            // The covers already up stay as they are until the list can be read.
            windows_.set_timer(control_, kRetryTimer, kRetryDelay);
            return;
        }
        for (auto& monitor : *monitors)
            if (virtual_monitor_name_.empty() || monitor.name != virtual_monitor_name_)
                targets.push_back(std::move(monitor));
    } else if (!covers_.empty() && !hide_now) {
        // The timer is not set again, so repeated updates do not put the removal off.
        if (hide_pending_) return;
        hide_pending_ = true;
        windows_.set_timer(control_, kHideTimer, kHideDelay);
        return;
    } else {
        // Nothing is up, or the covers must go now. The target list stays empty, so the step below
        // destroys whatever cover is left.
        hide_pending_ = false;
    }

    // The predicate runs once per cover, so destroying the window inside it happens once for each
    // one dropped.
    std::erase_if(covers_, [&](const auto& cover) {
        const bool kept = std::any_of(targets.begin(), targets.end(),
                                      [&](const platform::Monitor& monitor) { return monitor.id == cover.first; });
        if (!kept) windows_.destroy(cover.second);
        return !kept;
    });
    for (const auto& monitor : targets) {
        const auto existing = std::find_if(covers_.begin(), covers_.end(),
                                           [&](const auto& cover) { return cover.first == monitor.id; });
        if (existing != covers_.end()) {
            // Covers are matched by monitor id, so a monitor that moved or changed size keeps its
            // window and the window is placed anew.
            windows_.place_topmost(existing->second, monitor.left, monitor.top, monitor.right - monitor.left,
                                   monitor.bottom - monitor.top);
            continue;
        }
        // A failure leaves this monitor out of covers_ and the loop goes on with the others; the
        // next update that finds covers called for tries it again.
        if (auto made = make_cover(monitor); !made)
            log::warn(kPrivacyLog, "privacy: display {} is not covered: {}", monitor.id, made.error());
    }

    if (covers_.size() != old_count) log::info(kPrivacyLog, "privacy: {} screen(s) covered", covers_.size());
    // Going from no covers to some starts a new turn of the words. A monitor that joins later does
    // not restart them.
    if (old_count == 0 && !covers_.empty()) {
        state_.cover_text_turn += 1;
        state_.cover_text_shown = true;
        windows_.set_timer(control_, kWordsTimer, kWordsShown);
        for (const auto& cover : covers_) windows_.invalidate(cover.second);
    }
    if (covers_.empty())
        windows_.kill_timer(control_, kRaiseTimer);
    else
        windows_.set_timer(control_, kRaiseTimer, kRaisePeriod);
}

// A cover that would show in the capture is never left up: it would black out the client's
// picture instead of the room's screen.
Status CoverKeeper::make_cover(const platform::Monitor& monitor) {
    auto cover = windows_.create_cover(monitor.left, monitor.top, monitor.right - monitor.left,
                                       monitor.bottom - monitor.top);
    if (!cover) return std::unexpected(cover.error());
    // All of this comes before show, so a cover that fails any step is destroyed without having
    // been shown. The affinity is read back because a successful set alone is not taken as proof.
    const auto kept_out = [&]() -> Status {
        if (auto opaque = windows_.make_opaque(*cover); !opaque) return opaque;
        if (auto set = windows_.set_display_affinity(*cover, kExcludeFromCapture); !set) return set;
        const auto affinity = windows_.display_affinity(*cover);
        if (!affinity || *affinity != kExcludeFromCapture)
            return fail("the cover would not stay out of the picture");
        return {};
    }();
    if (!kept_out) {
        windows_.destroy(*cover);
        return kept_out;
    }
    windows_.show(*cover);
    covers_.emplace_back(monitor.id, *cover);
    return {};
}

void CoverKeeper::timer(std::uint32_t id) {
    switch (id) {
        case kRaiseTimer:
            for (const auto& cover : covers_) windows_.raise_topmost(cover.second);
            return;
        case kRetryTimer:
            // Killed before update, which may set this same timer again when listing fails;
            // killing it afterwards would cancel that new retry.
            windows_.kill_timer(control_, kRetryTimer);
            update(false);
            return;
        case kHideTimer:
            windows_.kill_timer(control_, kHideTimer);
            // The flag skips the delay but does not force removal: update looks at the state first
            // and keeps the covers if they are called for again.
            update(true);
            return;
        case kWordsTimer:
            windows_.kill_timer(control_, kWordsTimer);
            state_.cover_text_shown = false;
            for (const auto& cover : covers_) windows_.invalidate(cover.second);
            return;
        default:
            return;
    }
}

// Goes through the retry timer, so the monitors are listed 400 ms after the change and not in the
// middle of it.
void CoverKeeper::display_changed() { windows_.set_timer(control_, kRetryTimer, kRetryDelay); }

platform::CoverPaint CoverKeeper::paint(platform::WindowId, std::int32_t height) {
    if (!state_.cover_text_shown) return platform::CoverPaint{};
    return cover_words(height, state_.cover_text_turn);
}

}  // namespace corvane::host
