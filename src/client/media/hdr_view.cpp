/*
 * Puts P010 pictures on screen through an HDR output in two steps that may run at different rates.
 * Uploading checks a picture, copies its luma and chroma planes into the output's staging memory
 * and records the visible size; presenting fits the swap chain to the window and draws what was
 * uploaded last. Both work on the state in HdrView, which remembers the sizes the textures,
 * processor and swap chain were made for, so each is remade only when a size changes. A failed
 * step leaves its entry unset or old, and a later call tries it again.
 */
#include "media/hdr_view.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace corvane::client {
namespace {

using platform::ClientArea;

// A client area of nothing (a minimised or collapsed window) still gets a view of one pixel.
ClientArea at_least_one_pixel(ClientArea area) {
    area.width = std::max(area.width, 1);
    area.height = std::max(area.height, 1);
    return area;
}

// Reads the low byte first whatever the machine's byte order, and needs no alignment of the
// address.
std::uint16_t read_word(const std::uint8_t* at) {
    return static_cast<std::uint16_t>(at[0] | at[1] << 8);
}

void write_word(std::uint8_t* at, std::uint16_t word) {
    at[0] = static_cast<std::uint8_t>(word);
    at[1] = static_cast<std::uint8_t>(word >> 8);
}

// `rows` rows of `row_bytes` from `from` (`from_pitch` apart) to `to` (`to_pitch` apart); a
// full-range picture's samples go through `studio` on the way.
void copy_rows(const std::uint8_t* from, std::size_t from_pitch, std::uint8_t* to, std::size_t to_pitch,
               std::size_t rows, std::size_t row_bytes, bool full_range, std::uint16_t (*studio)(std::uint16_t)) {
    for (std::size_t row = 0; row < rows; ++row) {
        const std::uint8_t* source = from + row * from_pitch;
        std::uint8_t* target = to + row * to_pitch;
        if (!full_range) {
            std::memcpy(target, source, row_bytes);
            continue;
        }
        // Samples are two bytes wide, so the bound leaves out an odd last byte instead of reading
        // past the row.
        for (std::size_t at = 0; at + 1 < row_bytes; at += 2) write_word(target + at, studio(read_word(source + at)));
    }
}

}  // namespace

// Maps 0..1023 onto 64..940, with 511 added so that the division rounds to nearest: 0 gives 64,
// 512 gives 502 and 1023 gives 940. The low six bits of the result are zero.
std::uint16_t studio_luma(std::uint16_t word) {
    const std::uint32_t value = word >> 6;
    return static_cast<std::uint16_t>(((value * 876 + 511) / 1023 + 64) << 6);
}

// Chroma spans 896 steps, 64..960, so the neutral value 512 stays 512 and greys keep no tint.
std::uint16_t studio_chroma(std::uint16_t word) {
    const std::uint32_t value = word >> 6;
    return static_cast<std::uint16_t>(((value * 896 + 511) / 1023 + 64) << 6);
}

// Only moves the view; the swap chain keeps its size until present_hdr_frame sees the new area.
void HdrView::follow_main_window(bool minimised) {
    if (minimised) {
        output_->show(false);
        return;
    }
    output_->show(true);
    if (auto area = output_->client_area()) output_->place(at_least_one_pixel(*area));
}

Result<HdrView> create_hdr_view(std::unique_ptr<platform::HdrOutput> output) {
    if (!output) return fail("no HDR output");
    auto area = output->client_area();
    if (!area) return fail(std::move(area.error()));
    const ClientArea size = at_least_one_pixel(*area);
    HdrView view(std::move(output));
    // With the size recorded here, the first present resizes only if the client area has changed
    // since.
    view.swap_width_ = size.width;
    view.swap_height_ = size.height;
    // A view that cannot even show black is dropped again at once.
    if (auto cleared = view.output_->clear(); !cleared) return fail(std::move(cleared.error()));
    return view;
}

