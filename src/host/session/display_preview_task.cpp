#include "session/display_preview_task.hpp"

#include <optional>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "session/control_loop.hpp"
#include "session/host_session.hpp"
#include "session/session_tasks.hpp"
#include "session/session_windows.hpp"

namespace corvane::host {

namespace {

// A round that fails starts the next one from nothing, so that every picture is sent again.
asio::awaitable<DisplayPreviewState> preview_round(std::shared_ptr<HostSession> session,
                                                   const DisplayPreviewPacing& pacing, DisplayPreviewState memory) {
    DisplayPreviewState next;
    std::move_only_function<void()> job = [&session, &pacing, &memory, &next] {
        try {
            SessionWindows windows(session);
            next = pacing.round(windows, std::move(memory));
        } catch (...) {
            next = DisplayPreviewState{};
        }
    };
    co_await in_blocking_section(*session, std::move(job));
    co_return next;
}

}  // namespace

asio::awaitable<void> run_display_previews(std::shared_ptr<HostSession> session, DisplayPreviewPacing pacing) {
    using namespace asio::experimental::awaitable_operators;
    DisplayPreviewState memory;
    std::uint64_t seen_changes = 0;
    for (;;) {
        // Taken before the settings are read: a `displayPreviews` that comes during the round
        // then ends the wait after it at once.
        const std::uint64_t wakes = session->preview_wakeup.wakes();
        bool offered = false;
        std::optional<PreviewSettings> settings;
        std::uint64_t changes = 0;
        {
            const std::lock_guard lock(session->mutex);
            if (session->state.ended) break;
            offered = session->state.displays_offered;
            settings = session->state.preview_settings;
            changes = session->state.preview_changes;
        }
        // A host told to stream the test pattern gives out no picture of its displays: for it the
        // previews stay off, and its rounds keep only the display list current.
        if (session->options->source == CaptureSource::TestPattern) settings.reset();
        if (changes != seen_changes) {
            seen_changes = changes;
            memory.pictures.clear();
        }
        if (offered) {
            memory.settings = settings;
            memory = co_await preview_round(session, pacing, std::move(memory));
        }
        const Clock::duration interval = settings ? Clock::duration(settings->interval) : pacing.off_interval;
        auto interval_over = pacing.clock.sleep_until(pacing.clock.now() + interval);
        auto woken = session->preview_wakeup.wait_since(wakes);
        co_await (std::move(interval_over) || std::move(woken));
    }
    session.reset();
}

asio::awaitable<void> display_preview_task(std::shared_ptr<HostSession> session) {
    return run_display_previews(std::move(session), DisplayPreviewPacing{});
}

}  // namespace corvane::host
