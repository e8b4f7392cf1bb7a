#include "media/picture_conversion.hpp"

#include <algorithm>
#include <cstddef>
#include <vector>

#include "corvane/base/cpu_features.hpp"

#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace corvane::client {
namespace {

// BT.709 with Kr 0.2126 and Kb 0.0722, × 1024. Studio range stretches luma by 255 / 219 after
// taking 16 off and chroma by 255 / 224; full range uses the samples as they are.
struct Coefficients {
    std::int32_t luma_scale;
    std::int32_t luma_offset;
    std::int32_t red_from_cr;
    std::int32_t green_from_cb;
    std::int32_t green_from_cr;
    std::int32_t blue_from_cb;
};

constexpr Coefficients kStudioRange{1192, -19072, 1836, 218, 546, 2163};
constexpr Coefficients kFullRange{1024, 0, 1613, 192, 479, 1900};

std::uint8_t clamp_byte(std::int32_t scaled) {
    // An arithmetic shift: the division rounds toward minus infinity.
    return static_cast<std::uint8_t>(std::clamp(scaled >> 10, 0, 255));
}

// Where a row's samples start: `Step`-byte samples (1 for NV12, 2 for P010, whose top 8 bits are
// its second byte), the chroma plane after the decoded rows of luma.
struct Planes {
    const std::uint8_t* luma;
    const std::uint8_t* chroma;
    std::size_t stride;
};

Planes planes_of(const PictureLayout& layout, const std::uint8_t* bytes) {
    return {bytes, bytes + std::size_t{layout.stride} * layout.decoded_height, layout.stride};
}

// Columns [from, to) of row y, one pixel at a time: the form every faster one must match byte
// for byte.
// `Bgr` writes blue first and red third (the window's screen order), else red first.
template <std::size_t Step, bool Bgr>
void convert_span_scalar(const Planes& planes, std::size_t y, std::size_t from, std::size_t to, const Coefficients& c,
                         std::uint8_t* out) {
    constexpr std::size_t kRed = Bgr ? 2 : 0;
    constexpr std::size_t kBlue = Bgr ? 0 : 2;
    const std::uint8_t* luma = planes.luma + y * planes.stride + (Step - 1);
    const std::uint8_t* chroma = planes.chroma + (y / 2) * planes.stride + (Step - 1);
    for (std::size_t x = from; x < to; ++x) {
        const std::size_t pair = (x / 2) * 2 * Step;
        const std::int32_t cb = chroma[pair] - 128;
        const std::int32_t cr = chroma[pair + Step] - 128;
        const std::int32_t yc = luma[x * Step] * c.luma_scale + c.luma_offset;
        out[4 * x + kRed] = clamp_byte(yc + cr * c.red_from_cr);
        out[4 * x + 1] = clamp_byte(yc - cb * c.green_from_cb - cr * c.green_from_cr);
        out[4 * x + kBlue] = clamp_byte(yc + cb * c.blue_from_cb);
        out[4 * x + 3] = 255;
    }
}

#if defined(__SSE2__)
// Both vector forms work in 32-bit lanes with the very sums of the scalar form: the products
// come from multiply-add of 16-bit pairs (a sample and its coefficient, or a chroma pair and
// two), the sums are shifted arithmetically, and the clamp to 0..255 is the saturation of the
// two packs (to 16 bits, which the shifted sums always fit, then to unsigned bytes).
std::int32_t pair_of(std::int32_t low, std::int32_t high) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint16_t>(low)) |
                                     static_cast<std::uint32_t>(static_cast<std::uint16_t>(high)) << 16);
}

struct Sse2Constants {
    explicit Sse2Constants(const Coefficients& c)
        : luma(_mm_set1_epi32(pair_of(c.luma_scale, 0))),
          offset(_mm_set1_epi32(c.luma_offset)),
          red(_mm_set1_epi32(pair_of(0, c.red_from_cr))),
          green(_mm_set1_epi32(pair_of(-c.green_from_cb, -c.green_from_cr))),
          blue(_mm_set1_epi32(pair_of(c.blue_from_cb, 0))) {}
    __m128i luma, offset, red, green, blue;
};

// Eight pixels of one channel from their luma terms and the chroma term of each of their four
// chroma pairs.
inline __m128i sse2_channel(__m128i luma_low, __m128i luma_high, __m128i pairs) {
    const __m128i low = _mm_add_epi32(luma_low, _mm_unpacklo_epi32(pairs, pairs));
    const __m128i high = _mm_add_epi32(luma_high, _mm_unpackhi_epi32(pairs, pairs));
    return _mm_packs_epi32(_mm_srai_epi32(low, 10), _mm_srai_epi32(high, 10));
}

