/*
 * Encodes 8-bit RGBA pixels as a PNG held in memory. libpng pulls the rows from the caller's
 * pixels and passes the encoded bytes to a callback that appends them to a vector. Its errors come
 * back by a long jump into write_png, which tells how far the writing had got.
 */
#include "corvane/platform/rgba_png.hpp"

#include <csetjmp>

#include <png.h>

namespace corvane::platform {
namespace {

void append_bytes(png_structp png, png_bytep data, png_size_t length) {
    auto* out = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + length);
}

void no_flush(png_structp) {}

// A refused picture gives none; libpng's own handlers would also print to standard error.
[[noreturn]] void jump_back(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void ignore_warning(png_structp, png_const_charp) {}

// libpng reports failures by jumping back to the last setjmp; nothing with a destructor lives
// between here and the library's frames.
enum class Stage { Header, Image, End, Done };

Stage write_png(png_structp png, png_infop info, std::uint32_t width, std::uint32_t height, png_bytep* rows) {
    // Changed after setjmp and read after the jump, so it must be volatile: otherwise its value
    // would be indeterminate there.
    volatile Stage stage = Stage::Header;
    if (setjmp(png_jmpbuf(png))) return stage;
    png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    stage = Stage::Image;
    png_write_image(png, rows);
    stage = Stage::End;
    png_write_end(png, nullptr);
    return Stage::Done;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> encode_rgba_png(std::uint32_t width, std::uint32_t height,
                                                         std::span<const std::uint8_t> rgba) {
    // Widened before multiplying, so large sizes do not wrap at 32 bits. A 2 by 3 picture needs
    // exactly 24 bytes.
    if (rgba.size() != std::size_t(width) * height * 4) return std::nullopt;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, jump_back, ignore_warning);
    if (!png) return std::nullopt;
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        return std::nullopt;
    }
    std::vector<std::uint8_t> file;
    png_set_write_fn(png, &file, append_bytes, no_flush);
    // Pointers into the caller's pixels, not copies: at width 100, row 2 starts at byte 800.
    // libpng's signature wants them non-const.
    std::vector<png_bytep> rows(height);
    for (std::uint32_t y = 0; y < height; ++y)
        rows[y] = const_cast<png_bytep>(rgba.data() + std::size_t(y) * width * 4);
    const Stage reached = write_png(png, info, width, height, rows.data());
    png_destroy_write_struct(&png, &info);
    if (reached == Stage::Header || reached == Stage::Image) return std::nullopt;
    return file;
}

}  // namespace corvane::platform
