/*
 * Keeps one pointer state and a map of shape pictures behind a mutex, so a test can change them
 * while other threads read. The sources it hands out hold no state of their own: each forwards its
 * reads to the fake, and a change shows at the next read through any of them.
 */
#include "support/fake_cursor_source.hpp"

namespace corvane::test {
namespace {

class Source final : public platform::CursorSource {
public:
    explicit Source(FakeCursorSource& fake) : fake_(fake) {}
    Result<platform::CursorInfo> cursor_info() override { return fake_.cursor_info(); }
    std::optional<platform::CursorIcon> cursor_icon(platform::CursorHandle handle) override {
        return fake_.cursor_icon(handle);
    }

private:
    // A plain reference, so the fake must outlive the sources made from it.
    FakeCursorSource& fake_;
};

}  // namespace

std::unique_ptr<platform::CursorSource> FakeCursorSource::source() { return std::make_unique<Source>(*this); }

void FakeCursorSource::set(platform::CursorInfo info) {
    const std::lock_guard lock(mutex_);
    info_ = info;
}

// Visibility and shape handle stay as they were; `set` replaces all of them together.
void FakeCursorSource::move(std::int32_t x, std::int32_t y) {
    const std::lock_guard lock(mutex_);
    info_.x = x;
    info_.y = y;
}

void FakeCursorSource::set_showing(bool showing) {
    const std::lock_guard lock(mutex_);
    info_.showing = showing;
}

void FakeCursorSource::set_handle(std::uint64_t handle) {
    const std::lock_guard lock(mutex_);
    info_.handle = platform::CursorHandle{handle};
}

void FakeCursorSource::set_failing(bool failing) {
    const std::lock_guard lock(mutex_);
    failing_ = failing;
}

void FakeCursorSource::set_icon(std::uint64_t handle, platform::CursorIcon icon) {
    const std::lock_guard lock(mutex_);
    icons_[handle] = std::move(icon);
}

// The pointer may still carry this handle: its position goes on being readable while its picture
// is not.
void FakeCursorSource::forget_icon(std::uint64_t handle) {
    const std::lock_guard lock(mutex_);
    icons_.erase(handle);
}

int FakeCursorSource::icon_reads() const {
    const std::lock_guard lock(mutex_);
    return icon_reads_;
}

Result<platform::CursorInfo> FakeCursorSource::cursor_info() {
    const std::lock_guard lock(mutex_);
    // Only this read fails; `cursor_icon` goes on answering from the map.
    if (failing_) return fail("the cursor could not be read");
    return info_;
}

std::optional<platform::CursorIcon> FakeCursorSource::cursor_icon(platform::CursorHandle handle) {
    const std::lock_guard lock(mutex_);
    // Counted before the lookup, so a request for an unknown handle counts too.
    icon_reads_ += 1;
    const auto found = icons_.find(handle.value);
    if (found == icons_.end()) return std::nullopt;
    return found->second;
}

}  // namespace corvane::test
