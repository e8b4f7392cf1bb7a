#include "video/device_cache.hpp"

#include <algorithm>

namespace corvane::host {

std::size_t GpuDevices::size() const {
    const std::lock_guard lock(mutex_);
    return devices_.size();
}

Result<std::unique_ptr<platform::GraphicsDevice>> create_d3d11_device(const platform::GraphicsAdapter& adapter) {
    return platform::create_graphics_device(adapter);
}

void drop_removed_devices(std::vector<std::shared_ptr<GpuDevice>>& devices) {
    std::erase_if(devices, [](const std::shared_ptr<GpuDevice>& entry) { return !entry->device->removed_reason(); });
}

Result<std::shared_ptr<GpuDevice>> shared_device(GpuDevices& cache, const platform::Monitor& monitor, bool exclusive) {
    auto found = platform::find_display_output(monitor);
    if (!found) return fail(std::move(found.error()));
    found->output.reset();
    const auto adapter = std::move(found->adapter);
    const auto description = adapter->describe();
    if (!description) return fail(description.error());
    const auto luid = description->luid;

    // Held until the end, so two requests for one adapter never make two devices unless
    // exclusivity asks for it.
    const std::lock_guard lock(cache.mutex_);
    drop_removed_devices(cache.devices_);
    for (const auto& entry : cache.devices_) {
        if (!(entry->adapter_luid == luid)) continue;
        // A count of one: only the cache holds it, so no running capture is using it.
        if (exclusive && entry.use_count() != 1) continue;
        return entry;
    }

    if (const auto again = adapter->describe(); !again) return fail(again.error());
    auto device = create_d3d11_device(*adapter);
    if (!device) return fail(std::move(device.error()).context(fmt::format("no graphics device on {}", monitor.adapter_name)));
    // The capture thread and the encoder thread use the device's context at the same time.
    if (auto shared = (*device)->protect_for_threads(); !shared)
        return fail(std::move(shared.error()).context("the device cannot be shared between threads"));
    auto entry = std::make_shared<GpuDevice>(GpuDevice{monitor.adapter_name, std::move(*device), luid});
    cache.devices_.push_back(entry);
    return entry;
}

}  // namespace corvane::host
