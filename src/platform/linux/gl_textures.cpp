/*
 * Keeps named pictures as OpenGL textures and hands out their ids as toolkit handles. Pixels take
 * one of two paths: upload writes them into the texture at once, while a picture the picture
 * window accepts only gets its bookkeeping in took_picture, and catch_up_picture copies it into
 * the texture later, before a frame that draws it. picture_name_ joins the two: it names the one
 * texture held by the picture window, and an empty name means that place is free. Uploading or
 * releasing that name frees the place again.
 */
#include "linux/gl_textures.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "linux/picture_window.hpp"

#include <GL/gl.h>

namespace corvane::platform {

// After an earlier release_all the map is empty and this deletes nothing; otherwise the context
// must still be current here.
GlTextures::~GlTextures() { release_all(); }

std::optional<GuiTextureId> GlTextures::put_texture(std::string_view name, std::uint32_t width,
                                                     std::uint32_t height, std::span<const std::uint8_t> rgba) {
    return upload(name, width, height, rgba, false);
}

std::optional<GuiTextureId> GlTextures::put_opaque_texture(std::string_view name, std::uint32_t width,
                                                            std::uint32_t height, std::span<const std::uint8_t> rgba) {
    // The first opaque name takes the free place and keeps it: meanwhile a second opaque name goes
    // straight to upload.
    if (picture_window_ && (picture_name_.empty() || picture_name_ == name)) {
        // A refusal falls through to upload, which checks the size again and, if this name held
        // the place, gives it up.
        if (auto id = put_picture(name, width, height, rgba)) return id;
    }
    return upload(name, width, height, rgba, true);
}

namespace {

GuiTextureId handle_of(unsigned int id) { return reinterpret_cast<GuiTextureId>(static_cast<std::uintptr_t>(id)); }

// Whether the bound texture reads its red from the blue bytes and its blue from the red ones.
void swap_red_and_blue(bool swap) {
    // The swizzle belongs to the texture, not to one upload, so both writers set it each time; a
    // texture last filled in the other order would otherwise show red and blue exchanged.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_R, swap ? GL_BLUE : GL_RED);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_B, swap ? GL_RED : GL_BLUE);
}

bool fits_renderer(std::uint32_t width, std::uint32_t height) {
    GLint largest = 0;
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &largest);
    return width <= static_cast<std::uint32_t>(largest) && height <= static_cast<std::uint32_t>(largest);
}

}  // namespace

// The reference stays good while other names are added or erased, since a std::map does not move
// its nodes. A new entry has a stored size of 0 by 0, so its first write allocates storage.
GlTextures::Texture& GlTextures::texture_named(std::string_view name, bool& fresh) {
    auto found = textures_.find(name);
    fresh = found == textures_.end();
    if (!fresh) return found->second;
    Texture texture;
    glGenTextures(1, &texture.id);
    glBindTexture(GL_TEXTURE_2D, texture.id);
    // OpenGL's default minifying filter reads mipmaps, and none are made here; without this line
    // the texture would be incomplete and not show its picture.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glBindTexture(GL_TEXTURE_2D, 0);
    return textures_.emplace(std::string(name), texture).first->second;
}

std::optional<GuiTextureId> GlTextures::put_picture(std::string_view name, std::uint32_t width, std::uint32_t height,
                                                    std::span<const std::uint8_t> rgba) {
    // Widening before the product keeps it from wrapping in 32 bits, where 65536 by 65536 by 4
    // would come out as 0 and match an empty span.
    if (width == 0 || height == 0 || rgba.size() != std::size_t(width) * height * 4 || !fits_renderer(width, height))
        return std::nullopt;
    if (!picture_window_->put(width, height, rgba)) return std::nullopt;
    return took_picture(name, width, height);
}

std::optional<GuiTextureId> GlTextures::put_shared_picture(std::string_view name, SharedPicture picture) {
    const auto width = picture.width();
    const auto height = picture.height();
    if (width == 0 || height == 0 || !fits_renderer(width, height)) return std::nullopt;
    if (picture_window_ && (picture_name_.empty() || picture_name_ == name) && picture_window_->put_shared(picture))
        return took_picture(name, width, height);
    return upload(name, width, height, picture.bytes(), true, true);
}

std::shared_ptr<SharedPictures> GlTextures::shared_pictures() const {
    return picture_window_ ? picture_window_->shared() : nullptr;
}

// Touches no pixels: a fresh texture has no storage until catch_up_picture runs, though its handle
// can already be handed out.
GuiTextureId GlTextures::took_picture(std::string_view name, std::uint32_t width, std::uint32_t height) {
    bool fresh = false;
    Texture& texture = texture_named(name, fresh);
    // A new handle or size changes what a frame draws; a new picture alone is counted apart.
    if (fresh || texture.width != width || texture.height != height || !texture.opaque) ++writes_;
    texture.width = width;
    texture.height = height;
    texture.opaque = true;
    picture_name_ = std::string(name);
    picture_behind_ = true;
    ++picture_writes_;
    return handle_of(texture.id);
}

std::optional<GuiTextureId> GlTextures::picture_texture() const {
    if (picture_name_.empty()) return std::nullopt;
    const auto found = textures_.find(picture_name_);
    if (found == textures_.end()) return std::nullopt;
    return handle_of(found->second.id);
}

