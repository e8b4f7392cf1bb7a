/*
 * Turns a rectangle of an RGB picture into P010, one output line at a time. taps names the two
 * input lines and columns to mix, LinearLines delivers the lines in linear light, and each mixed
 * pixel goes through the BT.2020 matrix and the PQ table before its luma is stored. The coded
 * pixels are also summed over two lines, and each odd line turns the sums into a chroma row. The
 * curve tables are built on first use and only read afterwards. Output lines must be taken in
 * ascending order, since line cache and chroma sums count on it.
 */
#include "linux/p010_conversion.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <vector>

namespace corvane::platform {
namespace {

// SMPTE ST 2084.
constexpr double kM1 = 0.1593017578125;
constexpr double kM2 = 78.84375;
constexpr double kC1 = 0.8359375;
constexpr double kC2 = 18.8515625;
constexpr double kC3 = 18.6875;

// The clamp keeps pow away from negative bases, whose fractional powers are NaN, and gives a table
// point just above 1.0 the value at 1.0.
double pq_exact(double light) {
    const double power = std::pow(std::clamp(light, 0.0, 1.0), kM1);
    return std::pow((kC1 + kC2 * power) / (1 + kC3 * power), kM2);
}

// scRGB's 1.0, in the PQ curve's units of 10,000 nits.
constexpr float kScRgbWhite = 80.0f / 10000.0f;

// The table spans 2^-24 .. 1 of the curve's input, indexed by the float's bits without their 13
// lowest mantissa bits: 1024 points per octave, evenly spread within each octave, where the curve
// is smooth enough for a straight line between neighbours.
constexpr std::uint32_t kTableStart = 0x33800000;  // 2^-24
constexpr std::uint32_t kTableEnd = 0x3F800000;  // 1.0
constexpr int kDroppedBits = 13;

struct PqTable {
    std::vector<float> points;
    float at_zero;

    PqTable() : at_zero(static_cast<float>(pq_exact(0))) {
        // 24 octaves of 1024 steps make 24576 steps, so 24577 points take in both ends; the one
        // more lies just past 1.0.
        const std::size_t count = ((kTableEnd - kTableStart) >> kDroppedBits) + 2;
        points.resize(count);
        for (std::size_t i = 0; i < count; ++i) {
            const auto bits = static_cast<std::uint32_t>(kTableStart + (i << kDroppedBits));
            points[i] = static_cast<float>(pq_exact(std::bit_cast<float>(bits)));
        }
    }
};

const PqTable& pq_table() {
    static const PqTable table;
    return table;
}

// The table's reader, kept in a local while a picture is converted.
class PqLookup {
public:
    explicit PqLookup(const PqTable& table) : points_(table.points.data()), at_zero_(table.at_zero) {}

