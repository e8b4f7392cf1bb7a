#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "corvane/base/error.hpp"
#include "corvane/platform/desktop_duplication.hpp"
#include "corvane/platform/graphics_device.hpp"
#include "corvane/platform/monitors.hpp"
#include "video/capture_clock.hpp"
#include "video/capture_shared.hpp"
#include "video/device_cache.hpp"

// Everything a capture needs before its first frame: the device that duplicates the display, the
// device the picture is converted on (the encoder's when frames stay on the graphics card, else
// the capture's own), and the display's desktop duplication. The capture loop owns the result for
// one run and drops it when the run ends; the capture thread then sets up afresh.
namespace corvane::host {

// One picture size's conversion: the video processor and, for frames on the graphics card, the
// pool of textures handed to the encoder.
struct Converter {
    // A texture given to the encoder, reused once the encoder lets go of it.
    struct OutputSlot {
        std::shared_ptr<platform::GraphicsTexture> texture;
        long base_count = 0;  // the texture's reference count when the slot was made
    };

    std::unique_ptr<platform::VideoProcessor> processor;
    // The picture's target when frames go through memory.
    std::shared_ptr<platform::GraphicsTexture> output;
    std::vector<OutputSlot> pool;  // at most kOutputPool, used only with an encoder device
};

// When the capture last accepted or deferred images: a ring of 8 instants, oldest next.
struct InstantRing {
    std::array<std::optional<std::chrono::steady_clock::time_point>, 8> slots{};
    std::size_t next = 0;

    void write(std::chrono::steady_clock::time_point at) {
        slots[next] = at;
        next = (next + 1) % slots.size();
    }
    // The oldest slot holds a time no more than `window` before `now` (or later than `now`).
    bool oldest_within(std::chrono::steady_clock::time_point now, std::chrono::steady_clock::duration window) const {
        const auto& oldest = slots[next];
        return oldest && (*oldest >= now || now - *oldest <= window);
    }
};

struct Duplication {
    std::shared_ptr<platform::GraphicsDevice> capture_device;
    // The encoder device's, or the capture device again.
    std::shared_ptr<platform::GraphicsDevice> conversion_device;
    // Kept from the settings: its presence selects frames on the graphics card.
    std::shared_ptr<GpuDevice> encoder_device;
    std::unique_ptr<platform::DesktopDuplication> duplication;
    std::uint32_t frame_rate = 1;  // at least 1
    std::uint32_t output_width = 0;
    std::uint32_t output_height = 0;
    bool hdr = false;
    double device_ms = 0;  // getting the capture device
    double duplicate_ms = 0;  // finding the output and duplicating it

    // The latest desktop image, copied the moment it arrived, with the size the converter is for.
    std::shared_ptr<platform::GraphicsTexture> copy;
    // Instead of the copy: the latest image of a duplication that reads the screen only when
    // asked, read where the duplication keeps it.
    std::shared_ptr<const platform::GraphicsTexture> in_place;
    std::uint32_t source_width = 0;
    std::uint32_t source_height = 0;
    std::optional<Converter> converter;

    // Rows sampled from the last examined image and the buffer the next sample goes into.
    std::vector<std::uint8_t> previous_sample;
    std::vector<std::uint8_t> spare_sample;
    std::uint32_t sample_width = 0;
    InstantRing change_ring;
    InstantRing repeat_ring;

    // The failure flag and the pointer report, attached by the capture thread.
    CaptureShared* attached = nullptr;
    std::uint32_t frames_left_out = 0;
    std::uint32_t consecutive_failures = 0;
};

// Makes a capture device of its own on the display's adapter unless `capture_device` is given and
// still works; converts on `encoder_device` when one is given. Errors carry their causes.
Result<Duplication> setup_duplication(platform::DisplaySystem& displays, const platform::Monitor& display,
                                      std::uint32_t output_width, std::uint32_t output_height,
                                      std::uint32_t frame_rate, std::shared_ptr<GpuDevice> encoder_device,
                                      std::shared_ptr<GpuDevice> capture_device, bool hdr, CaptureClock& clock);

}  // namespace corvane::host
