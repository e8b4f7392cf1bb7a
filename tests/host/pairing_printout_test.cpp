// The pairing link's print-out: the console QR code and its PNG picture.
#include <gtest/gtest.h>

#include <png.h>

#include <fstream>
#include <sstream>

#include "program/pairing_printout.hpp"
#include "support/child_process.hpp"

namespace corvane::host {
namespace {

// Collects what the print-out writes.
struct Printed {
    std::string text;
    void operator()(std::string_view part) { text += part; }
    std::string str() const { return text; }
};

QrModules modules_of(std::size_t size, std::string_view rows) {
    QrModules code;
    code.size = size;
    for (const char c : rows) code.dark.push_back(c == '#');
    return code;
}

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The number of characters of a UTF-8 line.
std::size_t characters(std::string_view line) {
    std::size_t count = 0;
    for (const char c : line) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return count;
}

struct ReadPicture {
    png_uint_32 width = 0;
    png_uint_32 height = 0;
    int bit_depth = 0;
    int colour_type = 0;
    std::vector<std::uint8_t> pixels;
};

// Reads the PNG file with libpng's own reader, as any program that opens the picture would.
ReadPicture read_png(const std::filesystem::path& path) {
    ReadPicture picture;
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) return picture;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png)) == 0) {
        png_init_io(png, file);
        png_read_info(png, info);
        picture.width = png_get_image_width(png, info);
        picture.height = png_get_image_height(png, info);
        picture.bit_depth = png_get_bit_depth(png, info);
        picture.colour_type = png_get_color_type(png, info);
        picture.pixels.resize(std::size_t(picture.width) * picture.height);
        std::vector<png_bytep> rows(picture.height);
        for (png_uint_32 y = 0; y < picture.height; ++y) rows[y] = picture.pixels.data() + std::size_t(y) * picture.width;
        png_read_image(png, rows.data());
    }
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(file);
    return picture;
}

TEST(PairingPrintout, HalfBlocksDrawTwoModuleRowsATextRow) {
    // Three modules a side in a quiet zone of four: eleven columns, six text rows, the last of
    // them drawn from one module row.
    const auto code = modules_of(3,
                                 "#.#"
                                 ".#."
                                 "##.");
    const std::string blank(11, ' ');
    const std::string expected = blank + "\n" + blank + "\n" +                     //
                                 "    \u2580\u2584\u2580    \n" +                 // rows 0 and 1
                                 "    \u2580\u2580     \n" +                      // row 2 over the zone
                                 blank + "\n" + blank;
    EXPECT_EQ(qr_console_text(code), expected);

    const auto full = modules_of(1, "#");
    EXPECT_EQ(qr_console_text(full), "         \n         \n    \u2580    \n         \n         ");
}

TEST(PairingPrintout, EightPixelsAModuleInsideA32PixelBorder) {
    const auto code = modules_of(2,
                                 "#."
                                 ".#");
    const auto picture = qr_picture(code);
    ASSERT_EQ(picture.width, 80u);
    ASSERT_EQ(picture.height, 80u);
    const auto at = [&](std::size_t x, std::size_t y) { return picture.pixels[y * 80 + x]; };
    EXPECT_EQ(at(0, 0), 255);
    EXPECT_EQ(at(31, 31), 255);
    EXPECT_EQ(at(32, 32), 0);
    EXPECT_EQ(at(39, 39), 0);
    EXPECT_EQ(at(40, 32), 255);
    EXPECT_EQ(at(40, 40), 0);
    EXPECT_EQ(at(47, 47), 0);
    EXPECT_EQ(at(48, 48), 255);
    EXPECT_EQ(at(79, 79), 255);
}