    // Positive floats sort like their bits, so the offset from 2^-24 holds the index in its high
    // bits and the weight in its 13 low ones. Light 0.5 has the bits 0x3F000000, hence offset
    // 0x0B800000 and index 23552 (23 x 1024) with weight 0. Below 1.0 the index is at most 24575,
    // so index + 1 is still in the table.
    float encode(float light) const {
        if (!(light > 0)) return at_zero_;  // NaN too
        if (light >= 1) return points_[(kTableEnd - kTableStart) >> kDroppedBits];
        const auto bits = std::bit_cast<std::uint32_t>(light);
        if (bits < kTableStart) return at_zero_;
        const std::uint32_t offset = bits - kTableStart;
        const std::uint32_t index = offset >> kDroppedBits;
        const float weight = static_cast<float>(offset & ((1u << kDroppedBits) - 1)) * (1.0f / float(1u << kDroppedBits));
        return points_[index] + (points_[index + 1] - points_[index]) * weight;
    }

private:
    // Borrowed from the PqTable, which must outlive the lookup; the static one in pq_table does.
    const float* points_;
    float at_zero_;
};

// BT.709 primaries to BT.2020 (ITU-R BT.2087), on linear light.
constexpr float kToBt2020[3][3] = {
    {0.627403896f, 0.329283038f, 0.043313066f},
    {0.069097289f, 0.919540395f, 0.011362316f},
    {0.016391439f, 0.088013308f, 0.895595253f},
};

float half_to_float(std::uint16_t half) {
    const std::uint32_t sign = std::uint32_t(half & 0x8000) << 16;
    const std::uint32_t exponent = (half >> 10) & 0x1F;
    const std::uint32_t mantissa = half & 0x3FF;
    if (exponent == 0) {
        // Zero or subnormal: mantissa x 2^-24.
        const float value = std::ldexp(static_cast<float>(mantissa), -24);
        return sign ? -value : value;
    }
    if (exponent == 31) return std::bit_cast<float>(sign | 0x7F800000 | (mantissa << 13));
    // The exponent's bias goes from 15 to 127, hence + 112: 0x3C00 has exponent 15, which becomes
    // 127 and gives 1.0.
    return std::bit_cast<float>(sign | ((exponent + 112) << 23) | (mantissa << 13));
}

struct Curves {
    std::array<float, 256> srgb_to_linear;  // 8-bit samples
    std::vector<float> half_to_linear;  // every half float, as it is (linear already)

    Curves() : half_to_linear(65536) {
        for (int i = 0; i < 256; ++i) {
            const double c = i / 255.0;
            srgb_to_linear[i] = static_cast<float>(c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4));
        }
        for (std::uint32_t h = 0; h < 65536; ++h) half_to_linear[h] = half_to_float(static_cast<std::uint16_t>(h));
    }
};

const Curves& curves() {
    static const Curves instance;
    return instance;
}

// Where an output line or column takes its input: two neighbours and the weight of the second.
struct Tap {
    std::int32_t first = 0;
    std::int32_t second = 0;
    float weight = 0;
};

// Pixel centres are lined up, hence both halves in the position. Four inputs to two outputs: the
// step is 2, and the first output sits at 0.5, an equal mix of inputs 0 and 1. Two to four: the
// first sits at -0.25 and takes input 0 alone, the second at 0.25 takes input 1 with weight 0.25.
// At equal sizes every weight is 0. The range must not be empty.
std::vector<Tap> taps(std::int32_t begin, std::int32_t end, std::uint32_t outputs) {
    std::vector<Tap> result(outputs);
    const double step = double(end - begin) / outputs;
    for (std::uint32_t i = 0; i < outputs; ++i) {
        const double at = begin + (i + 0.5) * step - 0.5;
        const double floor = std::floor(at);
        auto first = static_cast<std::int32_t>(floor);
        float weight = static_cast<float>(at - floor);
        if (first < begin) {
            first = begin;
            weight = 0;
        }
        // The last input has no neighbour after it and stands alone, so neither index leaves the
        // range.
        if (first >= end - 1) {
            first = end - 1;
            weight = 0;
        }
        result[i] = {first, std::min(first + 1, end - 1), weight};
    }
    return result;
}

struct Rgb {
    float r, g, b;
};

// Input lines in linear light (scRGB units), the source rectangle's columns only. The two lines
// an output line mixes stay converted while the next output line uses them too.
class LinearLines {
public:
    LinearLines(const GraphicsTexture& input, ColourSpace stream, const PixelRect& rect)
        : input_(input),
          half_(input.description().format == TextureFormat::Rgba16Float),
          linear_(stream == ColourSpace::RgbFullG10P709),
          left_(rect.left),
          width_(static_cast<std::size_t>(rect.right - rect.left)) {
        for (auto& slot : slots_) slot.pixels.resize(width_);
    }