// Columns [0, whole) of row y, eight at a time; `whole` is a multiple of 8.
template <std::size_t Step, bool Bgr>
void convert_span_sse2(const Planes& planes, std::size_t y, std::size_t whole, const Coefficients& c,
                       std::uint8_t* out) {
    const Sse2Constants k(c);
    const __m128i zero = _mm_setzero_si128();
    const __m128i half = _mm_set1_epi16(128);
    const __m128i opaque = _mm_set1_epi16(255);
    const std::uint8_t* luma_row = planes.luma + y * planes.stride;
    const std::uint8_t* chroma_row = planes.chroma + (y / 2) * planes.stride;
    for (std::size_t x = 0; x < whole; x += 8) {
        __m128i luma;
        __m128i chroma;
        if constexpr (Step == 1) {
            luma = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(luma_row + x)), zero);
            chroma = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(chroma_row + x)), zero);
        } else {
            luma = _mm_srli_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(luma_row + 2 * x)), 8);
            chroma = _mm_srli_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(chroma_row + 2 * x)), 8);
        }
        chroma = _mm_sub_epi16(chroma, half);  // Cb, Cr of four pairs
        const __m128i luma_low = _mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(luma, zero), k.luma), k.offset);
        const __m128i luma_high = _mm_add_epi32(_mm_madd_epi16(_mm_unpackhi_epi16(luma, zero), k.luma), k.offset);
        const __m128i red = sse2_channel(luma_low, luma_high, _mm_madd_epi16(chroma, k.red));
        const __m128i green = sse2_channel(luma_low, luma_high, _mm_madd_epi16(chroma, k.green));
        const __m128i blue = sse2_channel(luma_low, luma_high, _mm_madd_epi16(chroma, k.blue));
        const __m128i red_blue = Bgr ? _mm_packus_epi16(blue, red) : _mm_packus_epi16(red, blue);
        const __m128i green_alpha = _mm_packus_epi16(green, opaque);
        const __m128i red_green = _mm_unpacklo_epi8(red_blue, green_alpha);
        const __m128i blue_alpha = _mm_unpackhi_epi8(red_blue, green_alpha);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * x), _mm_unpacklo_epi16(red_green, blue_alpha));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * x + 16), _mm_unpackhi_epi16(red_green, blue_alpha));
    }
}

// The same sixteen pixels at a time: each 128-bit half does what the SSE2 form does for eight
// (unpacking and packing stay within a half), and the halves meet again at the stores.
#define CORVANE_AVX2 __attribute__((target("avx2")))

CORVANE_AVX2 inline __m256i avx2_channel(__m256i luma_low, __m256i luma_high, __m256i pairs) {
    const __m256i low = _mm256_add_epi32(luma_low, _mm256_unpacklo_epi32(pairs, pairs));
    const __m256i high = _mm256_add_epi32(luma_high, _mm256_unpackhi_epi32(pairs, pairs));
    return _mm256_packs_epi32(_mm256_srai_epi32(low, 10), _mm256_srai_epi32(high, 10));
}

// Columns [0, whole) of row y, sixteen at a time; `whole` is a multiple of 16.
template <std::size_t Step, bool Bgr>
CORVANE_AVX2 void convert_span_avx2(const Planes& planes, std::size_t y, std::size_t whole, const Coefficients& c,
                                    std::uint8_t* out) {
    const __m256i luma_k = _mm256_set1_epi32(pair_of(c.luma_scale, 0));
    const __m256i offset = _mm256_set1_epi32(c.luma_offset);
    const __m256i red_k = _mm256_set1_epi32(pair_of(0, c.red_from_cr));
    const __m256i green_k = _mm256_set1_epi32(pair_of(-c.green_from_cb, -c.green_from_cr));
    const __m256i blue_k = _mm256_set1_epi32(pair_of(c.blue_from_cb, 0));
    const __m256i zero = _mm256_setzero_si256();
    const __m256i half = _mm256_set1_epi16(128);
    const __m256i opaque = _mm256_set1_epi16(255);
    const std::uint8_t* luma_row = planes.luma + y * planes.stride;
    const std::uint8_t* chroma_row = planes.chroma + (y / 2) * planes.stride;
    for (std::size_t x = 0; x < whole; x += 16) {
        __m256i luma;
        __m256i chroma;
        if constexpr (Step == 1) {
            luma = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(luma_row + x)));
            chroma = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(chroma_row + x)));
        } else {
            luma = _mm256_srli_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(luma_row + 2 * x)), 8);
            chroma = _mm256_srli_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(chroma_row + 2 * x)), 8);
        }
        chroma = _mm256_sub_epi16(chroma, half);
        const __m256i luma_low = _mm256_add_epi32(_mm256_madd_epi16(_mm256_unpacklo_epi16(luma, zero), luma_k), offset);
        const __m256i luma_high =
            _mm256_add_epi32(_mm256_madd_epi16(_mm256_unpackhi_epi16(luma, zero), luma_k), offset);
        const __m256i red = avx2_channel(luma_low, luma_high, _mm256_madd_epi16(chroma, red_k));
        const __m256i green = avx2_channel(luma_low, luma_high, _mm256_madd_epi16(chroma, green_k));
        const __m256i blue = avx2_channel(luma_low, luma_high, _mm256_madd_epi16(chroma, blue_k));
        const __m256i red_blue = Bgr ? _mm256_packus_epi16(blue, red) : _mm256_packus_epi16(red, blue);
        const __m256i green_alpha = _mm256_packus_epi16(green, opaque);
        const __m256i red_green = _mm256_unpacklo_epi8(red_blue, green_alpha);
        const __m256i blue_alpha = _mm256_unpackhi_epi8(red_blue, green_alpha);
        const __m256i first = _mm256_unpacklo_epi16(red_green, blue_alpha);   // pixels 0-3 and 8-11
        const __m256i second = _mm256_unpackhi_epi16(red_green, blue_alpha);  // pixels 4-7 and 12-15
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4 * x), _mm256_permute2x128_si256(first, second, 0x20));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4 * x + 32),
                            _mm256_permute2x128_si256(first, second, 0x31));
    }
}
#undef CORVANE_AVX2
#endif

