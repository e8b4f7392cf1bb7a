/*
 * Exercises shared_device on a device list the test itself owns, in both of its modes. The fixture
 * spreads three monitors over two adapters and keeps their records, and the tests compare the
 * addresses handed out and the length of the list. Without the exclusive flag, displays of one
 * adapter get the same entry; with it, an entry is given out again only once no one else holds it.
 * The remaining cases cover a device marked as removed and a display or adapter that has vanished
 * since its record was taken.
 */
#include <gtest/gtest.h>

#include "linux/memory_graphics_device.hpp"
#include "support/display_fixture.hpp"
#include "video/device_cache.hpp"

namespace corvane::host {
namespace {

using platform::Monitor;

// LEFT and MID on one adapter, RIGHT on another.
class DeviceCache : public test::DisplayFixture {
protected:
    void SetUp() override {
        DisplayFixture::SetUp();
        // A skip in the base SetUp returns from that function alone, so this one has to stop by
        // itself.
        if (IsSkipped()) return;
        carve_three();
        // Displays not named here land on adapter 0, so RIGHT alone needs an entry.
        write_settings(R"({"adapters": [{"name": "Radeon RX 7600", "luid": {"high": 0, "low": 4660}},
                                         {"name": "Intel UHD 770", "luid": {"high": 1, "low": 7}}],
                           "displays": {"RIGHT": {"adapter": 1}}})");
        auto monitors = platform::list_monitors();
        ASSERT_TRUE(monitors) << monitors.error().chain_text();
        ASSERT_EQ(monitors->size(), 3u);
        left_ = (*monitors)[0];
        middle_ = (*monitors)[1];
        right_ = (*monitors)[2];
    }

    // Gives null after recording the failure, so callers assert on the pointer before they use it.
    static std::shared_ptr<GpuDevice> take(GpuDevices& cache, const Monitor& monitor, bool exclusive) {
        auto device = shared_device(cache, monitor, exclusive);
        EXPECT_TRUE(device) << device.error().chain_text();
        return device ? *device : nullptr;
    }

    // The cast holds only while the device is a MemoryGraphicsDevice. The cache is not told: it
    // notices the mark at its next lookup.
    static void remove_device(const GpuDevice& device) {
        static_cast<platform::MemoryGraphicsDevice&>(*device.device).set_removed(Error("the graphics card was reset"));
    }

    Monitor left_;
    Monitor middle_;
    Monitor right_;
};

TEST_F(DeviceCache, DisplaysOnOneAdapterShareTheEncodersDevice) {
    GpuDevices encoder_cache;
    auto first = take(encoder_cache, left_, false);
    auto second = take(encoder_cache, middle_, false);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first, second);
    EXPECT_EQ(first->adapter_name, "Radeon RX 7600");
    EXPECT_EQ(first->adapter_luid, (platform::AdapterLuid{0, 4660}));
    EXPECT_TRUE(static_cast<platform::MemoryGraphicsDevice&>(*first->device).protected_for_threads());

    const auto other = take(encoder_cache, right_, false);
    ASSERT_TRUE(other);
    EXPECT_NE(other, first);
    EXPECT_EQ(other->adapter_luid, (platform::AdapterLuid{1, 7}));
    EXPECT_EQ(encoder_cache.size(), 2u);

    // A later stream on the adapter gets the same device back, also when nobody held it meanwhile.
    const auto* kept = first.get();
    // With both references dropped, the cache alone keeps the device alive.
    first.reset();
    second.reset();
    EXPECT_EQ(take(encoder_cache, middle_, false).get(), kept);
}

TEST_F(DeviceCache, TheCaptureCacheHandsOutOnlyDevicesNobodyElseHolds) {
    GpuDevices capture_cache;
    auto old_capture = take(capture_cache, left_, true);
    auto new_capture = take(capture_cache, left_, true);
    ASSERT_TRUE(old_capture && new_capture);
    EXPECT_NE(old_capture, new_capture);
    EXPECT_EQ(capture_cache.size(), 2u);

    // The old capture lets go: the next one gets the first entry again, in list order.
    const auto* first = old_capture.get();
    old_capture.reset();
    auto next = take(capture_cache, middle_, true);
    EXPECT_EQ(next.get(), first);
    EXPECT_EQ(capture_cache.size(), 2u);

    // Both entries are free now, and the earlier one in the list wins.
    next.reset();
    new_capture.reset();
    EXPECT_EQ(take(capture_cache, left_, true).get(), first);
}

TEST_F(DeviceCache, ARemovedDeviceIsReplacedAndItsHolderKeepsIt) {
    GpuDevices encoder_cache;
    auto held = take(encoder_cache, left_, false);
    ASSERT_TRUE(held);
    remove_device(*held);

    const auto replacement = take(encoder_cache, left_, false);
    ASSERT_TRUE(replacement);
    EXPECT_NE(replacement, held);
    EXPECT_EQ(encoder_cache.size(), 1u);
    EXPECT_TRUE(replacement->device->removed_reason());
    // The holder's reference outlives the cache's.
    EXPECT_EQ(held.use_count(), 1);
    EXPECT_EQ(held->device->removed_reason().error().message(), "the graphics card was reset");

    // Entries of other adapters that still work keep their places.
    const auto other = take(encoder_cache, right_, false);
    remove_device(*replacement);
    // Asking for RIGHT also drops the removed entry of the other adapter: the list goes from two
    // entries to one.
    const auto third = take(encoder_cache, right_, false);
    EXPECT_EQ(third, other);
    EXPECT_EQ(encoder_cache.size(), 1u);
}

TEST_F(DeviceCache, AGoneDisplayFailsBeforeTheCacheIsTouched) {
    GpuDevices encoder_cache;
    ASSERT_TRUE(take(encoder_cache, left_, false));

    // middle_ is now a stale record of a display that no longer exists.
    remove("MID");
    const auto gone = shared_device(encoder_cache, middle_, false);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().chain_text(), "the display is gone");

    // RIGHT and its adapter both go.
    remove("RIGHT");
    // Without adapter 1 the message changes: MID, whose adapter stayed, was reported as a gone
    // display.
    write_settings(R"({"adapters": [{"name": "Radeon RX 7600", "luid": {"high": 0, "low": 4660}}]})");
    const auto adapter_gone = shared_device(encoder_cache, right_, false);
    ASSERT_FALSE(adapter_gone);
    EXPECT_EQ(adapter_gone.error().chain_text(), "the display's adapter is gone");
    EXPECT_EQ(encoder_cache.size(), 1u);
}

}  // namespace
}  // namespace corvane::host
