/*
 * Simulates a graphics device with pictures in ordinary memory. Creating a texture, copying one
 * and creating a video processor first ask removed_reason() and pass its failure on, so a reason
 * stored by set_removed() stops later work. One mutex guards that reason and the protection flag,
 * but not the pixels.
 */
#include "linux/memory_graphics_device.hpp"

#include <algorithm>
#include <cstring>

#include "linux/memory_texture.hpp"
#include "linux/memory_video_processor.hpp"

namespace corvane::platform {

Status MemoryGraphicsDevice::removed_reason() const {
    // The lock ends with this call. The other methods call it without holding mutex_, which must
    // stay so: std::mutex cannot be locked twice by one thread.
    const std::lock_guard lock(mutex_);
    if (removed_) return fail(*removed_);
    return {};
}

Status MemoryGraphicsDevice::protect_for_threads() {
    const std::lock_guard lock(mutex_);
    protected_ = true;
    return {};
}

Result<std::shared_ptr<GraphicsTexture>> MemoryGraphicsDevice::create_texture(const TextureDescription& description) {
    if (auto removed = removed_reason(); !removed) return fail(std::move(removed.error()));
    // The row size of a single pixel serves as the format test: zero bytes means the format cannot
    // be stored.
    if (description.width == 0 || description.height == 0 || texture_row_bytes(1, description.format) == 0)
        return fail("no texture of {}x{} in format {}", description.width, description.height,
                    static_cast<std::uint32_t>(description.format));
    const bool two_planes = description.format == TextureFormat::Nv12 || description.format == TextureFormat::P010;
    // Each chroma sample covers two columns and two rows.
    if (two_planes && (description.width % 2 != 0 || description.height % 2 != 0))
        return fail("no 4:2:0 texture of the odd size {}x{}", description.width, description.height);
    return std::make_shared<MemoryTexture>(description);
}

Status MemoryGraphicsDevice::copy_texture(GraphicsTexture& to, const GraphicsTexture& from) {
    if (auto removed = removed_reason(); !removed) return fail(std::move(removed.error()));
    const auto& description = from.description();
    // Equal descriptions let the row size and row count taken from the source hold for the target
    // too.
    if (!(to.description() == description)) return fail("the textures differ in size or format");
    const auto row = texture_row_bytes(description.width, description.format);
    const auto rows = texture_rows(description);
    const auto source = from.bytes();
    const auto target = to.bytes();
    // With no padding on either side the rows lie end to end, so one copy moves the picture.
    if (from.row_pitch() == row && to.row_pitch() == row) {
        std::memcpy(target.data(), source.data(), row * rows);
        return {};
    }
    // Each side steps by its own pitch while only the row's pixels are copied, so padding in the
    // target stays untouched.
    for (std::size_t y = 0; y < rows; ++y)
        std::memcpy(target.data() + y * to.row_pitch(), source.data() + y * from.row_pitch(), row);
    return {};
}

Result<std::unique_ptr<VideoProcessor>> MemoryGraphicsDevice::create_video_processor(const VideoProcessorContent& content) {
    if (auto removed = removed_reason(); !removed) return fail(std::move(removed.error()));
    if (content.input_width == 0 || content.input_height == 0 || content.output_width == 0 || content.output_height == 0)
        return fail("no video processor for {}x{} to {}x{}", content.input_width, content.input_height,
                    content.output_width, content.output_height);
    // The processor keeps a reference to this device and asks it before each conversion, so the
    // device must outlive it.
    return std::make_unique<MemoryVideoProcessor>(*this, content);
}

void MemoryGraphicsDevice::set_removed(Error reason) {
    const std::lock_guard lock(mutex_);
    // A later reason replaces an earlier one, and nothing here clears it.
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