    // The reference holds a line only until its slot is refilled. The caller keeps two at once,
    // which works because lines are asked for in ascending order: with 0 and 1 in the slots,
    // asking for 1 and 2 finds 1 and puts 2 over 0. Another order could put the second line over
    // the first.
    const std::vector<Rgb>& line(std::int32_t y) {
        for (auto& slot : slots_)
            if (slot.y == y) return slot.pixels;
        Slot& slot = slots_[next_];
        next_ ^= 1;
        slot.y = y;
        convert(y, slot.pixels);
        return slot.pixels;
    }

private:
    struct Slot {
        std::int32_t y = -1;
        std::vector<Rgb> pixels;
    };

    void convert(std::int32_t y, std::vector<Rgb>& pixels) const {
        const auto& c = curves();
        const std::uint8_t* row = input_.bytes().data() + std::size_t(y) * input_.row_pitch();
        if (half_) {
            const std::uint8_t* p = row + std::size_t(left_) * 8;
            for (std::size_t x = 0; x < width_; ++x, p += 8) {
                std::uint16_t h[3];
                std::memcpy(h, p, sizeof h);
                Rgb rgb{c.half_to_linear[h[0]], c.half_to_linear[h[1]], c.half_to_linear[h[2]]};
                pixels[x] = linear_ ? rgb : Rgb{srgb(rgb.r), srgb(rgb.g), srgb(rgb.b)};
            }
            return;
        }
        // Blue comes first in memory, so red is p[2].
        const std::uint8_t* p = row + std::size_t(left_) * 4;
        for (std::size_t x = 0; x < width_; ++x, p += 4)
            pixels[x] = linear_ ? Rgb{p[2] / 255.0f, p[1] / 255.0f, p[0] / 255.0f}
                                : Rgb{c.srgb_to_linear[p[2]], c.srgb_to_linear[p[1]], c.srgb_to_linear[p[0]]};
    }

    // Cuts coded half floats to 0..1, while linear ones skip this and keep values above 1.0 for
    // the PQ curve.
    static float srgb(float value) {
        const float v = std::clamp(value, 0.0f, 1.0f);
        return v <= 0.04045f ? v / 12.92f : std::pow((v + 0.055f) / 1.055f, 2.4f);
    }

    const GraphicsTexture& input_;
    const bool half_;
    // Follows the stream and not the texture's format, so convert handles either format with
    // either curve.
    const bool linear_;
    const std::int32_t left_;
    const std::size_t width_;
    Slot slots_[2];
    int next_ = 0;
};

Rgb mix(const Rgb& a, const Rgb& b, float weight) {
    return {a.r + (b.r - a.r) * weight, a.g + (b.g - a.g) * weight, a.b + (b.b - a.b) * weight};
}

// A 10-bit code, rounded half up (every value here is positive), as a P010 word.
void store(std::uint8_t* at, float code) {
    // The code sits in the word's upper ten bits, low byte first: 940 becomes 0xEB00, stored as 00
    // EB.
    const auto value = static_cast<std::uint16_t>(std::clamp(static_cast<int>(code + 0.5f), 0, 1023) << 6);
    at[0] = static_cast<std::uint8_t>(value & 0xFF);
    at[1] = static_cast<std::uint8_t>(value >> 8);
}

// BT.2020 non-constant luminance.
float luma(const Rgb& pq) { return 0.2627f * pq.r + 0.678f * pq.g + 0.0593f * pq.b; }

}  // namespace

float pq_encode(float light) { return PqLookup(pq_table()).encode(light); }

