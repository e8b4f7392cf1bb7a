/*
 * Prepares one capture run in two stages: first it settles which device duplicates the display and
 * which one converts the pictures, then it finds the display's output and starts duplicating it on
 * the capture device. Each stage is timed with the caller's clock, and the first failure ends the
 * setup with its error. Devices taken from a cache stay counted as in use for as long as the
 * result holds them.
 */
#include "video/duplication.hpp"

#include <algorithm>

namespace corvane::host {
namespace {

// The device a shared GpuDevice holds, kept alive by the GpuDevice's reference.
std::shared_ptr<platform::GraphicsDevice> device_of(const std::shared_ptr<GpuDevice>& gpu) {
    // Shares ownership with the GpuDevice but points at the device inside it. The cache entry's
    // use count therefore stays above one while the capture runs, which is what an exclusive
    // shared_device request looks at.
    return std::shared_ptr<platform::GraphicsDevice>(gpu, gpu->device.get());
}

}  // namespace

Result<Duplication> setup_duplication(platform::DisplaySystem& displays, const platform::Monitor& display,
                                      std::uint32_t output_width, std::uint32_t output_height,
                                      std::uint32_t frame_rate, std::shared_ptr<GpuDevice> encoder_device,
                                      std::shared_ptr<GpuDevice> capture_device, bool hdr, CaptureClock& clock) {
    const auto device_start = clock.now();
    Duplication duplication;
    // A given device whose adapter was reset is replaced without a word.
    if (capture_device && capture_device->device->removed_reason()) {
        duplication.capture_device = device_of(capture_device);
    } else {
        auto found = platform::find_display_output(displays, display);
        if (!found) return fail(std::move(found.error()));
        // Only the adapter is needed here; the output is looked up again below for the
        // duplication.
        found->output.reset();
        auto own = create_d3d11_device(*found->adapter);
        if (!own)
            return fail(std::move(own.error()).context(fmt::format("no graphics device on {}", display.adapter_name)));
        duplication.capture_device = std::shared_ptr<platform::GraphicsDevice>(std::move(*own));
    }
    duplication.device_ms = milliseconds_between(device_start, clock.now());

    if (encoder_device) {
        if (!encoder_device->device->removed_reason()) return fail("the graphics card's device is gone");
        // Must come before the move in the next line, which empties the parameter.
        duplication.conversion_device = device_of(encoder_device);
        duplication.encoder_device = std::move(encoder_device);
    } else {
        duplication.conversion_device = duplication.capture_device;
    }
    duplication.frame_rate = std::max<std::uint32_t>(frame_rate, 1);
    duplication.output_width = output_width;
    duplication.output_height = output_height;
    duplication.hdr = hdr;

    const auto duplicate_start = clock.now();
    auto found = platform::find_display_output(displays, display);
    if (!found) return fail(std::move(found.error()));
    found->adapter.reset();
    auto started = found->output->duplicate(*duplication.capture_device, hdr);
    if (!started) {
        auto& failure = started.error();
        // Without HDR, an unsupported duplication passes its reason on unchanged; the other
        // failures get one of the three messages as context.
        if (!hdr && failure.unsupported) return fail(std::move(failure.reason));
        const char* message = !hdr                ? "the display cannot be duplicated"
                               : failure.unsupported ? "this X server cannot duplicate in HDR"
                                                     : "the display cannot be duplicated in HDR";
        return fail(std::move(failure.reason).context(message));
    }
    duplication.duplication = std::move(*started);
    duplication.duplicate_ms = milliseconds_between(duplicate_start, clock.now());
    return duplication;
}

}  // namespace corvane::host
