#include "linux/gl_textures.hpp"

#include <cstring>

#include <GL/gl.h>

namespace corvane::platform {

GlTextures::~GlTextures() { release_all(); }

std::optional<GuiTextureId> GlTextures::put_texture(std::string_view name, std::uint32_t width,
                                                     std::uint32_t height, std::span<const std::uint8_t> rgba) {
    return upload(name, width, height, rgba, false);
}

std::optional<GuiTextureId> GlTextures::put_opaque_texture(std::string_view name, std::uint32_t width,
                                                            std::uint32_t height, std::span<const std::uint8_t> rgba) {
    return upload(name, width, height, rgba, true);
}

std::optional<GuiTextureId> GlTextures::upload(std::string_view name, std::uint32_t width, std::uint32_t height,
                                               std::span<const std::uint8_t> rgba, bool opaque) {
    if (width == 0 || height == 0 || rgba.size() != std::size_t(width) * height * 4) return std::nullopt;
    GLint largest = 0;
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &largest);
    if (width > static_cast<std::uint32_t>(largest) || height > static_cast<std::uint32_t>(largest)) return std::nullopt;

    auto found = textures_.find(name);
    const bool fresh = found == textures_.end();
    Texture texture = fresh ? Texture{} : found->second;
    if (fresh) {
        glGenTextures(1, &texture.id);
        glBindTexture(GL_TEXTURE_2D, texture.id);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    } else {
        glBindTexture(GL_TEXTURE_2D, texture.id);
    }
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    if (!fresh && texture.width == width && texture.height == height) {
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, static_cast<GLsizei>(width), static_cast<GLsizei>(height), GL_RGBA,
                        GL_UNSIGNED_BYTE, rgba.data());
    } else {
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, static_cast<GLsizei>(width), static_cast<GLsizei>(height), 0, GL_RGBA,
                     GL_UNSIGNED_BYTE, rgba.data());
    }
    glBindTexture(GL_TEXTURE_2D, 0);
    texture.width = width;
    texture.height = height;
    texture.opaque = opaque;
    if (fresh) textures_.emplace(std::string(name), texture);
    else found->second = texture;
    ++writes_;
    return reinterpret_cast<GuiTextureId>(static_cast<std::uintptr_t>(texture.id));
}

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
    glDeleteTextures(1, &found->second.id);
    textures_.erase(found);
    ++writes_;
}

void GlTextures::release_all() {
    for (auto& [name, texture] : textures_) glDeleteTextures(1, &texture.id);
    textures_.clear();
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
    for (int y = 0; y < height; ++y) {
        std::memcpy(picture.rgba.data() + std::size_t(y) * row, bottom_up.data() + std::size_t(height - 1 - y) * row,
                    row);
    }
    return picture;
}

}  // namespace corvane::platform
