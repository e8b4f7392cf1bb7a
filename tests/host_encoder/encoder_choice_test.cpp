// Encoder lists and the choice among them: hardware on the graphics card first, then through
// memory, the lines logged on the way and the errors when nothing works.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "support/log_capture.hpp"
#include "linux/memory_graphics_device.hpp"
#include "support/fake_hevc_encoder.hpp"
#include "video/encoder_choice.hpp"
#include "video/encoder_list.hpp"
#include "video/ms_since.hpp"

namespace corvane::host {
namespace {

using test::FakeEncoderSpec;

// Checks how encoders are listed and how one is picked, mostly against a fake set whose faults a
// test switches on. The first tests call the listing functions directly, and one of them asks the
// real libavcodec, so it depends on the machine it runs on. The fixture's tests then let
// choose_encoder work through the same kind of fakes and look at the description of the encoder it
// returns, the lines it logged and whether a rejected encoder was shut down. Encoders have to be
// added before the choice, in the order they should be tried, and the log capture must exist by
// then too.
FakeEncoderSpec named(std::string name, FakeEncoderSpec spec = {.asynchronous = false}) {
    spec.name = std::move(name);
    return spec;
}

// Compares whole lines, with level and target in front, so a message logged at another level does
// not match.
bool has_line(const test::LogCapture& log, const std::string& line) {
    const auto lines = log.targeted_lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Puts name and kind into one string, so a single comparison covers the order, the names and which
// entries are hardware.
std::vector<std::string> names(const std::vector<EncoderInfo>& list) {
    std::vector<std::string> found;
    for (const auto& entry : list) found.push_back(entry.name + (entry.hardware ? " [hardware]" : ""));
    return found;
}

TEST(EncoderChoiceMemoryEncoders, ListHardwareThenSoftwareInTheirOrder) {
    test::FakeHevcEncoders encoders;
    encoders.add_hardware(named("GPU one"));
    encoders.add_hardware(named("GPU two"));
    encoders.add_software(named("CPU"));
    const auto all = list_memory_encoders(encoders, false);
    ASSERT_TRUE(all);
    EXPECT_EQ(names(*all), (std::vector<std::string>{"GPU one [hardware]", "GPU two [hardware]", "CPU"}));
    // True asks for software only: the two hardware encoders are still there but must not show up.
    const auto software = list_memory_encoders(encoders, true);
    ASSERT_TRUE(software);
    EXPECT_EQ(names(*software), std::vector<std::string>{"CPU"});
}

TEST(EncoderChoiceMemoryEncoders, AFailingHardwarePassStillListsTheSoftware) {
    test::FakeHevcEncoders encoders;
    encoders.add_hardware(named("GPU"));
    encoders.add_software(named("CPU"));
    // The GPU stays registered, so its absence below comes from the failed pass. That failure is
    // not returned as long as the software pass works.
    encoders.hardware_pass_fails = true;
    const auto listed = list_memory_encoders(encoders, false);
    ASSERT_TRUE(listed);
    EXPECT_EQ(names(*listed), std::vector<std::string>{"CPU"});
}

TEST(EncoderChoiceMemoryEncoders, NamesThatCannotBeReadOrAreNotText) {
    test::FakeHevcEncoders encoders;
    encoders.add_software(FakeEncoderSpec{.name = std::nullopt});
    // The byte 0xff never occurs in valid UTF-8, so this name becomes empty, but the entry itself
    // stays in the list.
    encoders.add_software(named("bad \xff name"));
    const auto listed = list_memory_encoders(encoders, false);
    ASSERT_TRUE(listed);
    EXPECT_EQ(names(*listed), (std::vector<std::string>{"unnamed encoder", ""}));
}

TEST(EncoderChoiceMemoryEncoders, NoneIsAnEmptyListAndAMediaSystemThatDoesNotStartIsAnError) {
    test::FakeHevcEncoders encoders;
    const auto empty = list_memory_encoders(encoders, false);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    encoders.start_fails = true;
    const auto failed = list_memory_encoders(encoders, false);
    ASSERT_FALSE(failed);
    // The text of the whole chain has the outer message first and its cause after the colon.
    EXPECT_EQ(failed.error().chain_text(), "libavcodec did not start: the media platform is missing");
    EXPECT_FALSE(list_adapter_encoders(encoders, {}));
}

TEST(EncoderChoiceAdapterEncoders, AreAskedForTheAdapterAndTheirErrorIsReturned) {
    test::FakeHevcEncoders encoders;
    encoders.add_adapter(named("GPU"));
    const auto listed = list_adapter_encoders(encoders, {1, 7});
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(listed->front().name, "GPU");
    // The fake notes each adapter it is asked about, which shows that the identifier arrives
    // unchanged.
    EXPECT_EQ(encoders.adapters_asked, (std::vector{platform::AdapterLuid{1, 7}}));
    // Here a failure is handed to the caller, unlike a failing hardware pass in the memory list,
    // which is passed over.
    encoders.adapter_list_fails = true;
    const auto failed = list_adapter_encoders(encoders, {1, 7});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "the adapter cannot be asked");
}

TEST(EncoderChoiceSystemEncoders, OfferLibx265AndNoHardwareThatDoesNotOpen) {
    const auto listed = list_memory_encoders(*platform::system_hevc_encoders(), false);
    ASSERT_TRUE(listed) << listed.error().chain_text();
    // No encoder hardware here: whatever libavcodec lists of it does not open, and is left out.
    ASSERT_FALSE(listed->empty());
    // Software comes after hardware, so the last entry is the one to look at, whatever hardware is
    // listed before it.
    EXPECT_FALSE(listed->back().hardware);
    EXPECT_EQ(listed->back().name, "libx265 H.265 / HEVC");
    const auto software = std::count_if(listed->begin(), listed->end(),
                                        [](const EncoderInfo& entry) { return !entry.hardware; });
    EXPECT_EQ(software, 1);
    // Finding no encoder for an adapter is a success with an empty list, not an error.
    const auto adapter = list_adapter_encoders(*platform::system_hevc_encoders(), {0, 4660});
    ASSERT_TRUE(adapter);
    EXPECT_TRUE(adapter->empty());
}

TEST(EncoderChoiceMsSince, IsTheTimeSinceAndNothingForTheFuture) {
    const auto now = std::chrono::steady_clock::now();
    // A time that lies ahead gives 0 and not a negative number.
    EXPECT_EQ(ms_since(now + std::chrono::hours(1)), 0);
    // At least 1500, because the clock runs on between taking now and the call.
    EXPECT_GE(ms_since(now - std::chrono::milliseconds(1500)), 1500);
    // Both ends are given here, so the result is exact: 2500 microseconds are 2.5 ms.
    EXPECT_DOUBLE_EQ(ms_between(now, now + std::chrono::microseconds(2500)), 2.5);
}

class EncoderChoice : public ::testing::Test {
protected:
    // A null device leaves out the encoders that take frames on the card, and the choice begins
    // with those fed through memory.
    Result<HevcEncoder> choose(const EncoderSettings& settings, std::shared_ptr<GpuDevice> device) {
        return choose_encoder(encoders_, settings, std::move(device), channel_.first.event_sender(), counters_);
    }

