/*
 * Owns a capture thread and ends it by setting the shared stop flag and joining.
 */
#include "video/capture_handle.hpp"

namespace corvane::host {

CaptureHandle::CaptureHandle(std::shared_ptr<CaptureShared> shared, std::string_view source, std::thread thread,
                             double device_ms, double duplicate_ms)
    : shared_(std::move(shared)),
      source_(source),
      thread_(std::move(thread)),
      device_ms_(device_ms),
      duplicate_ms_(duplicate_ms) {}

CaptureHandle::~CaptureHandle() { stop(); }

CaptureHandle& CaptureHandle::operator=(CaptureHandle&& other) noexcept {
    if (this == &other) return *this;
    // Assigning over a joinable `std::thread` would terminate the process, so the old thread ends
    // first.
    stop();
    shared_ = std::move(other.shared_);
    source_ = other.source_;
    thread_ = std::move(other.thread_);
    device_ms_ = other.device_ms_;
    duplicate_ms_ = other.duplicate_ms_;
    return *this;
}

void CaptureHandle::stop() {
    // Both tests fail for a moved-from handle, making its destructor harmless; repeated calls are
    // fine too.
    if (shared_) shared_->stop.set();
    if (thread_.joinable()) thread_.join();
}

}  // namespace corvane::host
