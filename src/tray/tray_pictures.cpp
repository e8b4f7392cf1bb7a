/*
 * Writes the panes and icons as PNG files without opening a window, and carries out a menu entry
 * by its label. render_pictures asks the host for its live state first, then takes one sample
 * snapshot through a series of changes and draws it at each stage. Pane pictures pass through
 * write_pane_picture, which also prints their size and zones, while icons go straight to
 * write_png_rgb. A view only points at its snapshot, so each picture has to be written before the
 * snapshot changes again. The first picture that fails ends the export.
 */
#include "tray_pictures.hpp"

#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <memory>

#include <fmt/format.h>
#include <png.h>

#include "corvane/base/text.hpp"
#include "corvane/base/number_text.hpp"
#include "corvane/host/control_client.hpp"
#include "corvane/host/control_reply.hpp"
#include "corvane/tray/tray_icon_picture.hpp"
#include "menu_hosts.hpp"
#include "tray_menu.hpp"
#include "tray_options.hpp"
#include "tray_window.hpp"

namespace corvane::tray {

namespace {

constexpr std::size_t kPngBuffer = 8192;
// Each icon pixel becomes a block of 8x8, so a 16 pixel icon fills a picture of 128x128.
constexpr int kIconEnlargement = 8;

// Closes the file on every way out of write_png_rgb. The result of fclose is dropped, which is why
// that function flushes and checks before it returns.
struct FileClose {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

// libpng reports a failure by jumping back to the last setjmp; nothing with a destructor lives
// between here and the library's frames.
[[noreturn]] void png_jump_back(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void png_ignore_warning(png_structp, png_const_charp) {}

// A libpng failure jumps back to the setjmp, which then returns nonzero, and the function answers
// false. The jump is good only while this frame is live, so the writing calls stay in here, and
// the frame holds nothing but plain pointers and numbers. The caller owns the rows and the
// structs.
bool write_png_rows(png_structp png, png_infop info, int width, int height, png_bytep* rows) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8, PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    png_write_image(png, rows);
    png_write_end(png, nullptr);
    return true;
}

// Lays the icon on a plain grey, since the PNG has no alpha, and enlarges it without smoothing so
// that single pixels can be seen.
std::vector<std::uint8_t> enlarged_icon(std::uint8_t kind, std::uint32_t colour, int grey, std::uint32_t size) {
    const auto icon = draw_tray_icon(size, kind, colour);
    const std::size_t side = static_cast<std::size_t>(size) * kIconEnlargement;
    std::vector<std::uint8_t> rgb(side * side * 3);
    for (std::size_t y = 0; y < size; ++y) {
        for (std::size_t x = 0; x < size; ++x) {
            const auto* pixel = &icon[(y * size + x) * 4];
            const double a = pixel[3] / 255.0;
            std::uint8_t composed[3];
            for (int c = 0; c < 3; ++c) {
                // The icon's bytes run blue, green, red, alpha, so 2 - c turns them into RGB
                // order. White at alpha 128 over grey 32 gives 255 * 0.502 + 32 * 0.498, rounded
                // to 144.
                const double v = pixel[2 - c] * a + grey * (1 - a);
                composed[c] = static_cast<std::uint8_t>(std::clamp(std::round(v), 0.0, 255.0));
            }
            for (std::size_t dy = 0; dy < kIconEnlargement; ++dy) {
                for (std::size_t dx = 0; dx < kIconEnlargement; ++dx) {
                    // For a 16 pixel icon a row is 128 pixels: x = 3, y = 1, dx = 4, dy = 2 lands
                    // on row 10, column 28, which is byte (10 * 128 + 28) * 3 = 3924.
                    auto* out = &rgb[((y * kIconEnlargement + dy) * side + x * kIconEnlargement + dx) * 3];
                    std::copy_n(composed, 3, out);
                }
            }
        }
    }
    return rgb;
}

// The view borrows the snapshot, which must outlive it. Null stands for a host that gave no
// answer.
PaneView sample_view(const host::Snapshot* snapshot, bool pairing) {
    return PaneView{.snapshot = snapshot, .pairing = pairing};
}

}  // namespace

Status write_png_rgb(const std::filesystem::path& path, int width, int height, std::span<const std::uint8_t> rgb) {
    // Checked before the file is opened, so a bad size does not empty an existing picture. Rows
    // are packed without padding: 128x128 needs 49152 bytes, and extra bytes are ignored. The cast
    // makes the product a size_t, out of reach of int overflow.
    if (width <= 0 || height <= 0 || rgb.size() < static_cast<std::size_t>(width) * height * 3) {
        return fail("a picture of {}x{} pixels cannot be written", width, height);
    }
    const std::unique_ptr<std::FILE, FileClose> file(std::fopen(path.c_str(), "wb"));
    if (!file) return fail("{} cannot be written: {}", path.string(), std::strerror(errno));
    // The buffer has to be set before anything else is done with the stream.
    std::setvbuf(file.get(), nullptr, _IOFBF, kPngBuffer);
    // Null also comes back when the library does not fit the header's version.
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, png_jump_back, png_ignore_warning);
    if (png == nullptr) return fail("the PNG writer does not start");
    png_infop info = png_create_info_struct(png);
    // Built here and not beside the setjmp, so a jump never skips the vector's destructor. The
    // pointers lead into the caller's pixels, and the const_cast is there because libpng's row
    // type is not const.
    std::vector<png_bytep> rows(static_cast<std::size_t>(height));
    for (int y = 0; y < height; ++y) rows[static_cast<std::size_t>(y)] = const_cast<png_bytep>(rgb.data() + static_cast<std::size_t>(y) * width * 3);
    png_init_io(png, file.get());
    const bool written = info != nullptr && write_png_rows(png, info, width, height, rows.data());
    // Reached after success and failure alike, also when the info struct could not be made.
    png_destroy_write_struct(&png, info != nullptr ? &info : nullptr);
    if (!written) return fail("{} cannot be written as a PNG", path.string());
    // Bytes may still sit in the buffer, so a full disk can show up as late as this flush.
    if (std::fflush(file.get()) != 0 || std::ferror(file.get())) return fail("{} cannot be written: {}", path.string(), std::strerror(errno));
    return {};
}

// The number is used twice, as the last digit of the seconds and as the decimal of the frame rate:
// 3 gives 03:59:13 and 59.3 fps. It should be 0 to 9, since 12 would make the time 03:59:112.
std::string sample_log_line(int n) {
    return fmt::format(
        "2026-12-01T03:59:1{}.252123Z  INFO corvane: stats: 3392x1908 display, 59.{} fps, 18420 kbps, encode 4.7 ms, dropped 0, rtt 3 ms via DirectLocal",
        n, n);
}

// Fixed values, with nothing read from this PC, so pictures from two runs can be compared. The
// second device has no pairing time, which shows how the pane deals with that.
host::Snapshot sample_snapshot() {
    host::Snapshot s;
    s.host_name = "DESKTOP";
    s.device_id = "3f6a0c9e8b7d4a2f1e5c3b9a8d7e6f5a4b3c2d1e0f9a8b7c6d5e4f3a2b1c0d9e";
    s.service_url = "wss://signal.example.net";
    s.source = "display";
    s.input = "inject";
    s.session = host::SessionInfo{
        .client_name = "Galaxy Tab",
        .path = "direct (LAN)",
        .stream = host::StreamInfo{.width = 3392, .height = 1908, .source = "display", .display = 1, .bitrate = 40000000,
                                   .fps = 59.8, .kbps = 18420.0},
        .rtt_ms = 3,
        .client_fps = 59.6,
        .client_decode_ms = 2.4,
        .client_frame_age_ms = 21.5,
    };
    s.paired = {
        host::Device{.device_id = "a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f90", .name = "Galaxy Tab",
                     .paired_at = 1764561600},
        host::Device{.device_id = "0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0", .name = "Phone"},
    };
    for (int n = 0; n < 6; ++n) s.log.push_back(sample_log_line(n));
    s.sessions = 1;
    s.as_service = true;
    s.service_connected = true;
    s.may_manage = true;
    return s;
}

std::string zone_list(std::span<const HitZone> zones) {
    std::string out;
    for (const auto& zone : zones) {
        if (!out.empty()) out += "; ";
        // The point is the middle of the zone in whole pixels: a zone from 10,20 to 50,41 is given
        // as 30,30.
        out += fmt::format("{}{} at {},{}", action_debug_text(zone.action), zone.enabled ? "" : " (off)",
                           (zone.rect.left + zone.rect.right) / 2, (zone.rect.top + zone.rect.bottom) / 2);
    }
    return out;
}

Status write_pane_picture(const std::filesystem::path& folder, std::string_view name, const PaneView& view, bool dark, double scale) {
    const auto picture = render_pane_picture(view, scale, dark);
    if (!picture) return fail("no picture");
    if (auto written = write_png_rgb(folder / fmt::format("{}.png", name), picture->width, picture->height, picture->rgb); !written) {
        return written;
    }
    fmt::print("{}.png  {}x{}  {}\n", name, picture->width, picture->height, zone_list(picture->zones));
    // Output to a pipe is buffered, so the flush lets a reader see each line as soon as its file
    // is there.
    std::fflush(stdout);
    return {};
}

// A host that does not answer is no failure: the line says so and the samples are still drawn.
// Pictures written before a failure stay in the folder.
Status render_pictures(std::string_view pipe_name, const std::filesystem::path& folder, double scale) {
    std::error_code error;
    // An existing folder is not an error here, so the export can be run again into the same one.
    std::filesystem::create_directories(folder, error);
    if (error) return fail("{} cannot be made: {}", folder.string(), error.message());

    if (auto reply = host::send_control_command(pipe_name, host::command::State{})) {
        fmt::print("the host at {} answers: {}\n", pipe_name, host::write_reply(*reply));
        for (const auto& [name, pairing] : {std::pair("live-status", false), std::pair("live-pairing", true)}) {
            if (auto written = write_pane_picture(folder, name, sample_view(&reply->state, pairing), false, scale); !written) return written;
        }
    } else {
        fmt::print("no host at {}: {}\n", pipe_name, reply.error().chain_text());
    }

    struct Picture {
        std::string name;
        PaneView view;
        bool dark = false;
    };
    auto state = sample_snapshot();
    auto write = [&](const Picture& picture) { return write_pane_picture(folder, picture.name, picture.view, picture.dark, scale); };
    for (const auto& picture : {Picture{"status", sample_view(&state, false)}, Picture{"status-dark", sample_view(&state, false), true}}) {
        if (auto written = write(picture); !written) return written;
    }
    // These changes carry over: the pairing pictures below also have no log and no session, and
    // keep the service error.
    state.log.clear();
    state.may_manage = false;
    state.session.reset();
    state.service_error = "replaced";
    state.service_connected = false;
    if (auto written = write({"status-not-administrator", sample_view(&state, false)}); !written) return written;
    if (auto written = write({"status-not-running", sample_view(nullptr, false)}); !written) return written;

    state.pairing_open = true;
    state.may_manage = true;
    state.pairing_link = "corvane://pair?v=1&host=3f6a0c9e8b7d4a2f1e5c3b9a8d7e6f5a4b3c2d1e0f9a8b7c6d5e4f3a2b1c0d9e&secret=Zk3r2AkCd6GmO7iC&svc=wss%3A%2F%2Fsignal.example.net&name=DESKTOP";
    for (const auto& picture : {Picture{"pairing-code", sample_view(&state, true)}, Picture{"pairing-code-dark", sample_view(&state, true), true}}) {
        if (auto written = write(picture); !written) return written;
    }
    state.request = host::Request{.device_id = "9c8b7a6f5e4d3c2b1a0f9e8d7c6b5a4f3e2d1c0b9a8f7e6d5c4b3a2f1e0d9c8b", .name = "Pixel 9",
                                  .code = "482913", .seconds_left = 57};
    // Readiness to approve belongs to the view and not to the snapshot, so both views can share
    // one state and differ in this flag alone.
    auto armed = sample_view(&state, true);
    armed.approve_ready = true;
    for (const auto& picture : {Picture{"pairing-request", sample_view(&state, true)}, Picture{"pairing-request-armed", armed},
                                Picture{"pairing-request-armed-dark", armed, true}}) {
        if (auto written = write(picture); !written) return written;
    }
    // With the request and the link gone, the two pictures drawn from this state differ only in
    // the note about the finished pairing.
    state.request.reset();
    state.pairing_link.reset();
    auto done = sample_view(&state, true);
    done.paired_note = "Paired with Pixel 9.";
    auto problem = sample_view(nullptr, true);
    problem.error_note = "The Corvane host is not running.";
    for (const auto& picture : {Picture{"pairing-done", done}, Picture{"pairing-closed", sample_view(&state, true)},
                                Picture{"pairing-problem", problem}}) {
        if (auto written = write(picture); !written) return written;
    }

    // Four kinds, two themes and two sizes make 16 files, such as icon-idle-dark-16.png. The
    // theme's word describes the background, so dark has the white icon on a dark grey.
    const std::pair<const char*, std::uint8_t> kinds[] = {{"off", 0}, {"idle", 1}, {"session", 2}, {"asking", 3}};
    struct Theme {
        const char* word;
        std::uint32_t colour;
        int grey;
    };
    const Theme themes[] = {{"dark", 0xFFFFFF, 32}, {"light", 0x202020, 240}};
    for (const auto& [word, kind] : kinds) {
        for (const auto& theme : themes) {
            for (const std::uint32_t size : {16u, 32u}) {
                const auto rgb = enlarged_icon(kind, theme.colour, theme.grey, size);
                const int side = static_cast<int>(size) * kIconEnlargement;
                if (auto written = write_png_rgb(folder / fmt::format("icon-{}-{}-{}.png", word, theme.word, size), side, side, rgb);
                    !written) {
                    return written;
                }
            }
        }
    }
    fmt::print("pictures are in {}\n", folder.string());
    return {};
}

// The entry that opens the window without a host is tried first, with or without the ellipsis, and
// the host list is not read for it. Other labels must equal an item's text exactly; where two
// items share a text, the first is taken. The failure text lists the labels there are.
Status choose_menu_entry(std::string_view label, const std::vector<std::string>& window_args) {
    if (label == "Open Corvane…" || label == "Open Corvane") return open_client_window(std::nullopt, window_args);
    const auto hosts = read_menu_hosts(window_args);
    const auto items = menu_host_items(hosts);
    for (const auto& [text, host_id] : items) {
        if (text == label) return open_client_window(host_id, window_args);
    }
    return fail("the menu has no {}; it has: {}{}", debug_quote(label), debug_quote("Open Corvane…"), join_item_texts(items));
}

}  // namespace corvane::tray
