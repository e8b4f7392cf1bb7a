#pragma once

#include <memory>
#include <string_view>
#include <thread>

#include "video/capture_shared.hpp"

namespace corvane::host {

// A running frame source's thread (a display's capture or the test pattern) with the cells it
// shares. The thread never outlives its handle: dropping the handle, or `stop`, sets the stop flag
// and waits for the thread to end (within one acquire time-out or one pause between set-ups).
class CaptureHandle {
public:
    CaptureHandle(std::shared_ptr<CaptureShared> shared, std::string_view source, std::thread thread,
                  double device_ms = 0, double duplicate_ms = 0);
    ~CaptureHandle();
    CaptureHandle(CaptureHandle&& other) noexcept = default;
    CaptureHandle& operator=(CaptureHandle&& other) noexcept;

    CaptureShared& shared() const { return *shared_; }
    // "display" for a display's capture, "test-pattern" for the pattern.
    std::string_view source() const { return source_; }
    // The first set-up's times (0 for the pattern).
    double device_ms() const { return device_ms_; }
    double duplicate_ms() const { return duplicate_ms_; }

    void stop();

private:
    std::shared_ptr<CaptureShared> shared_;
    std::string_view source_;
    std::thread thread_;
    double device_ms_;
    double duplicate_ms_;
};

}  // namespace corvane::host
