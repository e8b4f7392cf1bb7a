/*
 * Saves one JPEG per monitor into a given folder and prints each picture's size and the time it
 * took. The first failure ends the command, and pictures written before it stay in the folder.
 */
#include <cerrno>
#include <chrono>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "corvane/host/media_commands.hpp"
#include "corvane/platform/monitors.hpp"
#include "desktop/window_pictures.hpp"
#include "program/command_numbers.hpp"

namespace corvane::host {

Status preview_test_command(Words args, std::ostream& out) {
    const auto folder = option_value(args, "--out-dir");
    if (!folder) return fail("--out-dir DIR is required");
    auto width = unsigned_option<std::uint32_t>(args, "--width", "a whole number of pixels");
    if (!width) return fail(std::move(width.error()));
    auto monitors = platform::list_monitors();
    if (!monitors) return fail(std::move(monitors.error()));
    const auto windows = platform::system_top_level_windows();
    for (const auto& monitor : *monitors) {
        // The measured time covers both making the picture and writing it, but not the listing of
        // monitors and windows.
        const auto start = std::chrono::steady_clock::now();
        const platform::ScreenRect rect{monitor.left, monitor.top, monitor.right, monitor.bottom};
        auto picture = display_picture_jpeg(*windows, rect, width->value_or(320));
        if (!picture) return fail(std::move(picture.error()));
        const std::string path = fmt::format("{}/display-{}.jpg", *folder, monitor.id);
        // An earlier file of the same name is replaced. The folder itself is not created here, so
        // a missing one shows up as a failed open.
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        if (file.is_open()) {
            file.write(reinterpret_cast<const char*>(picture->jpeg.data()),
                       static_cast<std::streamsize>(picture->jpeg.size()));
            // Closing flushes what the stream still buffers, so a write that fails late is seen by
            // the check below, as is a file that never opened.
            file.close();
        }
        if (!file) {
            return fail(Error(fmt::format("could not write {}", path), {std::error_code(errno, std::generic_category()).message()}));
        }
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        out << fmt::format("display {}: {}x{}, {} bytes in {:.1f} ms -> {}\n", monitor.id, picture->width,
                           picture->height, picture->jpeg.size(), ms, path);
    }
    return {};
}

}  // namespace corvane::host
