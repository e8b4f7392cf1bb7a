/*
 * Shows a pairing link as text, as a QR code in half-block characters and as a PNG picture.
 * print_pairing_link drives it: make_qr_code turns the link into a grid of dark and light modules,
 * and qr_console_text and qr_picture both draw from that grid with the same quiet zone. The link
 * is written first, so a code that cannot be made or a picture that cannot be saved costs only the
 * later parts. libpng builds the PNG whole in memory before the file is replaced.
 */
#include "program/pairing_printout.hpp"

#include <algorithm>
#include <csetjmp>
#include <memory>
#include <string>

#include <png.h>
#include <qrencode.h>

#include "corvane/platform/files.hpp"

namespace corvane::host {

namespace {

struct QrCodeDeleter {
    void operator()(QRcode* code) const { QRcode_free(code); }
};

// libpng reports a failure by jumping back to the last setjmp; nothing with a destructor lives
// between here and the library's frames.
[[noreturn]] void jump_back(png_structp png, png_const_charp) { png_longjmp(png, 1); }
// Without a handler of its own libpng would print warnings to standard error.
void ignore_png_warning(png_structp, png_const_charp) {}

void append_png_bytes(png_structp png, png_bytep bytes, png_size_t size) {
    // The pointer is the string that write_grey_png gave to png_set_write_fn; libpng calls this
    // once for each piece of output.
    static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(bytes), size);
}
// Given a null flush function, libpng would use its own, which takes the output pointer for a
// FILE.
void flush_nothing(png_structp) {}

bool write_rows(png_structp png, png_infop info, const GreyPicture& picture, png_bytep* rows) {
    // setjmp returns 0 at first and 1 after jump_back, so any failure below comes out here as
    // false. The jump is valid only while this frame is live, which is why the writing calls stay
    // in this function and the string and rows belong to the caller.
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_IHDR(png, info, picture.width, picture.height, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    png_write_image(png, rows);
    png_write_end(png, nullptr);
    return true;
}

// The four characters of a column of two modules, indexed by (upper dark) * 2 + (lower dark).
constexpr std::string_view kHalfBlocks[] = {" ", "\u2584", "\u2580", "\u2588"};

}  // namespace

std::optional<QrModules> make_qr_code(std::string_view text) {
    const std::string terminated(text);
    // The string form picks numeric, alphanumeric and byte segments itself; a NUL would end it
    // early, so such a text goes whole as bytes.
    std::unique_ptr<QRcode, QrCodeDeleter> code(
        terminated.find('\0') == std::string::npos
            ? QRcode_encodeString(terminated.c_str(), 0, QR_ECLEVEL_L, QR_MODE_8, 1)
            : QRcode_encodeData(static_cast<int>(text.size()), reinterpret_cast<const unsigned char*>(text.data()), 0,
                                QR_ECLEVEL_L));
    if (!code || code->width <= 0) return std::nullopt;
    QrModules modules;
    modules.size = static_cast<std::size_t>(code->width);
    modules.dark.resize(modules.size * modules.size);
    // Only the lowest bit tells dark from light; the higher ones say what part of the code a
    // module belongs to.
    for (std::size_t i = 0; i < modules.dark.size(); ++i) modules.dark[i] = (code->data[i] & 1) != 0;
    return modules;
}

std::string qr_console_text(const QrModules& code) {
    const std::size_t side = code.size + 2 * kQuietZone;
    const auto dark = [&](std::size_t row, std::size_t column) {
        // The test comes before the subtraction because an unsigned row inside the margin would
        // wrap round to a huge number.
        if (row < kQuietZone || column < kQuietZone) return false;
        row -= kQuietZone;
        column -= kQuietZone;
        return row < code.size && column < code.size && code.at(row, column);
    };
    std::string text;
    // One line of text covers two rows of modules, as a character cell is about twice as high as
    // it is wide.
    for (std::size_t row = 0; row < side; row += 2) {
        if (row > 0) text += '\n';
        for (std::size_t column = 0; column < side; ++column) {
            const bool upper = dark(row, column);
            // A QR code's side is odd (21, 25, 29 and so on) and the two margins add an even
            // number, so the last line has no lower row; it counts as light.
            const bool lower = row + 1 < side && dark(row + 1, column);
            // Dark above light gives 2, the upper half block; dark above dark gives 3, the full
            // block.
            text += kHalfBlocks[(upper ? 2 : 0) + (lower ? 1 : 0)];
        }
    }
    return text;
}

GreyPicture qr_picture(const QrModules& code) {
    const std::size_t side = (code.size + 2 * kQuietZone) * kPixelsPerModule;
    GreyPicture picture;
    picture.width = picture.height = static_cast<std::uint32_t>(side);
    // All pixels start white, quiet zone included, so only the dark modules need painting.
    picture.pixels.assign(side * side, 255);
    const std::size_t border = kQuietZone * kPixelsPerModule;
    for (std::size_t row = 0; row < code.size; ++row) {
        for (std::size_t column = 0; column < code.size; ++column) {
            if (!code.at(row, column)) continue;
            for (std::size_t y = 0; y < kPixelsPerModule; ++y) {
                auto* line = picture.pixels.data() + (border + row * kPixelsPerModule + y) * side;
                std::fill_n(line + border + column * kPixelsPerModule, kPixelsPerModule, std::uint8_t{0});
            }
        }
    }
    return picture;
}

Status write_grey_png(const std::filesystem::path& path, const GreyPicture& picture) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, jump_back, ignore_png_warning);
    if (!png) return fail("could not write {}: no memory for the PNG writer", path.string());
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        return fail("could not write {}: no memory for the PNG writer", path.string());
    }
    std::string bytes;
    png_set_write_fn(png, &bytes, append_png_bytes, flush_nothing);
    std::vector<png_bytep> rows(picture.height);
    for (std::uint32_t y = 0; y < picture.height; ++y) {
        // libpng's row type is not const, but writing only reads the pixels; the rows point into
        // the picture, which must outlive write_rows.
        rows[y] = const_cast<png_bytep>(picture.pixels.data() + std::size_t(y) * picture.width);
    }
    const bool written = write_rows(png, info, picture, rows.data());
    // Both structures are freed before the result is looked at, so a refused picture leaks
    // nothing; its partial bytes are dropped and an earlier file stays as it was.
    png_destroy_write_struct(&png, &info);
    if (!written) return fail("could not write {}: the PNG writer refused the picture", path.string());
    // The code holds the pairing secret: the file is its owner's alone, as every state file is,
    // and replaces an earlier picture whole.
    auto temporary = path;
    temporary += ".tmp";
    return with_context(platform::replace_file(path, temporary, bytes), fmt::format("could not write {}", path.string()));
}

void print_pairing_link(std::string_view link, const StateDir& state,
                        const std::function<void(std::string_view text)>& write) {
    write(fmt::format("\nPairing link (10 minutes, one device):\n{}\n\n", link));
    const auto code = make_qr_code(link);
    if (!code) return;
    write(qr_console_text(*code) + "\n");
    const auto path = join_path(state.path, kPairingPictureFile);
    // A failed picture is passed over in silence, since the link and the console code are already
    // out; the path is printed only once the file exists.
    if (!write_grey_png(path, qr_picture(*code))) return;
    write(fmt::format("The same code as a picture: {}\n\n", path.string()));
}

}  // namespace corvane::host