TEST(PairingPrintout, ALinkOf29ModulesIsA37ModuleSquare) {
    // 40 bytes of link text need version 3 at level L (version 2 holds 32 bytes).
    const std::string link = "corvane://pair?v=1&host=0123456789abcdef";
    const auto code = make_qr_code(link);
    ASSERT_TRUE(code);
    ASSERT_EQ(code->size, 29u);
    // The three finder patterns: a dark ring, a light ring, a dark 3x3 core.
    for (const auto& [top, left] : {std::pair<std::size_t, std::size_t>{0, 0}, {0, 22}, {22, 0}}) {
        for (std::size_t r = 0; r < 7; ++r) {
            for (std::size_t c = 0; c < 7; ++c) {
                const bool ring = r == 0 || r == 6 || c == 0 || c == 6;
                const bool core = r >= 2 && r <= 4 && c >= 2 && c <= 4;
                EXPECT_EQ(code->at(top + r, left + c), ring || core) << top << "," << left << " " << r << "," << c;
            }
        }
    }
    const auto lines = split_lines(qr_console_text(*code));
    ASSERT_EQ(lines.size(), 19u);
    for (const auto& line : lines) EXPECT_EQ(characters(line), 37u);
    // The quiet zone: the first two text rows and the last one are blank.
    EXPECT_EQ(lines[0], std::string(37, ' '));
    EXPECT_EQ(lines[1], std::string(37, ' '));
    EXPECT_EQ(lines[18], std::string(37, ' '));
    // Module rows 4 and 5 are the finder's top edge over its ring: full blocks at both ends,
    // upper halves between.
    EXPECT_TRUE(lines[2].starts_with("    \u2588\u2580\u2580\u2580\u2580\u2580\u2588")) << lines[2];

    const test::TempFolder folder;
    const auto path = folder.path() / "qr.png";
    ASSERT_TRUE(write_grey_png(path, qr_picture(*code)));
    const auto picture = read_png(path);
    EXPECT_EQ(picture.width, 296u);
    EXPECT_EQ(picture.height, 296u);
    EXPECT_EQ(picture.bit_depth, 8);
    EXPECT_EQ(picture.colour_type, PNG_COLOR_TYPE_GRAY);
    ASSERT_EQ(picture.pixels.size(), 296u * 296u);
    for (std::size_t row = 0; row < 37; ++row) {
        for (std::size_t column = 0; column < 37; ++column) {
            const bool inside = row >= 4 && row < 33 && column >= 4 && column < 33;
            const bool dark = inside && code->at(row - 4, column - 4);
            EXPECT_EQ(picture.pixels[(row * 8 + 3) * 296 + column * 8 + 5], dark ? 0 : 255) << row << "," << column;
        }
    }
}

TEST(PairingPrintout, PrintsTheLinkItsCodeAndWhereThePictureIs) {
    const test::TempFolder folder;
    const std::string link = "corvane://pair?v=1&host=0123456789abcdef";
    Printed out;
    print_pairing_link(link, StateDir{folder.path(), false}, std::ref(out));
    const auto picture = folder.path() / "pairing-qr.png";
    const std::string expected = "\nPairing link (10 minutes, one device):\n" + link + "\n\n" +
                                 qr_console_text(*make_qr_code(link)) + "\n" +
                                 "The same code as a picture: " + picture.string() + "\n\n";
    EXPECT_EQ(out.str(), expected);
    EXPECT_EQ(read_png(picture).width, 296u);
    // The code holds the pairing secret: the picture is its owner's alone.
    const auto owner_only = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;
    EXPECT_EQ(std::filesystem::status(picture).permissions(), owner_only);

    // A second print replaces the picture, one others could read included.
    std::ofstream(picture, std::ios::app) << "garbage after the picture";
    std::filesystem::permissions(picture, owner_only | std::filesystem::perms::group_read | std::filesystem::perms::others_read);
    Printed again;
    print_pairing_link(link, StateDir{folder.path(), false}, std::ref(again));
    EXPECT_EQ(again.str(), expected);
    EXPECT_EQ(read_png(picture).pixels, qr_picture(*make_qr_code(link)).pixels);
    EXPECT_EQ(std::filesystem::status(picture).permissions(), owner_only);
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "pairing-qr.png.tmp"));
}

TEST(PairingPrintout, APictureThatCannotBeWrittenIsNotMentioned) {
    const test::TempFolder folder;
    Printed out;
    print_pairing_link("corvane://pair?v=1", StateDir{folder.path() / "missing", false}, std::ref(out));
    const auto text = out.str();
    EXPECT_TRUE(text.starts_with("\nPairing link (10 minutes, one device):\ncorvane://pair?v=1\n\n"));
    EXPECT_EQ(text.find("The same code as a picture"), std::string::npos);
    EXPECT_TRUE(text.ends_with("\n"));
}

TEST(PairingPrintout, ALinkTooLongForAnyCodePrintsOnlyTheLink) {
    const test::TempFolder folder;
    const std::string link(8000, 'x');
    Printed out;
    print_pairing_link(link, StateDir{folder.path(), false}, std::ref(out));
    EXPECT_EQ(out.str(), "\nPairing link (10 minutes, one device):\n" + link + "\n\n");
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "pairing-qr.png"));
}

}  // namespace
}  // namespace corvane::host