void GlTextures::catch_up_picture() {
    if (!picture_behind_ || !picture_window_) return;
    // Cleared before the checks below, so a picture that turns out to be missing is not tried
    // again until took_picture sets the flag for a new one.
    picture_behind_ = false;
    const auto found = textures_.find(picture_name_);
    const auto pixels = picture_window_->latest();
    if (found == textures_.end() || pixels.bytes.empty()) return;
    Texture& texture = found->second;
    glBindTexture(GL_TEXTURE_2D, texture.id);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    // The stride is in bytes and the row length in pixels of 4 bytes: a stride of 7680 gives 1920.
    // Rows may be longer than the picture is wide, and would otherwise be read skewed.
    glPixelStorei(GL_UNPACK_ROW_LENGTH, static_cast<GLint>(pixels.stride / 4));
    // The picture window keeps the X server's order (blue, green, red, 255). The bytes go in as
    // they are and the texture reads them back in turn: Mesa keeps a texture given in BGRA order
    // in that order, and its llvmpipe then draws such a texture empty through the toolkit's shader.
    swap_red_and_blue(true);
    // Compares with the storage, not with width and height, which took_picture has already moved
    // to the new size. Equal sizes overwrite the storage in place; otherwise it is allocated anew.
    if (texture.stored_width == pixels.width && texture.stored_height == pixels.height) {
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, static_cast<GLsizei>(pixels.width), static_cast<GLsizei>(pixels.height),
                        GL_RGBA, GL_UNSIGNED_BYTE, pixels.bytes.data());
    } else {
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, static_cast<GLsizei>(pixels.width), static_cast<GLsizei>(pixels.height), 0,
                     GL_RGBA, GL_UNSIGNED_BYTE, pixels.bytes.data());
        texture.stored_width = pixels.width;
        texture.stored_height = pixels.height;
    }
    // The row length is state of the context, so a value left here would skew later uploads that
    // expect packed rows.
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glBindTexture(GL_TEXTURE_2D, 0);
}

std::optional<GuiTextureId> GlTextures::upload(std::string_view name, std::uint32_t width, std::uint32_t height,
                                               std::span<const std::uint8_t> rgba, bool opaque, bool bgrx) {
    if (width == 0 || height == 0 || rgba.size() != std::size_t(width) * height * 4) return std::nullopt;
    if (!fits_renderer(width, height)) return std::nullopt;
    // A texture given otherwise than as the picture window's is no longer held there.
    if (name == picture_name_) {
        picture_name_.clear();
        picture_behind_ = false;
    }
    bool fresh = false;
    Texture& texture = texture_named(name, fresh);
    glBindTexture(GL_TEXTURE_2D, texture.id);
    swap_red_and_blue(bgrx);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    if (texture.stored_width == width && texture.stored_height == height) {
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, static_cast<GLsizei>(width), static_cast<GLsizei>(height), GL_RGBA,
                        GL_UNSIGNED_BYTE, rgba.data());
    } else {
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, static_cast<GLsizei>(width), static_cast<GLsizei>(height), 0, GL_RGBA,
                     GL_UNSIGNED_BYTE, rgba.data());
    }
    glBindTexture(GL_TEXTURE_2D, 0);
    texture.width = width;
    texture.height = height;
    texture.stored_width = width;
    texture.stored_height = height;
    texture.opaque = opaque;
    ++writes_;
    return handle_of(texture.id);
}

// Searches the textures one by one, since the map is ordered by name. A null handle finds none:
// glGenTextures never gives out id 0.
std::optional<GlTextures::Facts> GlTextures::facts(GuiTextureId id) const {
    const auto name = static_cast<unsigned int>(reinterpret_cast<std::uintptr_t>(id));
    for (const auto& [_, texture] : textures_) {
        if (texture.id == name) return Facts{.width = texture.width, .height = texture.height, .opaque = texture.opaque};
    }
    return std::nullopt;
}

void GlTextures::release_texture(std::string_view name) {
    const auto found = textures_.find(name);
    if (found == textures_.end()) return;
    if (name == picture_name_) {
        picture_name_.clear();
        picture_behind_ = false;
    }
    glDeleteTextures(1, &found->second.id);
    textures_.erase(found);
    ++writes_;
}

void GlTextures::release_all() {
    for (auto& [name, texture] : textures_) glDeleteTextures(1, &texture.id);
    textures_.clear();
    picture_name_.clear();
    picture_behind_ = false;
    ++writes_;
}

RgbaPicture read_back_buffer(int width, int height) {
    RgbaPicture picture;
    if (width <= 0 || height <= 0) return picture;
    picture.width = static_cast<std::uint32_t>(width);
    picture.height = static_cast<std::uint32_t>(height);
    const std::size_t row = std::size_t(width) * 4;
    std::vector<std::uint8_t> bottom_up(row * std::size_t(height));
    glReadBuffer(GL_BACK);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glPixelStorei(GL_PACK_ROW_LENGTH, 0);
    glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, bottom_up.data());
    // OpenGL counts rows from the bottom.
    picture.rgba.resize(bottom_up.size());
    // With a height of 3, rows 0, 1 and 2 are copied from rows 2, 1 and 0.
    for (int y = 0; y < height; ++y) {
        std::memcpy(picture.rgba.data() + std::size_t(y) * row, bottom_up.data() + std::size_t(height - 1 - y) * row,
                    row);
    }
    return picture;
}

}  // namespace corvane::platform
