#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/base/error.hpp"
#include "corvane/host/state_dir.hpp"

// The pairing link as the host prints it when a pairing window opens at start: the link, its QR
// code drawn with half blocks in the console, and the same code as "pairing-qr.png" in the host
// state folder, for a device that scans a picture rather than a screen.
namespace corvane::host {

// A QR code's square of modules, row by row, true for a dark module.
struct QrModules {
    std::size_t size = 0;  // modules a side
    std::vector<bool> dark;

    bool at(std::size_t row, std::size_t column) const { return dark[row * size + column]; }
};

// The QR code of the text's bytes: error correction level L, the smallest version that holds
// them, segment modes chosen to make it smallest. None when no QR code holds the text.
std::optional<QrModules> make_qr_code(std::string_view text);

// Light modules around the code on every side.
inline constexpr std::size_t kQuietZone = 4;

// The code with its quiet zone as text: two module rows to a text row, one character a column
// (" ", "▄", "▀" or "█" for light/light, light/dark, dark/light and dark/dark, upper module
// first); a last row without a partner has a light lower half. Rows are joined by line feeds,
// with none after the last.
std::string qr_console_text(const QrModules& code);

// The picture: 8 pixels a module and the quiet zone, one grey byte a pixel (0 dark, 255
// light), rows top-down.
inline constexpr std::size_t kPixelsPerModule = 8;
struct GreyPicture {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels;
};
GreyPicture qr_picture(const QrModules& code);

// Writes the picture as an 8-bit greyscale PNG file for its owner alone, in place of any earlier
// file of that name.
Status write_grey_png(const std::filesystem::path& path, const GreyPicture& picture);

// The file the picture goes to, in the host state folder.
inline constexpr std::string_view kPairingPictureFile = "pairing-qr.png";

// Prints an empty line, "Pairing link (10 minutes, one device):", the link and an empty line;
// then, when the link fits a QR code, the code as text and "The same code as a picture: {}"
// with an empty line once the picture is written. Never fails: without a code nothing follows
// the link, and a picture that cannot be written is not mentioned.
// Each text goes to `write` whole, in order.
void print_pairing_link(std::string_view link, const StateDir& state,
                        const std::function<void(std::string_view text)>& write);

}  // namespace corvane::host