ConversionPath resolve(ConversionPath path) {
#if defined(__SSE2__)
    if (path == ConversionPath::Fastest) return has_avx2() ? ConversionPath::Avx2 : ConversionPath::Sse2;
    if (path == ConversionPath::Avx2 && !has_avx2()) return ConversionPath::Sse2;
    return path;
#else
    (void)path;
    return ConversionPath::Scalar;
#endif
}

template <std::size_t Step, bool Bgr>
void convert_rows(const PictureLayout& layout, const std::uint8_t* bytes, const Coefficients& c, ConversionPath path,
                  std::size_t first_row, std::size_t end_row, std::uint8_t* rgba) {
    const Planes planes = planes_of(layout, bytes);
    const std::size_t width = layout.visible_width;
    std::size_t whole = 0;
#if defined(__SSE2__)
    if (path == ConversionPath::Avx2) whole = width / 16 * 16;
    if (path == ConversionPath::Sse2) whole = width / 8 * 8;
#endif
    for (std::size_t y = first_row; y < end_row; ++y) {
        std::uint8_t* out = rgba + y * width * 4;
#if defined(__SSE2__)
        if (path == ConversionPath::Avx2) convert_span_avx2<Step, Bgr>(planes, y, whole, c, out);
        if (path == ConversionPath::Sse2) convert_span_sse2<Step, Bgr>(planes, y, whole, c, out);
#endif
        convert_span_scalar<Step, Bgr>(planes, y, whole, width, c, out);
    }
}

}  // namespace

Status convert_to_rgba(const PictureLayout& layout, const platform::MediaSample& sample, std::span<std::uint8_t> rgba,
                       ConversionPath path, PixelOrder order) {
    const auto bytes = visible_picture_bytes(layout, sample, PictureUse::Rgba);
    if (!bytes) return fail(bytes.error());
    if (auto room = check_rgba_room(layout, rgba); !room) return room;
    const Coefficients& c = layout.full_range ? kFullRange : kStudioRange;
    const ConversionPath chosen = resolve(path);
    const bool bgr = order == PixelOrder::Bgrx;
    if (layout.p010) {
        (bgr ? convert_rows<2, true> : convert_rows<2, false>)(layout, bytes->data(), c, chosen, 0,
                                                              layout.visible_height, rgba.data());
    } else {
        (bgr ? convert_rows<1, true> : convert_rows<1, false>)(layout, bytes->data(), c, chosen, 0,
                                                              layout.visible_height, rgba.data());
    }
    return {};
}

Result<P010Picture> copy_p010(const PictureLayout& layout, const platform::MediaSample& sample) {
    const auto bytes = picture_bytes(layout, sample, PictureUse::P010);
    if (!bytes) return fail(bytes.error());
    return P010Picture{
        .data = std::vector<std::uint8_t>(bytes->begin(), bytes->begin() + static_cast<std::ptrdiff_t>(layout.buffer_size())),
        .stride = layout.stride,
        .width = layout.decoded_width,
        .height = layout.decoded_height,
        .full_range = layout.full_range,
    };
}

}  // namespace corvane::client
