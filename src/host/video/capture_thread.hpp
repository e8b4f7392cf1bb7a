#pragma once

#include "corvane/base/error.hpp"
#include "video/capture_handle.hpp"
#include "video/capture_settings.hpp"

// A display's capture thread, "corvane-capture": set-up and capture loop again and again until
// stopped. A lost duplication costs a pause of 100 ms, growing by 100 ms with every loss in quick
// succession up to 500 ms, and 1 s after twenty; a run of a second or more starts the count again.
namespace corvane::host {

// Starts the thread and waits until its first set-up worked (the handle) or failed (its error).
//
// With `keep_trying`, a failing first set-up is retried with the pauses above while the stream is
// still wanted, and the starter keeps waiting: it gets the handle once a set-up works, or the last
// error after twenty retries (nine seconds), or "given up: not wanted any more" as soon as a
// newer rebuild was asked or the session ended. A thread whose start was reported as failed has
// ended before the starter hears of it, so it can never feed the stream or outlive the session.
Result<CaptureHandle> spawn_capture_thread(CaptureSettings settings);

// The capture-test tool's twin: no session and no ticket, so a failed first set-up is never taken
// as superseded.
Result<CaptureHandle> spawn_test_capture_thread(CaptureSettings settings);

}  // namespace corvane::host
