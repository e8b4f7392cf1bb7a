/*
 * Makes a zero-filled picture in memory at four bytes a pixel, turning a bad size or a failed
 * allocation into an error that names the size.
 */
#include "corvane/platform/offscreen_picture.hpp"

#include <cerrno>
#include <limits>
#include <new>
#include <system_error>

#include "corvane/platform/system_error.hpp"

namespace corvane::platform {

namespace {

Error no_bitmap(std::int32_t width, std::int32_t height, int code) {
    return Error(fmt::format("no bitmap of {}x{}: {}", width, height,
                             system_error(std::error_code(code, std::system_category()))));
}

}  // namespace

Result<OffscreenPicture> create_dib_bitmap(std::int32_t width, std::int32_t height) {
    if (width <= 0 || height <= 0) return fail(no_bitmap(width, height, EINVAL));
    // Two positive 32-bit sides times four stay just under 2^64, so the product cannot wrap before
    // the limit below is tested.
    const auto bytes = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) * 4;
    if (bytes > std::numeric_limits<std::size_t>::max() / 2) return fail(no_bitmap(width, height, ENOMEM));
    try {
        return OffscreenPicture(width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(bytes)));
    } catch (const std::bad_alloc&) {
        return fail(no_bitmap(width, height, ENOMEM));
    }
}

}  // namespace corvane::platform