    // Both flags are plain booleans in a fixed order: settings(true) means software only,
    // settings(false, true) means HDR with hardware allowed.
    static EncoderSettings settings(bool software_only = false, bool hdr = false) {
        return EncoderSettings{
            .width = 640, .height = 360, .fps = 30, .bitrate = 2'000'000, .software_only = software_only, .hdr = hdr};
    }

    // The same identifier goes into the graphics device and into the GpuDevice, and it is the one
    // the adapter list is expected to be asked for.
    static std::shared_ptr<GpuDevice> device() {
        const platform::AdapterLuid luid{0, 4660};
        return std::make_shared<GpuDevice>(
            GpuDevice{"Radeon RX 7600", std::make_unique<platform::MemoryGraphicsDevice>(luid), luid});
    }

    test::FakeHevcEncoders encoders_;
    std::pair<EncoderSender, EncoderReceiver> channel_ = encoder_channel();
    std::shared_ptr<EncoderCounters> counters_ = std::make_shared<EncoderCounters>();
};

TEST_F(EncoderChoice, TakesTheFirstAdapterEncoderThatWorksWithPicturesOnTheCard) {
    const test::LogCapture log;
    // Added first and so tried first. It cannot work with Direct3D 11 devices, which has to lead
    // on to the next adapter encoder and not straight to memory.
    const auto unaware = encoders_.add_adapter(named("Old GPU", {.asynchronous = false, .direct3d11_aware = false}));
    encoders_.add_adapter(named("New GPU"));
    encoders_.add_hardware(named("GPU in memory"));
    const auto given = device();
    auto encoder = choose(settings(), given);
    ASSERT_TRUE(encoder) << encoder.error().chain_text();
    EXPECT_EQ(encoder->description, "New GPU (cbr, frames on the graphics card)");
    EXPECT_TRUE(encoder->hardware);
    // Compares pointers: the encoder has to count into the object it was given, where the holder
    // of that object can read it.
    EXPECT_EQ(encoder->counters, counters_);
    EXPECT_EQ(encoders_.adapters_asked, (std::vector{platform::AdapterLuid{0, 4660}}));
    EXPECT_TRUE(has_line(log, "DEBUG corvane::encoder: encoder: Old GPU does not take frames on Radeon RX 7600: it "
                              "does not work with Direct3D 11 devices"));
    const std::lock_guard lock(unaware->mutex);
    // An encoder that was started and then turned down is shut down once, not left open beside the
    // chosen one.
    EXPECT_EQ(unaware->objects_shut_down, 1u);
}

TEST_F(EncoderChoice, WhenNoAdapterEncoderWorksPicturesGoThroughMemory) {
    const test::LogCapture log;
    encoders_.add_adapter(named("Old GPU", {.asynchronous = false, .direct3d11_aware = false}));
    encoders_.add_hardware(named("GPU in memory"));
    auto encoder = choose(settings(), device());
    ASSERT_TRUE(encoder);
    EXPECT_EQ(encoder->description, "GPU in memory (cbr)");
    EXPECT_TRUE(encoder->hardware);
    // An encoder fed through memory must not hold on to the graphics device, even though one was
    // offered to the choice.
    EXPECT_FALSE(encoder->device_manager);
    EXPECT_FALSE(encoder->device);
    EXPECT_TRUE(has_line(log, "INFO corvane::encoder: encoder: no encoder takes frames on Radeon RX 7600 as they are; "
                              "they go through memory"));
}

TEST_F(EncoderChoice, AnUnreadableAdapterListStillLogsAndGoesThroughMemory) {
    const test::LogCapture log;
    // A list that cannot be read is treated like one without a usable encoder: the choice goes on,
    // and the same line tells that frames go through memory.
    encoders_.adapter_list_fails = true;
    encoders_.add_software(named("CPU"));
    auto encoder = choose(settings(), device());
    ASSERT_TRUE(encoder);
    EXPECT_EQ(encoder->description, "CPU (cbr)");
    EXPECT_FALSE(encoder->hardware);
    EXPECT_TRUE(has_line(log, "INFO corvane::encoder: encoder: no encoder takes frames on Radeon RX 7600 as they are; "
                              "they go through memory"));
}

TEST_F(EncoderChoice, SoftwareOnlyTriesNoHardwareAndLogsNothingAboutTheCard) {
    const test::LogCapture log;
    encoders_.add_adapter(named("GPU"));
    encoders_.add_hardware(named("GPU in memory"));
    encoders_.add_software(named("CPU"));
    auto encoder = choose(settings(true), device());
    ASSERT_TRUE(encoder);
    EXPECT_EQ(encoder->description, "CPU (cbr)");
    // Not even the list for the adapter is asked for, although a device was given.
    EXPECT_TRUE(encoders_.adapters_asked.empty());
    for (const auto& line : log.targeted_lines()) EXPECT_EQ(line.find("INFO"), std::string::npos) << line;
}

TEST_F(EncoderChoice, WhenEveryEncoderFailsTheErrorNamesTheLast) {
    const test::LogCapture log;
    // The two encoders fail at different steps, so the text of the final error shows which one it
    // came from.
    const auto first = encoders_.add_hardware(named("GPU", {.asynchronous = false, .output_type_refused = true}));
    encoders_.add_software(named("CPU", {.asynchronous = false, .input_type_refused = true}));
    auto encoder = choose(settings(), nullptr);
    ASSERT_FALSE(encoder);
    // The GPU's failure is left out of the returned error and can be found only in the log, where
    // each failed encoder has its own warning.
    EXPECT_EQ(encoder.error().chain_text(), "CPU could not be set up: the NV12 input type was refused: no such input");
    EXPECT_TRUE(has_line(log, "WARN corvane::encoder: encoder: GPU is not usable: the HEVC output type was refused: no "
                              "such output"));
    EXPECT_TRUE(has_line(log, "WARN corvane::encoder: encoder: CPU is not usable: the NV12 input type was refused: no "
                              "such input"));
    const std::lock_guard lock(first->mutex);
    // An encoder that fails during its setup is shut down as well.
    EXPECT_EQ(first->objects_shut_down, 1u);
}

TEST_F(EncoderChoice, NoEncoderAtAllNamesThePictureFormat) {
    // No encoder was added, so nothing is tried and the error comes from the empty list. Its text
    // names the input format that the hdr setting calls for.
    for (const bool hdr : {false, true}) {
        auto encoder = choose(settings(false, hdr), nullptr);
        ASSERT_FALSE(encoder);
        EXPECT_EQ(encoder.error().message(),
                  hdr ? "no HEVC encoder is installed (libavcodec lists none for P010 to HEVC)"
                      : "no HEVC encoder is installed (libavcodec lists none for NV12 to HEVC)");
    }
}

}  // namespace
}  // namespace corvane::host
