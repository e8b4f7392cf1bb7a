#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "corvane/platform/gui_textures.hpp"

// The host's small pictures: its pointer shapes (PNG) and the previews of its displays (JPEG),
// read into 8-bit RGBA for the window's textures.
namespace corvane::client {

// The widest and highest picture either reader takes, so a few bytes cannot ask for a huge
// texture.
inline constexpr std::uint32_t kLargestStillPicture = 4096;

// A PNG of 8-bit RGBA (a palette with transparency counts, as it reads as RGBA); none for any
// other kind of picture, one over the size limit, or bytes that do not read.
std::optional<platform::RgbaPicture> read_cursor_png(std::span<const std::uint8_t> bytes);

// A JPEG as RGBA; none over the size limit or for bytes that do not read.
std::optional<platform::RgbaPicture> read_preview_jpeg(std::span<const std::uint8_t> bytes);

}  // namespace corvane::client
