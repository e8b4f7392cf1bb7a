#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "corvane/platform/gui_textures.hpp"
#include "corvane/platform/pixel_rect.hpp"

namespace corvane::platform {

class PictureWindow;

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
    // Takes a picture the picture window lent out as its latest, under the name of its pictures;
    // one it does not take (its connection lost, or gone) is uploaded as any other.
    std::optional<GuiTextureId> put_shared_picture(std::string_view name, SharedPicture picture) override;
    // The picture window's lender, while there is a picture window.
    std::shared_ptr<SharedPictures> shared_pictures() const;

    // Frees every texture while the context still exists.
    void release_all();

    // How many times a texture was made, rewritten or freed so far: a frame whose count differs
    // from the last one shown may show other pixels with the same draw lists.
    std::uint64_t writes() const { return writes_; }

    // Opaque pictures go to `window` (one name at a time: the first given), and into their OpenGL
    // texture only when a frame draws them there (catch_up_picture). Null: every texture is
    // uploaded as it comes.
    void set_picture_window(PictureWindow* window) { picture_window_ = window; }
    // The texture whose pixels the picture window holds, if any.
    std::optional<GuiTextureId> picture_texture() const;
    // How many pictures it was given so far; not counted in writes().
    std::uint64_t picture_writes() const { return picture_writes_; }
    // Brings that texture up to the latest picture, for a frame that draws it.
    void catch_up_picture();

    // A texture's size, and whether it was given as opaque; none for a handle of no texture.
    struct Facts {
        std::uint32_t width = 0;
        std::uint32_t height = 0;
        bool opaque = false;
    };
    std::optional<Facts> facts(GuiTextureId id) const;

private:
    // `bgrx`: the pixels are in the X server's order (blue, green, red, 255) instead of RGBA.
    std::optional<GuiTextureId> upload(std::string_view name, std::uint32_t width, std::uint32_t height,
                                       std::span<const std::uint8_t> rgba, bool opaque, bool bgrx = false);

    struct Texture {
        unsigned int id = 0;
        std::uint32_t width = 0;
        std::uint32_t height = 0;
        bool opaque = false;
        // The size of the OpenGL texture's storage, which lags a picture not yet caught up.
        std::uint32_t stored_width = 0;
        std::uint32_t stored_height = 0;
    };
    // The named texture, made (with its sampling) if it is not there yet; `fresh` says which.
    Texture& texture_named(std::string_view name, bool& fresh);
    std::optional<GuiTextureId> put_picture(std::string_view name, std::uint32_t width, std::uint32_t height,
                                            std::span<const std::uint8_t> rgba);
    // The bookkeeping of a picture the picture window took: its texture named, counted as new.
    GuiTextureId took_picture(std::string_view name, std::uint32_t width, std::uint32_t height);

    std::map<std::string, Texture, std::less<>> textures_;
    std::uint64_t writes_ = 0;
    PictureWindow* picture_window_ = nullptr;
    // The name of the texture the picture window holds, and whether its OpenGL copy is behind.
    std::string picture_name_;
    bool picture_behind_ = false;
    std::uint64_t picture_writes_ = 0;
};

// The back buffer of the current context as drawn so far, top row first.
RgbaPicture read_back_buffer(int width, int height);

}  // namespace corvane::platform
