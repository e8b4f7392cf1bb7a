/*
 * Runs the capture thread against an X screen painted with known colours and checks the samples of
 * the pictures it delivers. CaptureXvfb paints the screen and fills in the settings; the capture
 * thread pushes pictures through a sink into FrameQueue, and the test thread takes them out in
 * order. The expected codes are computed here from the painted colours and compared with samples
 * read out of the packed bytes. Painting and the monitor lookup come before the thread is spawned,
 * because the settings carry that monitor.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <deque>
#include <tuple>
#include <mutex>

#include "support/display_fixture.hpp"
#include "support/x_drawing.hpp"
#include "video/capture_thread.hpp"

namespace corvane::host {
namespace {

using namespace std::chrono_literals;

struct Colour {
    std::uint8_t r, g, b;
};

// Sample values as a picture stores them: 8-bit codes from bt709() and at(), 10-bit codes from
// hdr10() and the P010 reader.
struct Codes {
    int y, cb, cr;
    friend bool operator==(const Codes&, const Codes&) = default;
    friend std::ostream& operator<<(std::ostream& out, const Codes& c) {
        return out << "(" << c.y << ", " << c.cb << ", " << c.cr << ")";
    }
};

// BT.709, full-range RGB to limited-range YCbCr, as the recommendation gives it.
Codes bt709(Colour c) {
    const double r = c.r / 255.0, g = c.g / 255.0, b = c.b / 255.0;
    const double y = 0.2126 * r + 0.7152 * g + 0.0722 * b;
    // Each divisor is twice one minus the weight of blue or red, so the quotient stays within ±0.5
    // and chroma within 16 to 240. kRed has y of about 0.2789 and gives (77, 113, 211); white
    // gives (235, 128, 128).
    return {int(std::lround(16 + 219 * y)), int(std::lround(128 + 224 * (b - y) / 1.8556)),
            int(std::lround(128 + 224 * (r - y) / 1.5748))};
}

// An 8-bit sRGB colour on an HDR stream: white at 80 nits, BT.2020 primaries, the PQ curve,
// limited-range 10-bit codes.
Codes hdr10(Colour c) {
    const auto linear = [](std::uint8_t v) {
        const double s = v / 255.0;
        // Undoes the sRGB curve, a straight line near black and a power above it; 255 comes out as
        // 80 nits.
        return (s <= 0.04045 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4)) * 80;
    };
    const auto pq = [](double nits) {
        // PQ is defined against 10,000 nits, so 80 nits goes in as 0.008 and comes out as about
        // 0.49 of full signal.
        const double p = std::pow(std::clamp(nits / 10000, 0.0, 1.0), 0.1593017578125);
        return std::pow((0.8359375 + 18.8515625 * p) / (1 + 18.6875 * p), 78.84375);
    };
    const double r709 = linear(c.r), g709 = linear(c.g), b709 = linear(c.b);
    // The primaries are mixed in linear light, before the curve is applied. The weights in each
    // row add up to 1, so a grey keeps its level.
    const double r = pq(0.627403896 * r709 + 0.329283038 * g709 + 0.043313066 * b709);
    const double g = pq(0.069097289 * r709 + 0.919540395 * g709 + 0.011362316 * b709);
    const double b = pq(0.016391439 * r709 + 0.088013308 * g709 + 0.895595253 * b709);
    const double y = 0.2627 * r + 0.678 * g + 0.0593 * b;
    return {int(std::lround(y * 876 + 64)), int(std::lround((b - y) / 1.8814 * 896 + 512)),
            int(std::lround((r - y) / 1.4746 * 896 + 512))};
}

constexpr Colour kRed{220, 30, 40};
constexpr Colour kGreen{20, 200, 60};
constexpr Colour kBlue{30, 60, 210};
constexpr Colour kPlum{200, 40, 90};

// Frames from a capture thread, for a test thread to wait on.
class FrameQueue {
public:
    // The returned function points at this queue, so the queue must outlive its last call.
    FrameSink sink() {
        return [this](CapturedFrame frame) {
            {
                const std::lock_guard lock(mutex_);
                frames_.push_back(std::move(frame));
            }
            arrived_.notify_all();
        };
    }

    // The next frame, or none after a minute.
    std::optional<CapturedFrame> next() {
        std::unique_lock lock(mutex_);
        // The predicate is tested before sleeping as well, so a picture queued earlier is returned
        // at once.
        if (!arrived_.wait_for(lock, 60s, [&] { return !frames_.empty(); })) return std::nullopt;
        // Made in place: GCC 12 takes a local frame moved into the optional for one read
        // uninitialised.
        std::optional<CapturedFrame> frame(std::in_place, std::move(frames_.front()));
        frames_.pop_front();
        return frame;
    }

private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::deque<CapturedFrame> frames_;
};

// An NV12 picture's samples.
Codes at(const std::vector<std::uint8_t>& nv12, std::uint32_t width, std::uint32_t height, std::uint32_t x,
         std::uint32_t y) {
    // Chroma follows the luma plane, one Cb, Cr pair for each 2x2 block. In a 640x360 picture,
    // (160, 90) has its luma at 57760 and its pair at 230400 + 45 * 640 + 160 = 259360.
    const std::size_t chroma = std::size_t{width} * height + std::size_t{y / 2} * width + (x & ~1u);
    return {nv12.at(std::size_t{y} * width + x), nv12.at(chroma), nv12.at(chroma + 1)};
}

// MID (1280x720 at 1280,0 of the X screen) in four quadrants of known colours, streamed at half
// its size.
class CaptureXvfb : public test::DisplayFixture {
protected:
    void SetUp() override {
        DisplayFixture::SetUp();
        // A skip in the base SetUp returns only from that function, so it is checked again before
        // server_ is used.
        if (IsSkipped()) return;
        carve_three();
        drawing_ = test::XDrawing::open(server_->display());
        ASSERT_TRUE(drawing_);
        drawing_->fill(0, 0, 3840, 1080, 0, 0, 0);
        drawing_->fill(1280, 0, 640, 360, kRed.r, kRed.g, kRed.b);
        drawing_->fill(1920, 0, 640, 360, kGreen.r, kGreen.g, kGreen.b);
        drawing_->fill(1280, 360, 640, 360, kBlue.r, kBlue.g, kBlue.b);
        drawing_->fill(1920, 360, 640, 360, kPlum.r, kPlum.g, kPlum.b);
        auto monitors = platform::list_monitors();
        ASSERT_TRUE(monitors) << monitors.error().chain_text();
        mid_ = monitors->at(1);
        // The tests rely on the second listed monitor being the one painted above.
        ASSERT_EQ(mid_.left, 1280);
    }

    CaptureSettings settings(bool hdr = false) {
        CaptureSettings s;
        s.display = mid_;
        s.output_width = 640;
        s.output_height = 360;
        s.frame_rate = 30;
        s.hdr = hdr;
        s.session = stream_switch_;
        // The ticket is drawn from the same StreamSwitch that the settings carry as their session.
        s.ticket = stream_switch_->request_switch(SWITCH_REBUILD);
        s.frame_sink = frames_.sink();
        return s;
    }

    static const std::vector<std::uint8_t>& bytes(const CapturedFrame& frame) {
        // The reference points into the frame, so the frame has to stay alive while the bytes are
        // read.
        return std::get<FramePayload::Memory>(frame.payload.picture).bytes;
    }

    std::unique_ptr<test::XDrawing> drawing_;
    platform::Monitor mid_;
    std::shared_ptr<StreamSwitch> stream_switch_ = std::make_shared<StreamSwitch>();
    FrameQueue frames_;
};

TEST_F(CaptureXvfb, RectanglesComeOutInTheirColoursAtTheStreamSize) {
    auto handle = spawn_capture_thread(settings());
    ASSERT_TRUE(handle) << handle.error().chain_text();
    auto frame = frames_.next();
    ASSERT_TRUE(frame);
    const auto& nv12 = bytes(*frame);
    ASSERT_EQ(nv12.size(), 640u * 360 * 3 / 2);
    // Each quadrant is 320x180 in the stream, so these four points are the quadrant centres, far
    // from any scaled edge.
    EXPECT_EQ(at(nv12, 640, 360, 160, 90), bt709(kRed));
    EXPECT_EQ(at(nv12, 640, 360, 480, 90), bt709(kGreen));
    EXPECT_EQ(at(nv12, 640, 360, 160, 270), bt709(kBlue));
    EXPECT_EQ(at(nv12, 640, 360, 480, 270), bt709(kPlum));
    EXPECT_GT(frame->capture_time_us, 0u);

    // A change on the display comes through as a new picture.
    drawing_->fill(1280 + 600, 300, 80, 120, 255, 255, 255);
    std::optional<CapturedFrame> changed;
    // Pictures from before the fill may still be queued, so they are passed over. The white area
    // covers 300 to 339 by 150 to 209 in the stream, around the sampled centre; an empty result
    // ends the loop.
    while ((changed = frames_.next()) && at(bytes(*changed), 640, 360, 320, 180) != bt709({255, 255, 255})) {
    }
    ASSERT_TRUE(changed) << "the white rectangle never came";
    EXPECT_EQ(at(bytes(*changed), 640, 360, 160, 90), bt709(kRed));
}

// A region crops the picture: the top-right quarter, scaled to the stream, is green throughout;
// it takes effect without a change on the display.
TEST_F(CaptureXvfb, ARegionGivesTheCroppedPicture) {
    auto handle = spawn_capture_thread(settings());
    ASSERT_TRUE(handle) << handle.error().chain_text();
    ASSERT_TRUE(frames_.next());
    set_capture_region(handle->shared(), RegionRect{0.5, 0, 0.5, 0.5});
    std::optional<CapturedFrame> cropped;
    // This point is blue in the whole picture, so green here shows that the crop has taken effect.
    while ((cropped = frames_.next()) && at(bytes(*cropped), 640, 360, 160, 270) != bt709(kGreen)) {
    }
    ASSERT_TRUE(cropped) << "no cropped picture came";
    // Points at the corners would show colour bleeding in from the neighbouring quadrants.
    for (const auto& [x, y] : {std::pair{0u, 0u}, {639u, 0u}, {320u, 180u}, {0u, 358u}, {638u, 359u}})
        EXPECT_EQ(at(bytes(*cropped), 640, 360, x, y), bt709(kGreen)) << x << "," << y;
}

// An HDR stream of an 8-bit X desktop: P010 pictures in BT.2020 with the PQ curve.
TEST_F(CaptureXvfb, AnHdrStreamOfAnEightBitDesktopIsP010) {
    auto handle = spawn_capture_thread(settings(true));
    ASSERT_TRUE(handle) << handle.error().chain_text();
    auto frame = frames_.next();
    ASSERT_TRUE(frame);
    const auto& p010 = bytes(*frame);
    ASSERT_EQ(p010.size(), 640u * 360 * 3);
    // A sample is a little-endian 16-bit word with its ten bits at the top: bytes 0x00, 0x40 make
    // 0x4000, which is code 256.
    const auto word = [&](std::size_t at) { return (p010.at(at) | (p010.at(at + 1) << 8)) >> 6; };
    const auto p010_at = [&](std::uint32_t x, std::uint32_t y) {
        // Same layout as NV12 with two bytes a sample: (160, 90) has its Cb at 460800 + 57600 +
        // 320 = 518720 and its Cr two bytes later.
        const std::size_t chroma = std::size_t{640} * 360 * 2 + std::size_t{y / 2} * 640 * 2 + (x & ~1u) * 2;
        return Codes{word((std::size_t{y} * 640 + x) * 2), word(chroma), word(chroma + 2)};
    };
    for (const auto& [x, y, colour] : {std::tuple{160u, 90u, kRed}, {480u, 90u, kGreen}, {160u, 270u, kBlue}}) {
        const auto got = p010_at(x, y);
        const auto want = hdr10(colour);
        EXPECT_LE(std::abs(got.y - want.y), 1) << got << " for " << want;
        EXPECT_LE(std::abs(got.cb - want.cb), 1) << got << " for " << want;
        EXPECT_LE(std::abs(got.cr - want.cr), 1) << got << " for " << want;
    }
}

}  // namespace
}  // namespace corvane::host
