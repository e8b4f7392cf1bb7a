#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "corvane/platform/shared_pictures.hpp"

// Pictures the window draws with (the host's video, cursor shapes, display previews): textures of
// the GUI toolkit's renderer, each known by a name, made once and then rewritten in place.
namespace corvane::platform {

// The GUI toolkit's handle of a texture, as its drawing calls take it (Dear ImGui's ImTextureID).
using GuiTextureId = void*;

// 8-bit RGBA pixels, rows top to bottom, four bytes a pixel, exactly width × height pixels.
struct RgbaPicture {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba{};

    friend bool operator==(const RgbaPicture&, const RgbaPicture&) = default;
};

class GuiTextures {
public:
    virtual ~GuiTextures() = default;

    // Makes the named texture from the pixels, or rewrites the one of that name in place (its
    // handle stays the same), with linear filtering when it is drawn larger or smaller. None, and
    // nothing changed, when the pixels are not width × height × 4 bytes or the picture is empty.
    virtual std::optional<GuiTextureId> put_texture(std::string_view name, std::uint32_t width, std::uint32_t height,
                                                    std::span<const std::uint8_t> rgba) = 0;

    // The same for a picture whose every pixel is opaque (alpha 255), such as the host's video:
    // the renderer may draw it without blending.
    virtual std::optional<GuiTextureId> put_opaque_texture(std::string_view name, std::uint32_t width,
                                                           std::uint32_t height, std::span<const std::uint8_t> rgba) {
        return put_texture(name, width, height, rgba);
    }

    // The same for an opaque picture written into memory the window lent out (WindowHost::
    // shared_pictures), which it shows without a copy and keeps until the next. None, with the
    // buffer given back, when this window takes no such pictures or did not lend this one.
    virtual std::optional<GuiTextureId> put_shared_picture(std::string_view name, SharedPicture picture) {
        (void)name;
        (void)picture;
        return std::nullopt;
    }

    // Frees the named texture; a name without one is ignored.
    virtual void release_texture(std::string_view name) = 0;
};

}  // namespace corvane::platform
