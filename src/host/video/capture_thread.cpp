/*
 * Keeps one display captured on a thread of its own. The starter makes the shared cells, moves its
 * settings and a promise into the thread, and blocks until the first set-up is reported as working
 * or failed. The thread then alternates between setting up a duplication and running the capture
 * loop on it, with a pause after each, until the stop flag is set. Once the promise is used, a
 * failed set-up no longer ends the thread: it is retried without limit.
 */
#include "video/capture_thread.hpp"

#include <future>
#include <optional>

#include "corvane/base/log.hpp"
#include "corvane/base/thread_name.hpp"
#include "video/capture_loop.hpp"
#include "video/duplication.hpp"
#include "video/video_log.hpp"

namespace corvane::host {
namespace {

using namespace std::chrono_literals;

// Attempts 0 to 19 pause for 100 + 200 + 300 + 400 + 16 x 500 = 9000 ms in all. Attempt 20 ends a
// start that is still unreported; after a reported start it gets the long pause.
constexpr std::uint32_t kQuickAttempts = 20;
constexpr auto kLongPause = 1s;
// A loop run this long counts as a success: the pauses start short again.
constexpr auto kGoodRun = 1s;

struct Ready {
    double device_ms = 0;
    double duplicate_ms = 0;
};

using Report = std::promise<Result<Ready>>;

// (min(attempt, 4) + 1) x 100 ms.
std::chrono::milliseconds quick_pause(std::uint32_t attempt) { return 100ms * (std::min<std::uint32_t>(attempt, 4) + 1); }

// Moved whole into the thread. If it is destroyed with the report unsent, the broken promise wakes
// the starter with an exception.
struct ThreadStart {
    CaptureSettings settings;
    std::optional<Report> report;  // outstanding until sent
    std::shared_ptr<CaptureShared> shared;
    bool has_session = true;  // false for the capture-test tool
};

// Whether the stream that asked for this capture has no use for it any more.
bool superseded(const ThreadStart& start) {
    // A session pointer that was never set looks the same as an expired one, so a start without a
    // session must be answered before the lock.
    if (!start.has_session) return false;
    const auto stream_switch = start.settings.session.lock();
    return !stream_switch || stream_switch->switch_superseded(start.settings.ticket);
}

void capture_thread_body(ThreadStart start) {
    auto& settings = start.settings;
    auto& shared = *start.shared;
    auto& clock = settings.system.capture_clock();
    auto& displays = settings.system.display_system();
    std::uint32_t attempt = 0;
    for (;;) {
        if (shared.stop.is_set()) return;
        if (settings.system.follow_input_desktop) settings.system.follow_input_desktop();
        auto duplication = setup_duplication(displays, settings.display, settings.output_width, settings.output_height,
                                             settings.frame_rate, settings.encoder_device, settings.capture_device,
                                             settings.hdr, clock);
        if (!duplication) {
            const bool outstanding = start.report.has_value();
            const bool not_wanted = outstanding && superseded(start);
            std::optional<std::chrono::milliseconds> pause;
            if (attempt < kQuickAttempts && (!outstanding || settings.keep_trying)) pause = quick_pause(attempt);
            if (not_wanted) pause.reset();
            // While the starter still waits, no pause means giving up. Once the report is sent, no
            // pause stands for the long one below.
            if (outstanding && !pause) {
                auto error = std::move(duplication.error());
                if (not_wanted) error = error.context("given up: not wanted any more");
                start.report->set_value(std::unexpected(std::move(error)));
                return;
            }
            // With `keep_trying` the report stays outstanding through these retries: the starter
            // still waits, and hears of the outcome either way.
            if (attempt % 10 == 0)
                log::warn(kCaptureLog, "capture: display {} is not available (attempt {}): {}", settings.display.id,
                          attempt + 1, duplication.error());
            clock.sleep_until(clock.now() + pause.value_or(kLongPause), shared.stop);
            attempt += 1;
            continue;
        }

        duplication->attached = &shared;
        {
            // The time belongs to the previous duplication: readers see none until this one has an
            // update. `visible` keeps its last value.
            const std::lock_guard lock(shared.pointer_mutex);
            shared.pointer.updated_at.reset();
        }
        if (start.report) {
            start.report->set_value(Ready{duplication->device_ms, duplication->duplicate_ms});
            // A promise can be set only once; emptying it sends later rounds to the log line and
            // makes their failures retry.
            start.report.reset();
        } else {
            log::info(kCaptureLog, "capture: display {} is back", settings.display.id);
        }
        const auto began = clock.now();
        capture_loop(*duplication, shared, settings.frame_sink, clock);
        if (shared.stop.is_set()) return;
        // A set-up that works does not clear the count, only a long enough run does. A loop that
        // ends after 300 ms at attempt 2 gives attempt 3 and a pause of 400 ms; after a full
        // second it gives attempt 0 and 100 ms.
        attempt = clock.now() - began >= kGoodRun ? 0 : attempt + 1;
        clock.sleep_until(clock.now() + (attempt < kQuickAttempts ? quick_pause(attempt) : kLongPause), shared.stop);
    }
}

Result<CaptureHandle> spawn(CaptureSettings settings, bool has_session) {
    // The region and the encoder's cells are read here, before the settings are moved into the
    // thread's start.
    auto shared = std::make_shared<CaptureShared>(settings.region);
    shared->encoder_waiting = settings.encoder_waiting;
    shared->encoder_counters = settings.encoder_counters;
    Report report;
    auto outcome = report.get_future();
    // The move leaves the local promise without a state, so only the thread's own can answer or
    // break the future.
    ThreadStart start{std::move(settings), std::move(report), shared, has_session};
    std::thread thread;
    try {
        thread = start_thread("corvane-capture", [start = std::move(start)]() mutable {
            capture_thread_body(std::move(start));
        });
    } catch (const std::system_error& error) {
        return fail("the capture thread did not start: {}", error.what());
    }
    std::optional<Result<Ready>> reported;
    try {
        // Waits without a time limit, through all the retries of `keep_trying`.
        reported = outcome.get();
    } catch (const std::future_error&) {
        // The thread let go of its report without a word.
    }
    if (!reported || !*reported) {
        // Reporting a failure is the thread's last act: joining costs nothing, and no thread
        // lives on that nobody can stop.
        thread.join();
        if (!reported) return fail("the capture thread ended early");
        return fail(std::move(reported->error()));
    }
    return CaptureHandle(std::move(shared), "display", std::move(thread), (*reported)->device_ms,
                         (*reported)->duplicate_ms);
}

}  // namespace

Result<CaptureHandle> spawn_capture_thread(CaptureSettings settings) { return spawn(std::move(settings), true); }

Result<CaptureHandle> spawn_test_capture_thread(CaptureSettings settings) {
    return spawn(std::move(settings), false);
}

}  // namespace corvane::host
