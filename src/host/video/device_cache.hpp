#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "corvane/base/error.hpp"
#include "corvane/platform/graphics_device.hpp"
#include "corvane/platform/monitors.hpp"

// A stream is rebuilt often (size, frame rate, quality, display), and every build needs a device
// on the adapter of the streamed display. Each session keeps its devices in two caches keyed by
// the adapter's LUID and hands the same device to every later stream on that adapter: the
// encoder's cache shares its devices, the capture's cache hands out only devices nobody else
// holds. A device whose adapter reports it removed is dropped and replaced at the next request.
namespace corvane::host {

// One device, shared by reference count: the cache holds one reference, every stream part that
// uses the device another.
struct GpuDevice {
    std::string adapter_name;  // the display's adapter as its Monitor names it, for messages
    std::unique_ptr<platform::GraphicsDevice> device;  // with its immediate context, protected for threads
    platform::AdapterLuid adapter_luid;
};

// One cache: its devices in the order they were made. Entries are never dropped for being idle,
// so a stream put aside and a stream built anew on one adapter can share a device.
class GpuDevices {
public:
    GpuDevices() = default;
    GpuDevices(const GpuDevices&) = delete;
    GpuDevices& operator=(const GpuDevices&) = delete;

    std::size_t size() const;

private:
    friend Result<std::shared_ptr<GpuDevice>> shared_device(GpuDevices& cache, const platform::Monitor& monitor,
                                                            bool exclusive);

    mutable std::mutex mutex_;  // held through a whole request, device creation included
    std::vector<std::shared_ptr<GpuDevice>> devices_;
};

// A device on the monitor's adapter: the first live cached one (with `exclusive`, the first that
// nobody but the cache holds), else a new one appended to the cache. A display or adapter that is
// gone fails before the cache is touched.
Result<std::shared_ptr<GpuDevice>> shared_device(GpuDevices& cache, const platform::Monitor& monitor, bool exclusive);

// A device of its own on the adapter, outside any cache.
Result<std::unique_ptr<platform::GraphicsDevice>> create_d3d11_device(const platform::GraphicsAdapter& adapter);

// Keeps, in order, the devices that still work; the others lose the list's reference (a user
// still holding one keeps it alive).
void drop_removed_devices(std::vector<std::shared_ptr<GpuDevice>>& devices);

}  // namespace corvane::host
