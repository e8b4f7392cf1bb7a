#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "corvane/platform/gui_textures.hpp"

namespace corvane::platform {

// The window's named textures as OpenGL textures of the window's context; used on the window's
// thread with that context current.
class GlTextures final : public GuiTextures {
public:
    GlTextures() = default;
    GlTextures(const GlTextures&) = delete;
    GlTextures& operator=(const GlTextures&) = delete;
    ~GlTextures() override;

    std::optional<GuiTextureId> put_texture(std::string_view name, std::uint32_t width, std::uint32_t height,
                                            std::span<const std::uint8_t> rgba) override;
    std::optional<GuiTextureId> put_opaque_texture(std::string_view name, std::uint32_t width, std::uint32_t height,
                                                   std::span<const std::uint8_t> rgba) override;
    void release_texture(std::string_view name) override;

    // Frees every texture while the context still exists.
    void release_all();

    // How many times a texture was made, rewritten or freed so far: a frame whose count differs
    // from the last one shown may show other pixels with the same draw lists.
    std::uint64_t writes() const { return writes_; }

    // A texture's size, and whether it was given as opaque; none for a handle of no texture.
    struct Facts {
        std::uint32_t width = 0;
        std::uint32_t height = 0;
        bool opaque = false;
    };
    std::optional<Facts> facts(GuiTextureId id) const;

private:
    std::optional<GuiTextureId> upload(std::string_view name, std::uint32_t width, std::uint32_t height,
                                       std::span<const std::uint8_t> rgba, bool opaque);

    struct Texture {
        unsigned int id = 0;
        std::uint32_t width = 0;
        std::uint32_t height = 0;
        bool opaque = false;
    };
    std::map<std::string, Texture, std::less<>> textures_;
    std::uint64_t writes_ = 0;
};

// The back buffer of the current context as drawn so far, top row first.
RgbaPicture read_back_buffer(int width, int height);

}  // namespace corvane::platform
