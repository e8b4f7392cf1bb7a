/*
 * Checks setup_duplication and the two steps that follow it, on a synthetic display system and a
 * virtual clock. A set-up joins a capture device with a conversion device: the encoder's device if
 * one is given, otherwise the capture device itself. A frame then passes through three calls in
 * order: acquire_next_frame gives the image, copy_desktop_image keeps a copy and convert_frame
 * turns that copy into the encoder's picture. The picture ends up in a texture when there is an
 * encoder device and in plain memory when there is none. Other tests cover removed devices, error
 * texts, region rounding and a change of image size.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "linux/memory_graphics_device.hpp"
#include "support/synthetic_desktop.hpp"
#include "video/desktop_conversion.hpp"
#include "video/duplication.hpp"

namespace corvane::host {
namespace {

using namespace std::chrono_literals;

// Each call makes a separate device, so two results differ in address though they carry the same
// LUID. The LUID is given twice, to the device and to the record around it, and the two have to
// agree.
std::shared_ptr<GpuDevice> gpu_device() {
    return std::make_shared<GpuDevice>(GpuDevice{
        "Synthetic adapter", std::make_unique<platform::MemoryGraphicsDevice>(platform::AdapterLuid{0, 42}), {0, 42}});
}

// Marks the device itself, so whoever shares it sees the removal.
void remove(const GpuDevice& device) {
    static_cast<platform::MemoryGraphicsDevice&>(*device.device).set_removed(Error("the graphics card was reset"));
}

class DuplicationSetup : public ::testing::Test {
protected:
    DuplicationSetup() : screen_(std::make_shared<test::SyntheticScreen>(clock_, "\\\\.\\DISPLAY7", 128, 72)) {
        auto monitors = platform::list_monitors(system_);
        // ASSERT macros return from the function and cannot be used in a constructor, so this is
        // an EXPECT.
        EXPECT_TRUE(monitors && monitors->size() == 1);
        display_ = monitors->at(0);
    }

    // The output is 64x48, smaller than the 128x72 screen and of another shape, so output and
    // source sizes cannot be mixed up unnoticed.
    Result<Duplication> set_up(std::shared_ptr<GpuDevice> encoder = nullptr, std::shared_ptr<GpuDevice> capture = nullptr,
                               bool hdr = false, std::uint32_t fps = 60) {
        return setup_duplication(system_, display_, 64, 48, fps, std::move(encoder), std::move(capture), hdr, clock_);
    }

    // The order of these members matters: the screen is built with the clock, and the display
    // system with the screen.
    test::VirtualClock clock_;
    std::shared_ptr<test::SyntheticScreen> screen_;
    test::SyntheticDisplaySystem system_{{screen_}};
    platform::Monitor display_;
};

TEST_F(DuplicationSetup, WithoutAnEncoderDeviceConvertsOnItsOwnDeviceIntoMemory) {
    auto duplication = set_up(nullptr, nullptr, false, 0);
    ASSERT_TRUE(duplication) << duplication.error().chain_text();
    EXPECT_EQ(duplication->frame_rate, 1u) << "frame rate 0 counts as 1";
    // The same object in both roles, so the image does not have to cross from one device to
    // another.
    EXPECT_EQ(duplication->conversion_device, duplication->capture_device);
    EXPECT_FALSE(duplication->encoder_device);
    EXPECT_EQ(duplication->output_width, 64u);
    EXPECT_EQ(duplication->output_height, 48u);
    // The id is the number at the end of the device name, DISPLAY7.
    EXPECT_EQ(display_.id, 7u);

    // A timeout of zero is enough, since the synthetic screen has its first image ready.
    auto frame = duplication->duplication->acquire_next_frame(0ms);
    ASSERT_TRUE(frame && frame->image);
    ASSERT_TRUE(copy_desktop_image(*duplication, *frame->image));
    auto converted = convert_frame(*duplication, std::nullopt, clock_, clock_.now());
    ASSERT_TRUE(std::holds_alternative<ConvertedPicture>(converted));
    const auto& payload = std::get<ConvertedPicture>(converted).payload;
    ASSERT_TRUE(std::holds_alternative<FramePayload::Memory>(payload.picture));
    // One byte of luma per pixel and half as much again for the two chroma parts at quarter size:
    // 64 x 48 x 3 / 2 = 4608.
    EXPECT_EQ(std::get<FramePayload::Memory>(payload.picture).bytes.size(), 64u * 48 * 3 / 2);
}

TEST_F(DuplicationSetup, WithAnEncoderDeviceConvertsOnItIntoTextures) {
    auto encoder = gpu_device();
    auto capture = gpu_device();
    auto duplication = set_up(encoder, capture);
    ASSERT_TRUE(duplication) << duplication.error().chain_text();
    // Two devices are in play here: capture runs on one and conversion on the encoder's, so that
    // the encoder can use the texture directly.
    EXPECT_EQ(duplication->conversion_device.get(), encoder->device.get());
    EXPECT_EQ(duplication->capture_device.get(), capture->device.get());

    auto frame = duplication->duplication->acquire_next_frame(0ms);
    ASSERT_TRUE(frame && frame->image);
    ASSERT_TRUE(copy_desktop_image(*duplication, *frame->image));
    auto converted = convert_frame(*duplication, std::nullopt, clock_, clock_.now());
    ASSERT_TRUE(std::holds_alternative<ConvertedPicture>(converted));
    const auto& payload = std::get<ConvertedPicture>(converted).payload;
    const auto* texture = std::get_if<FramePayload::Texture>(&payload.picture);
    ASSERT_TRUE(texture && texture->texture);
    // The texture has the output size and not the size of the screen.
    EXPECT_EQ(texture->texture->description(), (platform::TextureDescription{64, 48, platform::TextureFormat::Nv12}));
}

// A given capture device whose adapter was reset is replaced without a word; a given encoder
// device in that state fails the set-up.
TEST_F(DuplicationSetup, RemovedDevices) {
    auto capture = gpu_device();
    remove(*capture);
    auto replaced = set_up(nullptr, capture);
    ASSERT_TRUE(replaced) << replaced.error().chain_text();
    EXPECT_NE(replaced->capture_device.get(), capture->device.get());
    // removed_reason() holds an error once a device is gone, so a true result means the
    // replacement works.
    EXPECT_TRUE(replaced->capture_device->removed_reason());

    auto encoder = gpu_device();
    // An encoder device cannot be swapped the same way, since the encoder that owns it would go on
    // using the old one.
    remove(*encoder);
    auto refused = set_up(encoder);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().chain_text(), "the graphics card's device is gone");
}

TEST_F(DuplicationSetup, ErrorsSayWhatFailed) {
    // Fails just the next set-up, so it is armed again before the HDR try below.
    screen_->fail_setups(1);
    EXPECT_EQ(set_up().error().chain_text(), "the display cannot be duplicated: the desktop is switching");
    screen_->fail_setups(1);
    EXPECT_EQ(set_up(nullptr, nullptr, true).error().chain_text(),
              "the display cannot be duplicated in HDR: the desktop is switching");
    // Missing HDR support has a message of its own, apart from a set-up that was tried and failed.
    screen_->set_hdr_unsupported(true);
    EXPECT_EQ(set_up(nullptr, nullptr, true).error().chain_text(), "this X server cannot duplicate in HDR: no HDR duplication here");
    EXPECT_TRUE(set_up(nullptr, nullptr, false)) << "the SDR set-up on the same system works";

    // display_ still describes the display after it is unplugged, as a caller's older record
    // would.
    system_.unplug(screen_->device_name());
    EXPECT_EQ(set_up().error().chain_text(), "the display is gone");
}

// An output with no duplication at all gives its own error, unwrapped.
TEST(DuplicationSetupOutputs, AnOutputWithoutDuplicationGivesItsOwnError) {
    // Overrides nothing but the description, so the duplication calls fall through to the defaults
    // of the base class, and those are what this test is about.
    struct Output final : platform::DisplayOutput {
        Result<platform::OutputDescription> describe() const override {
            platform::OutputDescription d;
            d.device_name = "\\\\.\\DISPLAY1";
            d.right = 64;
            d.bottom = 64;
            return d;
        }
    };
    struct Adapter final : platform::GraphicsAdapter {
        Result<platform::AdapterDescription> describe() const override {
            return platform::AdapterDescription{"Plain", {0, 1}};
        }
        // A null pointer past index 0 ends the enumeration; the factory below does the same for
        // adapters.
        std::shared_ptr<platform::DisplayOutput> output(std::uint32_t i) const override {
            return i == 0 ? std::make_shared<Output>() : nullptr;
        }
    };
    struct Factory final : platform::DisplayFactory {
        std::shared_ptr<platform::GraphicsAdapter> adapter(std::uint32_t i) const override {
            return i == 0 ? std::make_shared<Adapter>() : nullptr;
        }
    };
    struct System final : platform::DisplaySystem {
        Result<std::unique_ptr<platform::DisplayFactory>> create_factory() override { return std::make_unique<Factory>(); }
        // No display paths are reported, and the monitor is still listed from its output's
        // description.
        Result<std::vector<platform::DisplayPath>> active_paths() override { return std::vector<platform::DisplayPath>{}; }
        Result<platform::AdvancedColour> advanced_colour(const platform::DisplayPath&) override { return platform::AdvancedColour{}; }
        Result<double> sdr_white_nits(const platform::DisplayPath&) override { return 80.0; }
        platform::DisplayCallResult<void> set_advanced_colour(const platform::DisplayPath&, bool) override { return {}; }
        platform::DisplayCallResult<void> change_display_mode(std::string_view, std::uint32_t, std::uint32_t,
                                                              std::uint32_t) override {
            return {};
        }
    } system;
    test::VirtualClock clock;
    auto monitors = platform::list_monitors(system);
    ASSERT_TRUE(monitors);
    auto sdr = setup_duplication(system, monitors->at(0), 64, 64, 60, nullptr, nullptr, false, clock);
    EXPECT_EQ(sdr.error().chain_text(), "the output has no desktop duplication");
    auto hdr = setup_duplication(system, monitors->at(0), 64, 64, 60, nullptr, nullptr, true, clock);
    // Only the SDR error comes through bare. In HDR the output's error stands beneath the general
    // message about missing HDR support.
    EXPECT_EQ(hdr.error().chain_text(), "this X server cannot duplicate in HDR: the output has no HDR desktop duplication");
}

// Edges are scaled, rounded and then clamped to the image. With a size of 10, 0.25 gives 2.5, so
// 3, and 0.75 gives 7.5, so 8. The region at 0.9 with width 0.5 would run from 90 to 140 and is
// cut at 100. The result is at least two pixels on each side: an empty region at 50 grows to 52,
// and one starting at the far edge is moved back to 98. Even a source of 0x1 yields 2x2.
TEST(DuplicationSetupRegionSourceRect, RoundsClampsAndKeepsTwoPixels) {
    struct Case {
        const char* name;
        RegionRect region;
        std::uint32_t width, height;
        platform::PixelRect expected;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        {"the whole image", {0, 0, 1, 1}, 1920, 1080, {0, 0, 1920, 1080}},
        {"the right half", {0.5, 0, 0.5, 1}, 1920, 1080, {960, 0, 1920, 1080}},
        {"halves round away from zero", {0.25, 0.25, 0.5, 0.5}, 10, 10, {3, 3, 8, 8}},
        {"zero width is two pixels", {0.5, 0.5, 0, 0}, 100, 100, {50, 50, 52, 52}},
        {"beyond the image is clamped", {0.9, -0.5, 0.5, 2}, 100, 100, {90, 0, 100, 100}},
        {"a region at the far edge keeps two pixels", {1, 1, 0.1, 0.1}, 100, 100, {98, 98, 100, 100}},
        {"NaN counts as 0", {nan, nan, nan, nan}, 100, 100, {0, 0, 2, 2}},
        {"huge values saturate", {-1e12, 0, 2e12, 1}, 100, 100, {0, 0, 100, 100}},
        {"a tiny source counts as 2x2", {0, 0, 1, 1}, 0, 1, {0, 0, 2, 2}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(region_source_rect(c.region, c.width, c.height), c.expected) << c.name;
}

// A new image size (a mode change) makes the copy texture and converter anew, with an empty pool.
TEST_F(DuplicationSetup, ANewImageSizeBuildsANewConverter) {
    // An encoder device is needed here, because the pool holds the textures that conversion writes
    // to.
    auto encoder = gpu_device();
    auto duplication = set_up(encoder);
    ASSERT_TRUE(duplication);
    // Serves only to make source images of two sizes, in place of frames from the screen.
    platform::MemoryGraphicsDevice device({0, 1});
    auto small = *device.create_texture({128, 72, platform::TextureFormat::Bgra8});
    auto large = *device.create_texture({256, 144, platform::TextureFormat::Bgra8});
    ASSERT_TRUE(copy_desktop_image(*duplication, *small));
    auto first = convert_frame(*duplication, std::nullopt, clock_, clock_.now());
    ASSERT_TRUE(std::holds_alternative<ConvertedPicture>(first));
    ASSERT_EQ(duplication->converter->pool.size(), 1u);
    // Just the address is kept, for comparison; the old converter is gone after the next copy.
    const auto* old_converter = duplication->converter->processor.get();

    ASSERT_TRUE(copy_desktop_image(*duplication, *large));
    // The rebuild happens during the copy, before anything is converted at the new size.
    EXPECT_EQ(duplication->source_width, 256u);
    EXPECT_EQ(duplication->source_height, 144u);
    EXPECT_NE(duplication->converter->processor.get(), old_converter);
    EXPECT_TRUE(duplication->converter->pool.empty());
    // The encoder may still hold a texture of the old pool: it stays alive with it.
    const auto& held = std::get<FramePayload::Texture>(std::get<ConvertedPicture>(first).payload.picture).texture;
    // A count of 1 shows that the pool has let go and the payload is the texture's last owner.
    EXPECT_EQ(held.use_count(), 1);
}

TEST_F(DuplicationSetup, NothingToConvertBeforeTheFirstImage) {
    auto duplication = set_up();
    ASSERT_TRUE(duplication);
    // Set-up alone is not enough: without a copied image the result holds an Error in place of a
    // picture.
    auto converted = convert_frame(*duplication, std::nullopt, clock_, clock_.now());
    ASSERT_TRUE(std::holds_alternative<Error>(converted));
    EXPECT_EQ(std::get<Error>(converted).chain_text(), "no desktop image yet");
}

}  // namespace
}  // namespace corvane::host
