/*
 * Turns raw RGB pixels into JPEG bytes held in memory through the TurboJPEG library. One function
 * checks the picture and encodes it at a given quality, and the other two are built on it: one
 * uses the fixed default quality, the other lowers the quality step by step until the file is
 * small enough. Nothing is shared between calls, since each makes and destroys its own encoder.
 */
#include "desktop/jpeg.hpp"

#include <limits>
#include <memory>

#include <turbojpeg.h>

namespace corvane::host {
namespace {

constexpr int kQualitySteps[] = {60, 45, 30, 15};

struct EncoderDeleter {
    void operator()(void* handle) const { tjDestroy(handle); }
};

Error encoding_failed(std::string reason) { return Error("JPEG encoding failed", {std::move(reason)}); }

}  // namespace

Result<std::vector<std::uint8_t>> encode_jpeg_at(std::span<const std::uint8_t> rgb, std::uint32_t width,
                                                 std::uint32_t height, int quality) {
    // A row takes three bytes a pixel, so this bound (715827882) keeps the row length within an
    // int as well as both casts below.
    constexpr auto kLargest = std::uint32_t(std::numeric_limits<int>::max() / 3);
    if (width == 0 || height == 0 || width > kLargest || height > kLargest)
        return fail(encoding_failed(fmt::format("no picture of {}x{}", width, height)));
    // The product is taken in 64 bits, where it cannot wrap for sides within the bound above.
    // TurboJPEG gets no buffer length, so this check is what keeps it from reading past the
    // pixels.
    if (rgb.size() != std::uint64_t(width) * height * 3)
        return fail(encoding_failed(fmt::format("{} bytes are no {}x{} RGB picture", rgb.size(), width, height)));
    const std::unique_ptr<void, EncoderDeleter> encoder(tjInitCompress());
    if (!encoder) return fail(encoding_failed(tjGetErrorStr2(nullptr)));
    // TurboJPEG allocates the file's buffer itself: one handed in is lost, not freed, when the
    // file outgrows it and the library moves to a larger one of its own.
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    const int status = tjCompress2(encoder.get(), rgb.data(), static_cast<int>(width), 0, static_cast<int>(height),
                                   TJPF_RGB, &buffer, &size, TJSAMP_420, quality, 0);
    if (status != 0) {
        // The reason is copied into a string of its own while the encoder that holds the text
        // still exists.
        const std::string reason = tjGetErrorStr2(encoder.get());
        tjFree(buffer);
        return fail(encoding_failed(reason));
    }
    std::vector<std::uint8_t> jpeg(buffer, buffer + size);
    tjFree(buffer);
    return jpeg;
}

Result<std::vector<std::uint8_t>> encode_jpeg(std::span<const std::uint8_t> rgb, std::uint32_t width,
                                              std::uint32_t height) {
    return encode_jpeg_at(rgb, width, height, kJpegQuality);
}

std::optional<std::vector<std::uint8_t>> encode_jpeg_within(std::span<const std::uint8_t> rgb, std::uint32_t width,
                                                            std::uint32_t height, std::size_t budget,
                                                            std::size_t cap) {
    std::vector<std::uint8_t> last;
    for (const int quality : kQualitySteps) {
        auto jpeg = encode_jpeg_at(rgb, width, height, quality);
        if (!jpeg) return std::nullopt;
        if (jpeg->size() <= budget) return std::move(*jpeg);
        last = std::move(*jpeg);
    }
    // Here `last` is the quality-15 file, already known to be over the budget. With a budget of
    // 2500 and a cap of 4000, a last file of 3000 bytes is returned and one of 5000 is not.
    if (last.size() <= cap) return last;
    return std::nullopt;
}

}  // namespace corvane::host
