/*
 * Checks the colour conversion, cropping and scaling of the in-memory graphics device's video
 * processor by comparing the pixels it writes with codes worked out separately in double
 * precision. A test makes textures and a processor from one MemoryGraphicsDevice, writes an input
 * picture straight into its bytes, runs blt, and decodes single NV12 or P010 pixels back into
 * Codes. The remaining tests cover the requests that must be refused, a removed device, the
 * scaler's thread names, and how closely pq_encode follows the exact PQ curve.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include <pthread.h>

#include "linux/memory_graphics_device.hpp"
#include "linux/p010_conversion.hpp"

namespace corvane::platform {
namespace {

struct Colour {
    std::uint8_t r, g, b;
};

// The codes are kept as int rather than as unsigned samples, so tests can subtract two of them and
// take the absolute value without wrapping.
struct Codes {
    int y, cb, cr;
    friend bool operator==(const Codes&, const Codes&) = default;
    friend std::ostream& operator<<(std::ostream& out, const Codes& c) {
        return out << "(" << c.y << ", " << c.cb << ", " << c.cr << ")";
    }
};

// BT.709 from full-range 8-bit RGB to limited-range 8-bit YCbCr, straight from the recommendation.
Codes bt709_limited(Colour c) {
    const double r = c.r / 255.0, g = c.g / 255.0, b = c.b / 255.0;
    const double y = 0.2126 * r + 0.7152 * g + 0.0722 * b;
    // The divisors are 2 * (1 - 0.0722) and 2 * (1 - 0.2126), which bring the differences to
    // -0.5..0.5. Pure red has y = 0.2126, so luma is 16 + 46.56 = 62.56, rounded to 63; Cb is 128
    // - 25.66, rounded to 102; Cr is 128 + 112 = 240, the top of its range.
    return {int(std::lround(16 + 219 * y)), int(std::lround(128 + 224 * (b - y) / 1.8556)),
            int(std::lround(128 + 224 * (r - y) / 1.5748))};
}

// The PQ curve from light to signal, where 1.0 stands for 10,000 nits; light outside 0..1 is
// clamped. At 1 the fraction is 19.6875 / 19.6875, so the result is 1; at 0 it is about 7e-7
// rather than exactly 0.
double pq(double light) {
    const double p = std::pow(std::clamp(light, 0.0, 1.0), 0.1593017578125);
    return std::pow((0.8359375 + 18.8515625 * p) / (1 + 18.6875 * p), 78.84375);
}

// Linear BT.709 light in nits to P010 codes: BT.2020 primaries, PQ, non-constant luminance,
// limited range.
Codes hdr10(double r_nits, double g_nits, double b_nits) {
    // Each row of this matrix sums to 1, so equal red, green and blue stay equal in BT.2020 and a
    // grey ends with both chroma codes at 512.
    const double r = 0.627403896 * r_nits + 0.329283038 * g_nits + 0.043313066 * b_nits;
    const double g = 0.069097289 * r_nits + 0.919540395 * g_nits + 0.011362316 * b_nits;
    const double b = 0.016391439 * r_nits + 0.088013308 * g_nits + 0.895595253 * b_nits;
    const double rp = pq(r / 10000), gp = pq(g / 10000), bp = pq(b / 10000);
    const double y = 0.2627 * rp + 0.678 * gp + 0.0593 * bp;
    // Luma spans 64 to 940 and chroma 512 plus or minus 448, the 10-bit limited ranges.
    return {int(std::lround(y * 876 + 64)), int(std::lround((bp - y) / 1.8814 * 896 + 512)),
            int(std::lround((rp - y) / 1.4746 * 896 + 512))};
}

std::uint16_t half_of(float value) {
    // Exact for the values used here: zero, and positive normal numbers whose low mantissa bits
    // are zero or do not matter.
    if (value == 0) return 0;
    const auto bits = std::bit_cast<std::uint32_t>(value);
    // Moves the exponent from the float's bias of 127 to the half's bias of 15: 2.0 has exponent
    // 128, which becomes 16 and gives 0x4000. The mantissa is cut, not rounded, so 2.5375 becomes
    // about 2.5371, or 202.97 nits instead of 203. Values below the smallest normal half would
    // wrap the unsigned exponent, so they must not be passed.
    const std::uint32_t exponent = ((bits >> 23) & 0xFF) - 127 + 15;
    return static_cast<std::uint16_t>((exponent << 10) | ((bits >> 13) & 0x3FF));
}

class VideoProcessorTest : public ::testing::Test {
protected:
    // Records a failure and returns null when creation fails. It uses EXPECT because gtest's
    // ASSERT macros work only in functions that return void; the test itself stops on the null
    // pointer.
    std::shared_ptr<GraphicsTexture> texture(std::uint32_t w, std::uint32_t h, TextureFormat format) {
        auto made = device_.create_texture({w, h, format});
        EXPECT_TRUE(made) << made.error().chain_text();
        return made ? *made : nullptr;
    }

    std::unique_ptr<VideoProcessor> processor(std::uint32_t in_w, std::uint32_t in_h, std::uint32_t out_w,
                                              std::uint32_t out_h) {
        auto made = device_.create_video_processor({in_w, in_h, out_w, out_h, 60});
        EXPECT_TRUE(made) << made.error().chain_text();
        return made ? std::move(*made) : nullptr;
    }

    // Fills the half-open rectangle from (x0, y0) up to but not including (x1, y1). There is no
    // bounds check, so the caller must keep it inside a texture of four bytes per pixel.
    static void fill_bgra(GraphicsTexture& texture, std::uint32_t x0, std::uint32_t y0, std::uint32_t x1,
                          std::uint32_t y1, Colour c) {
        for (std::uint32_t y = y0; y < y1; ++y)
            for (std::uint32_t x = x0; x < x1; ++x) {
                auto* p = texture.bytes().data() + y * texture.row_pitch() + x * 4;
                p[0] = c.b;
                p[1] = c.g;
                p[2] = c.r;
                // Alpha is 0 while the expected codes ignore it, so a conversion that weighted
                // colours by alpha would show up as black.
                p[3] = 0;
            }
    }

    static Codes nv12_at(const GraphicsTexture& t, std::uint32_t x, std::uint32_t y) {
        const auto* bytes = t.bytes().data();
        const auto height = t.description().height;
        // The chroma plane follows the full-height luma plane, with one Cb, Cr byte pair for each
        // 2x2 block. For pixel (5, 3) that is chroma row 1, byte 4: the division drops the odd
        // column before the doubling.
        const auto* chroma = bytes + t.row_pitch() * height + (y / 2) * t.row_pitch() + (x / 2) * 2;
        return {bytes[y * t.row_pitch() + x], chroma[0], chroma[1]};
    }

    // P010 keeps its 10-bit code in the upper bits of a little-endian word. Code 573 is stored as
    // 573 * 64 = 0x8F40, so the bytes are 0x40 then 0x8F, and the shift by 6 gives 573 back.
    static int word(const std::uint8_t* at) {
        const int value = at[0] | (at[1] << 8);
        EXPECT_EQ(value & 0x3F, 0) << "the low 6 bits of a P010 word are 0";
        return value >> 6;
    }

    static Codes p010_at(const GraphicsTexture& t, std::uint32_t x, std::uint32_t y) {
        const auto* bytes = t.bytes().data();
        const auto height = t.description().height;
        // Laid out as in NV12 but with two bytes per sample, so a chroma pair takes four bytes and
        // pixel column 3 reads the pair at byte 4.
        const auto* chroma = bytes + t.row_pitch() * height + (y / 2) * t.row_pitch() + (x / 2) * 4;
        return {word(bytes + y * t.row_pitch() + x * 2), word(chroma), word(chroma + 2)};
    }

    // gtest builds a new fixture for each test, so a device that one test marks as removed does
    // not affect the others.
    MemoryGraphicsDevice device_{AdapterLuid{0, 1}};
};

constexpr Colour kColours[] = {
    {255, 255, 255}, {0, 0, 0}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {128, 128, 128},
    {255, 255, 0}, {0, 255, 255}, {255, 0, 255}, {200, 40, 90}, {17, 99, 201}, {240, 120, 30},
};

// Each colour fills a block of 16x16 pixels; the middle of each block must carry the codes the
// formulas give.
TEST_F(VideoProcessorTest, ConvertsBgraToBt709LimitedRangeNv12) {
    constexpr std::uint32_t kBlock = 16;
    const std::uint32_t width = kBlock * std::size(kColours);
    auto input = texture(width, kBlock, TextureFormat::Bgra8);
    auto output = texture(width, kBlock, TextureFormat::Nv12);
    for (std::uint32_t i = 0; i < std::size(kColours); ++i) fill_bgra(*input, i * kBlock, 0, (i + 1) * kBlock, kBlock, kColours[i]);
    auto p = processor(width, kBlock, width, kBlock);
    ASSERT_TRUE(p && input && output);
    p->set_stream_colour_space(ColourSpace::RgbFullG22P709);
    p->set_output_colour_space(ColourSpace::YcbcrStudioG22P709);
    ASSERT_TRUE(p->blt(*input, *output));
    for (std::uint32_t i = 0; i < std::size(kColours); ++i) {
        const auto c = kColours[i];
        // The sample lies eight pixels from the block's edges, away from any blending with the
        // neighbouring colours.
        EXPECT_EQ(nv12_at(*output, i * kBlock + kBlock / 2, kBlock / 2), bt709_limited(c))
            << int(c.r) << "," << int(c.g) << "," << int(c.b);
    }
}

// Over a grid of 4096 colours the scaler's fixed-point arithmetic gives the formulas' codes, but
// for values that lie within a tenth of a code of a half, which it may round the other way.
TEST_F(VideoProcessorTest, Nv12CodesStayWithinRoundingOfTheFormulas) {
    constexpr std::uint32_t kBlock = 8;
    constexpr std::uint32_t kPerLine = 64;
    std::vector<Colour> colours;
    // Steps of 17 reach both 0 and 255, giving 16 levels per channel and 16 * 16 * 16 = 4096
    // colours. At 64 blocks per line and 8 pixels per block the picture is 512x512.
    for (int r = 0; r < 256; r += 17)
        for (int g = 0; g < 256; g += 17)
            for (int b = 0; b < 256; b += 17) colours.push_back({std::uint8_t(r), std::uint8_t(g), std::uint8_t(b)});
    const std::uint32_t width = kPerLine * kBlock;
    const auto height = static_cast<std::uint32_t>(colours.size() / kPerLine * kBlock);
    auto input = texture(width, height, TextureFormat::Bgra8);
    auto output = texture(width, height, TextureFormat::Nv12);
    auto p = processor(width, height, width, height);
    ASSERT_TRUE(p && input && output);
    for (std::uint32_t i = 0; i < colours.size(); ++i) {
        // The operators apply from left to right: colour 70 goes to x = 70 % 64 * 8 = 48 and y =
        // 70 / 64 * 8 = 8.
        const std::uint32_t x = i % kPerLine * kBlock;
        const std::uint32_t y = i / kPerLine * kBlock;
        fill_bgra(*input, x, y, x + kBlock, y + kBlock, colours[i]);
    }
    // No colour space has been set on this processor, so the test also relies on its defaults
    // being full-range RGB in and limited-range BT.709 out.
    ASSERT_TRUE(p->blt(*input, *output));
    // True when the fraction lies between 0.4 and 0.6. Red's luma of 62.56 qualifies, so a
    // neighbouring code is accepted there; its Cb of 102.34 does not, so that one must match
    // exactly.
    const auto near_half = [](double value) { return std::abs(value - std::floor(value) - 0.5) < 0.1; };
    for (std::uint32_t i = 0; i < colours.size(); ++i) {
        const auto c = colours[i];
        const double r = c.r / 255.0, g = c.g / 255.0, b = c.b / 255.0;
        const double y = 0.2126 * r + 0.7152 * g + 0.0722 * b;
        const double exact[3] = {16 + 219 * y, 128 + 224 * (b - y) / 1.8556, 128 + 224 * (r - y) / 1.5748};
        const auto got = nv12_at(*output, i % kPerLine * kBlock + kBlock / 2, i / kPerLine * kBlock + kBlock / 2);
        const int codes[3] = {got.y, got.cb, got.cr};
        for (int k = 0; k < 3; ++k) {
            const long want = std::lround(exact[k]);
            if (codes[k] == want) continue;
            EXPECT_TRUE(std::abs(codes[k] - want) == 1 && near_half(exact[k]))
                << int(c.r) << "," << int(c.g) << "," << int(c.b) << " component " << k << ": " << codes[k] << " for "
                << exact[k];
        }
    }
}

// The left half of the input is red, the right half blue: a crop of the right half scaled to the
// whole output is blue everywhere.
TEST_F(VideoProcessorTest, CropsAndScalesInOnePass) {
    auto input = texture(256, 128, TextureFormat::Bgra8);
    auto output = texture(64, 64, TextureFormat::Nv12);
    auto p = processor(256, 128, 64, 64);
    ASSERT_TRUE(p && input && output);
    fill_bgra(*input, 0, 0, 128, 128, {255, 0, 0});
    fill_bgra(*input, 128, 0, 256, 128, {0, 0, 255});
    p->set_source_rect(PixelRect{128, 0, 256, 128});
    ASSERT_TRUE(p->blt(*input, *output));
    // The samples include the corners and the left edge, where a filter reaching past the crop
    // would mix in red from the neighbouring columns.
    for (std::uint32_t y : {0u, 31u, 63u})
        for (std::uint32_t x : {0u, 33u, 63u}) EXPECT_EQ(nv12_at(*output, x, y), bt709_limited({0, 0, 255}));

    // The whole input again: red on the left, blue on the right.
    p->set_source_rect(std::nullopt);
    // Without a crop, 256 columns shrink to 64, so output columns 4 and 60 come from around input
    // columns 16 and 240, far from the colour boundary at 128.
    ASSERT_TRUE(p->blt(*input, *output));
    EXPECT_EQ(nv12_at(*output, 4, 32), bt709_limited({255, 0, 0}));
    EXPECT_EQ(nv12_at(*output, 60, 32), bt709_limited({0, 0, 255}));
}

// An FP16 desktop in scRGB (1.0 = 80 nits): its light comes out in BT.2020 with the PQ curve.
// Reference white at 203 nits is code 573, black 64, grey keeps its chroma at 512.
TEST_F(VideoProcessorTest, ConvertsLinearHalfFloatsToPq2020) {
    struct Case {
        float r, g, b;  // scRGB
        Codes expected;
    };
    const float white = 203.0f / 80.0f;
    const Case cases[] = {
        {white, white, white, {573, 512, 512}},
        {0, 0, 0, {64, 512, 512}},
        {1, 1, 1, hdr10(80, 80, 80)},
        {4, 0, 0, hdr10(320, 0, 0)},
        {0, 2, 0, hdr10(0, 160, 0)},
        {0.5, 0.25, 3, hdr10(40, 20, 240)},
        {125, 125, 125, {940, 512, 512}},  // 10,000 nits and beyond: the top of the range
    };
    // Each case gets a 2x2 block of its own, exactly the area one 4:2:0 chroma pair covers, so
    // neighbouring cases do not share a chroma sample.
    auto input = texture(2 * std::size(cases), 2, TextureFormat::Rgba16Float);
    auto output = texture(2 * std::size(cases), 2, TextureFormat::P010);
    auto p = processor(2 * std::size(cases), 2, 2 * std::size(cases), 2);
    ASSERT_TRUE(p && input && output);
    for (std::size_t i = 0; i < std::size(cases); ++i)
        for (std::uint32_t y = 0; y < 2; ++y)
            for (std::uint32_t x = 2 * i; x < 2 * i + 2; ++x) {
                const std::uint16_t halves[4] = {half_of(cases[i].r), half_of(cases[i].g), half_of(cases[i].b), half_of(1)};
                std::memcpy(input->bytes().data() + y * input->row_pitch() + x * 8, halves, 8);
            }
    p->set_stream_colour_space(ColourSpace::RgbFullG10P709);
    p->set_output_colour_space(ColourSpace::YcbcrStudioG2084P2020);
    ASSERT_TRUE(p->blt(*input, *output));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto got = p010_at(*output, 2 * i, 0);
        const auto& want = cases[i].expected;
        // One code of difference is allowed, which leaves room for the cut mantissas of half_of
        // and for the processor's own rounding.
        EXPECT_LE(std::abs(got.y - want.y), 1) << i << ": " << got << " for " << want;
        EXPECT_LE(std::abs(got.cb - want.cb), 1) << i << ": " << got << " for " << want;
        EXPECT_LE(std::abs(got.cr - want.cr), 1) << i << ": " << got << " for " << want;
        // The opposite corner of the same block must give identical codes, not merely close ones.
        EXPECT_EQ(p010_at(*output, 2 * i + 1, 1), got);
    }
    EXPECT_EQ(p010_at(*output, 0, 0), (Codes{573, 512, 512}));
    EXPECT_EQ(p010_at(*output, 2, 0), (Codes{64, 512, 512}));
}

// An 8-bit desktop on an HDR stream: sRGB's curve undone, white at 80 nits.
TEST_F(VideoProcessorTest, ConvertsEightBitDesktopsToPq2020) {
    auto input = texture(4, 2, TextureFormat::Bgra8);
    auto output = texture(4, 2, TextureFormat::P010);
    auto p = processor(4, 2, 4, 2);
    ASSERT_TRUE(p && input && output);
    fill_bgra(*input, 0, 0, 2, 2, {255, 255, 255});
    fill_bgra(*input, 2, 0, 4, 2, {255, 0, 0});
    p->set_stream_colour_space(ColourSpace::RgbFullG22P709);
    p->set_output_colour_space(ColourSpace::YcbcrStudioG2084P2020);
    ASSERT_TRUE(p->blt(*input, *output));
    // Only channel values 0 and 255 are used here. The sRGB curve maps them to exactly 0 and 1, so
    // the expected light is plainly 0 or 80 nits and the codes are compared without tolerance.
    EXPECT_EQ(p010_at(*output, 0, 0), hdr10(80, 80, 80));
    EXPECT_EQ(p010_at(*output, 2, 1), hdr10(80, 0, 0));
}

TEST_F(VideoProcessorTest, RefusesWhatItWasNotMadeFor) {
    auto input = texture(64, 64, TextureFormat::Bgra8);
    auto output = texture(64, 64, TextureFormat::Nv12);
    auto p = processor(128, 64, 64, 64);
    ASSERT_TRUE(p && input && output);
    // The processor was made for an input 128 pixels wide and this texture has 64.
    EXPECT_FALSE(p->blt(*input, *output));

    auto q = processor(64, 64, 64, 64);
    q->set_output_colour_space(ColourSpace::YcbcrStudioG2084P2020);
    EXPECT_FALSE(q->blt(*input, *output)) << "NV12 is SDR only";
    // Goes back to an output space that suits NV12, so that the next refusal comes from the
    // rectangle, whose columns start at 70 in a picture 64 wide.
    q->set_output_colour_space(ColourSpace::YcbcrStudioG22P709);
    q->set_source_rect(PixelRect{70, 0, 90, 10});
    EXPECT_FALSE(q->blt(*input, *output)) << "a rectangle outside the picture";

    EXPECT_FALSE(device_.create_texture({63, 64, TextureFormat::Nv12})) << "4:2:0 needs even sizes";
    // The same odd width is accepted for BGRA, which has no subsampled chroma.
    EXPECT_TRUE(device_.create_texture({63, 64, TextureFormat::Bgra8}));
}

TEST_F(VideoProcessorTest, ARemovedDeviceFailsEveryCall) {
    auto input = texture(64, 64, TextureFormat::Bgra8);
    auto copy = texture(64, 64, TextureFormat::Bgra8);
    auto output = texture(64, 64, TextureFormat::Nv12);
    auto p = processor(64, 64, 64, 64);
    ASSERT_TRUE(p && input && copy && output);
    // The copy works before the removal, which ties its failure below to the removal and not to
    // the textures.
    ASSERT_TRUE(device_.copy_texture(*copy, *input));
    device_.set_removed(Error("the graphics card was reset"));
    // The processor was made before the removal, yet it must report the reason given to the
    // device, so it has to see the device's state at the time of the call.
    EXPECT_EQ(p->blt(*input, *output).error().message(), "the graphics card was reset");
    EXPECT_FALSE(device_.copy_texture(*copy, *input));
    EXPECT_FALSE(device_.create_texture({64, 64, TextureFormat::Nv12}));
    EXPECT_FALSE(device_.create_video_processor({64, 64, 64, 64, 60}));
}

// Counts this process's threads by the name the kernel lists for each. A thread that ends during
// the walk leaves an unreadable file and an empty line, so it is not counted. Linux keeps at most
// 15 characters of a name, which the 14 of "corvane-scaler" fit.
int threads_named(const std::string& name) {
    int count = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        std::getline(comm, line);
        count += line == name;
    }
    return count;
}

// The scaler's slice threads carry a name of their own, and go with the processor.
TEST_F(VideoProcessorTest, NamesTheScalersThreads) {
    // hardware_concurrency may also return 0 when the number is unknown, and the test is skipped
    // then too.
    if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "one processor: no slice threads";
    char before[16] = {};
    // Threads on Linux start with the name of the thread that creates them, so naming a library's
    // threads can involve renaming the caller for a while. Comparing the names before and after
    // shows that the caller ends up with its own.
    pthread_getname_np(pthread_self(), before, sizeof before);
    auto input = texture(64, 64, TextureFormat::Bgra8);
    auto output = texture(64, 64, TextureFormat::Nv12);
    auto p = processor(64, 64, 64, 64);
    ASSERT_TRUE(p && input && output);
    ASSERT_TRUE(p->blt(*input, *output));
    EXPECT_GE(threads_named("corvane-scaler"), 1);
    char after[16] = {};
    pthread_getname_np(pthread_self(), after, sizeof after);
    EXPECT_STREQ(after, before);
    p.reset();
    // The count follows reset without any wait, so the slice threads must have ended by the time
    // the processor's destructor returns.
    EXPECT_EQ(threads_named("corvane-scaler"), 0);
}

TEST(VideoProcessorPqCurve, FollowsTheExactCurve) {
    double worst = 0;
    // Growing by a factor of 1.001 gives about 16,000 points spread evenly over the orders of
    // magnitude, which covers the dark end where the curve is steepest. Both functions get the
    // same float, so rounding of the input does not count as an error of the curve.
    for (double light = 1e-7; light <= 1.0; light *= 1.001) worst = std::max(worst, std::abs(pq_encode(float(light)) - pq(float(light))));
    // An error of 1e-5 is less than a hundredth of a 10-bit luma code, as 876 * 1e-5 is about
    // 0.009.
    EXPECT_LT(worst, 1e-5);
    // The loop never reaches zero. The exact value there is about 7e-7, so with this tolerance
    // even a plain 0 would fail.
    EXPECT_NEAR(pq_encode(0), pq(0), 1e-9);
    EXPECT_NEAR(pq_encode(1), 1.0, 1e-6);
    // Light beyond the range must clamp to the top of the curve.
    EXPECT_NEAR(pq_encode(2), 1.0, 1e-6);
}

}  // namespace
}  // namespace corvane::platform