Status upload_p010(HdrView& view, const P010Picture& picture, std::uint32_t visible_width,
                   std::uint32_t visible_height) {
    const std::uint64_t needed = picture.stride * picture.height * 3 / 2;
    // Two columns take four bytes in either plane: two luma samples, or one Cb and Cr pair. A
    // width of 1921 gives 3840 bytes, without the odd column.
    const std::uint64_t row_bytes = picture.width / 2 * 4;
    const HdrView::Size texture{static_cast<std::uint32_t>(picture.width & ~std::uint64_t{1}),
                                static_cast<std::uint32_t>(picture.height & ~std::uint64_t{1})};
    // A picture narrower or lower than two pixels leaves no texture to make.
    if (picture.data.size() < needed || picture.stride < row_bytes || texture.width == 0 || texture.height == 0 ||
        picture.width > 0xFFFF'FFFFu || picture.height > 0xFFFF'FFFFu) {
        return fail("a P010 picture of {} bytes does not fit {}x{}", picture.data.size(), picture.stride,
                    picture.height);
    }
    if (view.textures_ != texture) {
        // The processor and output view depend on the textures, so they are forgotten first. If
        // making the textures fails, textures_ stays empty: the next upload tries again and a
        // present until then shows black.
        view.processor_.reset();
        view.output_view_ = false;
        view.textures_.reset();
        if (auto made = view.output_->make_textures(texture.width, texture.height); !made) return made;
        view.textures_ = texture;
    }
    view.visible_ = {visible_width, visible_height};

    // Once mapping succeeds, every way out below has to unmap.
    auto mapped = view.output_->map_staging();
    if (!mapped) return fail(std::move(mapped.error()).context("the P010 texture cannot be written"));
    const std::size_t pitch = mapped->row_pitch;
    // A mapped pitch shorter than the row cuts the row, so no write runs into the next one.
    const std::size_t copied = std::min<std::size_t>(pitch, row_bytes);
    if (mapped->data == nullptr || mapped->size < pitch * texture.height / 2 * 3) {
        view.output_->unmap_and_copy();
        return fail("the P010 texture cannot be written: it holds {} bytes", mapped->size);
    }
    const std::uint8_t* luma = picture.data.data();
    // The source chroma follows all decoded rows, the target's follows the even texture height:
    // for 1081 rows they start after 1081 and 1080 rows.
    const std::uint8_t* chroma = luma + picture.stride * picture.height;
    copy_rows(luma, picture.stride, mapped->data, pitch, texture.height, copied, picture.full_range, studio_luma);
    copy_rows(chroma, picture.stride, mapped->data + pitch * texture.height, pitch, texture.height / 2, copied,
              picture.full_range, studio_chroma);
    view.output_->unmap_and_copy();
    return {};
}

Status present_hdr_frame(HdrView& view, const platform::PixelRect& source, const platform::PixelRect& destination) {
    auto area = view.output_->client_area();
    if (!area) return fail(std::move(area.error()));
    const ClientArea size = at_least_one_pixel(*area);
    view.output_->place(size);
    if (size.width != view.swap_width_ || size.height != view.swap_height_) {
        // Cleared before the resize, while the recorded size changes only after it succeeds, so a
        // failed resize is tried again at the next present.
        view.output_view_ = false;
        view.processor_.reset();
        if (auto resized = view.output_->resize(size.width, size.height); !resized) {
            return fail(std::move(resized.error()).context("the swap chain cannot take the window's size"));
        }
        view.swap_width_ = size.width;
        view.swap_height_ = size.height;
    }
    if (!view.textures_) return view.output_->clear();

    const HdrView::ProcessorFor wanted{*view.textures_, size.width, size.height};
    if (view.processor_ != wanted) {
        view.processor_.reset();
        view.output_view_ = false;
        if (auto made = view.output_->make_processor(wanted.texture.width, wanted.texture.height, wanted.window_width,
                                                     wanted.window_height);
            !made) {
            return made;
        }
        view.processor_ = wanted;
    }
    if (!view.output_view_) {
        if (auto made = view.output_->make_output_view(); !made) {
            return fail(std::move(made.error()).context("the video processor cannot draw into the swap chain"));
        }
        view.output_view_ = true;
    }
    // Rows and columns the decoder added to fill its blocks never show.
    platform::PixelRect shown = source;
    // Compared in 64 bits, since a visible size above the signed 32-bit range would turn negative
    // if cast first. A bottom edge of 1088 with 1080 visible rows becomes 1080.
    const auto limit = [](std::int32_t edge, std::uint32_t visible) {
        return static_cast<std::int32_t>(std::min<std::int64_t>(edge, visible));
    };
    shown.right = limit(shown.right, view.visible_.width);
    shown.bottom = limit(shown.bottom, view.visible_.height);
    if (auto drawn = view.output_->draw(shown, destination); !drawn) {
        return fail(std::move(drawn.error()).context("the video processor refused the picture"));
    }
    return {};
}

}  // namespace corvane::client
