#include "linux/memory_graphics_device.hpp"

namespace corvane::platform {

Status MemoryGraphicsDevice::removed_reason() const {
    const std::lock_guard lock(mutex_);
    if (removed_) return fail(*removed_);
    return {};
}

Status MemoryGraphicsDevice::protect_for_threads() {
    const std::lock_guard lock(mutex_);
    protected_ = true;
    return {};
}

void MemoryGraphicsDevice::set_removed(Error reason) {
    const std::lock_guard lock(mutex_);
    removed_ = std::move(reason);
}

bool MemoryGraphicsDevice::protected_for_threads() const {
    const std::lock_guard lock(mutex_);
    return protected_;
}

Result<std::unique_ptr<GraphicsDevice>> create_graphics_device(const GraphicsAdapter& adapter) {
    auto description = adapter.describe();
    if (!description) return fail(std::move(description.error()));
    return std::make_unique<MemoryGraphicsDevice>(description->luid);
}

}  // namespace corvane::platform