void convert_to_p010(const GraphicsTexture& input, ColourSpace stream, const PixelRect& rect, GraphicsTexture& output) {
    const auto width = output.description().width;
    const auto height = output.description().height;
    LinearLines lines_in(input, stream, rect);
    // Columns relative to the rectangle's left edge.
    const auto columns = taps(0, rect.right - rect.left, width);
    // Absolute input lines, unlike the columns, because LinearLines finds its row by the input's
    // own y.
    const auto lines = taps(rect.top, rect.bottom, height);
    std::uint8_t* const luma_plane = output.bytes().data();
    // Chroma follows the last luma row directly and uses the same pitch.
    std::uint8_t* const chroma_plane = luma_plane + output.row_pitch() * height;
    std::vector<Rgb> mixed(static_cast<std::size_t>(rect.right - rect.left));
    // The PQ-coded pixels of a line pair, summed per column pair for the chroma.
    std::vector<Rgb> sums(width / 2);
    const PqLookup pq(pq_table());

    for (std::uint32_t y = 0; y < height; ++y) {
        const Tap& line = lines[y];
        const auto& first = lines_in.line(line.first);
        const auto& second = lines_in.line(line.second);
        const std::vector<Rgb>* source = &first;
        // With weight 0 the line is read where it is cached, which saves the mixing when the
        // height does not change.
        if (line.weight != 0) {
            for (std::size_t x = 0; x < mixed.size(); ++x) mixed[x] = mix(first[x], second[x], line.weight);
            source = &mixed;
        }
        std::uint8_t* luma_row = luma_plane + std::size_t(y) * output.row_pitch();
        // A pair starts on the even line; the odd one adds to the same sums. The width must be
        // even, as sums has width / 2 entries.
        if (y % 2 == 0) std::fill(sums.begin(), sums.end(), Rgb{0, 0, 0});
        // Desktops are mostly runs of one colour: a pixel like the one before is not coded again.
        Rgb last{-1, -1, -1};
        Rgb coded{0, 0, 0};
        float luma_code = 0;
        for (std::uint32_t x = 0; x < width; ++x) {
            const Tap& column = columns[x];
            const Rgb& a = (*source)[column.first];
            const Rgb linear = column.weight == 0 ? a : mix(a, (*source)[column.second], column.weight);
            // A NaN differs even from itself, so such a pixel is coded again each time.
            if (linear.r != last.r || linear.g != last.g || linear.b != last.b) {
                last = linear;
                // Each matrix row adds up to 1, so grey stays grey.
                const float r = kToBt2020[0][0] * linear.r + kToBt2020[0][1] * linear.g + kToBt2020[0][2] * linear.b;
                const float g = kToBt2020[1][0] * linear.r + kToBt2020[1][1] * linear.g + kToBt2020[1][2] * linear.b;
                const float b = kToBt2020[2][0] * linear.r + kToBt2020[2][1] * linear.g + kToBt2020[2][2] * linear.b;
                coded = {pq.encode(r * kScRgbWhite), pq.encode(g * kScRgbWhite), pq.encode(b * kScRgbWhite)};
                // Limited range puts black at 64 and full signal at 940: a coded 0.5 gives 502.
                luma_code = luma(coded) * 876.0f + 64.0f;
            }
            store(luma_row + std::size_t(x) * 2, luma_code);
            Rgb& sum = sums[x / 2];
            sum = {sum.r + coded.r, sum.g + coded.g, sum.b + coded.b};
        }
        if (y % 2 == 0) continue;
        std::uint8_t* chroma_row = chroma_plane + std::size_t(y / 2) * output.row_pitch();
        for (std::size_t pair = 0; pair < sums.size(); ++pair) {
            // Each sum holds four pixels, two columns by two lines.
            const Rgb mean{sums[pair].r * 0.25f, sums[pair].g * 0.25f, sums[pair].b * 0.25f};
            const float y_prime = luma(mean);
            // Cb comes before Cr in each pair. The divisors are 2 x (1 - 0.0593) and 2 x (1 -
            // 0.2627), which bring the differences to -0.5..0.5 and the codes to 64..960. Full
            // blue alone gives 0.9407 / 1.8814 = 0.5, so 960; grey gives 512 for both.
            store(chroma_row + pair * 4, (mean.b - y_prime) / 1.8814f * 896.0f + 512.0f);
            store(chroma_row + pair * 4 + 2, (mean.r - y_prime) / 1.4746f * 896.0f + 512.0f);
        }
    }
}

}  // namespace corvane::platform
