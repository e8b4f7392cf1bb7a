#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>

#include "linux/memory_graphics_device.hpp"
#include "support/log_capture.hpp"
#include "support/synthetic_desktop.hpp"
#include "video/capture_loop.hpp"

namespace corvane::host {
namespace {

using namespace std::chrono_literals;
using test::SyntheticEvent;
using Kind = SyntheticEvent::Kind;
using Duration = std::chrono::steady_clock::duration;

Duration ms(double value) {
    return std::chrono::duration_cast<Duration>(std::chrono::duration<double, std::milli>(value));
}

double ms_of(Duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// What the sink got, with virtual times since the clock's start.
struct Sent {
    Duration made_at;
    CapturedFrame frame;
};

// A loop on a synthetic 128x72 display, run on the test's thread until the display's access is lost.
struct Rig {
    Rig() : screen(std::make_shared<test::SyntheticScreen>(clock, "\\\\.\\DISPLAY1", 128, 72)), system({screen}) {}

    Duplication set_up(std::uint32_t fps, bool hdr = false, std::shared_ptr<GpuDevice> encoder_device = nullptr) {
        auto monitors = platform::list_monitors(system);
        EXPECT_TRUE(monitors && monitors->size() == 1);
        auto duplication = setup_duplication(system, monitors->at(0), 64, 64, fps, std::move(encoder_device), nullptr,
                                             hdr, clock);
        EXPECT_TRUE(duplication) << duplication.error().chain_text();
        duplication->attached = &shared;
        return std::move(*duplication);
    }

    // Runs the loop until the script's access loss at `end`.
    void run(std::uint32_t fps, Duration end, bool hdr = false, std::shared_ptr<GpuDevice> encoder_device = nullptr) {
        screen->add({end, Kind::Lost});
        auto duplication = set_up(fps, hdr, std::move(encoder_device));
        FrameSink sink = [&](CapturedFrame frame) {
            sent.push_back({frame.made_at - clock.start(), std::move(frame)});
        };
        capture_loop(duplication, shared, sink, clock);
    }

    void at(Duration when, std::function<void()> action) { clock.at(clock.start() + when, std::move(action)); }

    std::vector<double> times() const {
        std::vector<double> result;
        for (const auto& s : sent) result.push_back(std::round(ms_of(s.made_at) * 1000) / 1000);
        return result;
    }

    std::map<FrameReason, std::uint32_t> reasons() {
        const auto stats = take_capture_stats(shared);
        std::map<FrameReason, std::uint32_t> counts;
        for (std::size_t i = 0; i < kFrameReasons; ++i)
            if (stats.reasons[i].frames) counts[static_cast<FrameReason>(i)] = stats.reasons[i].frames;
        return counts;
    }

    test::VirtualClock clock;
    std::shared_ptr<test::SyntheticScreen> screen;
    test::SyntheticDisplaySystem system;
    CaptureShared shared;
    std::vector<Sent> sent;
};

// Each case: a script of images, the frame rate, and why and when pictures left. The times follow
// from the rules: the rate is 66 per second at 60 fps (1.1 x) and 30.6 at 30 fps (1.02 x); the
// credit starts at 2 pictures; every call to the duplication takes 0.1 ms.
struct ReasonCase {
    const char* name;
    std::uint32_t fps;
    std::vector<SyntheticEvent> script;
    std::map<FrameReason, std::uint32_t> reasons;
    std::vector<double> times;  // ms; empty: not checked
};

std::vector<SyntheticEvent> every(double first_ms, double period_ms, int count, Kind kind) {
    std::vector<SyntheticEvent> events;
    for (int i = 0; i < count; ++i) events.push_back({ms(first_ms + i * period_ms), kind});
    return events;
}

std::vector<SyntheticEvent> joined(std::vector<SyntheticEvent> a, const std::vector<SyntheticEvent>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(CaptureLoop, PicturesLeaveForTheirReasons) {
    const ReasonCase cases[] = {
        // A repaint with no new image sends the last picture again at the end of the 16 ms wait it
        // was asked in.
        {"a repaint sends the picture again", 60, {}, {{FrameReason::AtOnce, 1}, {FrameReason::Again, 1}}, {0, 512}},
        // The first image comes at once with the set-up; later ones, far apart, each find credit.
        {"sparse images leave at once", 60, every(500, 500, 2, Kind::Changed), {{FrameReason::AtOnce, 3}},
         {0, 500, 1000}},
        // Credit 2 lets two out at once; the third waits until 1 ms + (1 - 0.066) / 66 s = 15.15 ms,
        // seen at the next 0.1 ms step.
        {"a third quick image waits its turn", 60, every(1, 1, 2, Kind::Changed),
         {{FrameReason::AtOnce, 2}, {FrameReason::AtTurn, 1}}, {0, 1, 15.2}},
        // An image that arrives just after that deadline leaves at once in the waiting one's place.
        {"a newer image takes the waiting one's turn", 60,
         joined(every(1, 1, 2, Kind::Changed), {{ms(15.18), Kind::Changed}}),
         {{FrameReason::AtOnce, 2}, {FrameReason::Newer, 1}}, {0, 1, 15.18}},
        // Images every 10 ms at 30 fps: once eight gaps are known, the picture waiting at 90 ms
        // (due at 98.04 ms) is held until twice the longest gap after the last image, 110 ms.
        {"at a low rate a waiting picture is kept for a newer one", 30, every(10, 10, 9, Kind::Changed),
         {{FrameReason::AtOnce, 2}, {FrameReason::AtTurn, 2}, {FrameReason::Kept, 1}}, {0, 10, 32.7, 65.4, 110}},
        // 8 changed and 8 unchanged images 30 ms apart at 30 fps: the 8th unchanged one (450 ms)
        // comes while both rings are full within half a second, waits 50 ms for a change and then
        // leaves as stale. Before, credit runs out at the 14th image (390 ms).
        {"an unchanged image on a busy desktop leaves late as stale", 30,
         joined(every(30, 30, 7, Kind::Changed), every(240, 30, 8, Kind::Same)),
         {{FrameReason::AtOnce, 13}, {FrameReason::AtTurn, 2}, {FrameReason::Stale, 1}},
         {0, 30, 60, 90, 120, 150, 180, 210, 240, 270, 300, 330, 360, 392.2, 424.9, 500}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        for (const auto& event : c.script) rig.screen->add(event);
        if (c.script.empty()) rig.at(500ms, [&] { rig.shared.repaint.store(true); });
        rig.run(c.fps, 2s);
        EXPECT_EQ(rig.reasons(), c.reasons);
        if (!c.times.empty()) {
            EXPECT_EQ(rig.times(), c.times);
        }
    }
}

// With the desktop changing 144 times a second, the stream gets its frame rate and a little more:
// 66 pictures a second at 60 fps until eight gaps show images coming faster than 72 a second,
// then 61.2; at 30 fps always 30.6. Only the first two leave together, on the starting credit.
TEST(CaptureLoop, PacesABusyDesktopToTheFrameRate) {
    struct Case {
        std::uint32_t fps;
        double rate;
    };
    for (const auto& c : {Case{60, 61.2}, Case{30, 30.6}}) {
        SCOPED_TRACE(c.fps);
        Rig rig;
        rig.screen->add_every(ms(1000.0 / 144), ms(1000.0 / 144), 144 * 10, Kind::Changed);
        rig.run(c.fps, 10s);
        const auto t = rig.times();
        ASSERT_GT(t.size(), 100u);
        // From the second second on, the mean gap is one over the rate.
        const auto from = std::find_if(t.begin(), t.end(), [](double v) { return v >= 1000; });
        const double mean_gap = (t.back() - *from) / double(t.end() - from - 1);
        EXPECT_NEAR(1000.0 / mean_gap, c.rate, c.rate * 0.005);
        EXPECT_NEAR(double(t.size()), 2 + c.rate * 10, 3);
        EXPECT_NEAR(t[1], 1000.0 / 144, 0.001);
        for (std::size_t i = 2; i < t.size(); ++i) EXPECT_GT(t[i] - t[i - 1], 1000.0 / 144 - 0.001) << i;
        const auto stats = take_capture_stats(rig.shared);
        EXPECT_EQ(stats.changes, 144u * 10 + 1);
        EXPECT_EQ(stats.repeats, 0u);
        EXPECT_EQ(stats[FrameReason::Stale].frames + stats[FrameReason::Again].frames, 0u);
        if (c.fps == 60) {
            EXPECT_EQ(stats[FrameReason::Kept].frames, 0u) << "no spreading above 30 fps";
        }
    }
}

// At 60 fps a 60 Hz desktop loses no image: the pacer lets 66 a second out.
TEST(CaptureLoop, PassesEveryImageOfADesktopSlowerThanTheRate) {
    Rig rig;
    rig.screen->add_every(ms(1000.0 / 60), ms(1000.0 / 60), 120, Kind::Changed);
    rig.run(60, 3s);
    EXPECT_EQ(rig.sent.size(), 121u);
    const auto stats = take_capture_stats(rig.shared);
    EXPECT_EQ(stats[FrameReason::AtOnce].frames + stats[FrameReason::AtTurn].frames + stats[FrameReason::Newer].frames,
              121u);
}

// An encoder that is behind (its recent time a picture longer than the stream's 16.7 ms between
// frames) and busy with a picture gets the next one made just before it is expected to be done
// (by that time, less the time making one takes and a look's margin), not as soon as it took the
// one before: that picture would only wait and age. An encoder done earlier gets it at once; one
// slower than expected is not waited for past that; one that keeps up gets it at once.
// (Reading the screen takes the duplication's 0.1 ms.)
TEST(CaptureLoop, MakesAPictureWhenTheEncoderIsAboutToTakeIt) {
    struct Case {
        const char* name;
        double busy_since_ms;  // negative: the encoder waits for a picture
        double recent_ms;
        double done_ms;  // when the encoder is done; negative: not within the run
        std::vector<double> times;
    };
    const Case cases[] = {
        {"an idle encoder gets it at once", -1, 30, -1, {0, 40}},
        {"a busy one just before it is expected to be done", 0, 30, -1, {29.1, 40}},
        {"one done early gets it then", 0, 30, 10, {10.1, 40}},
        {"a busy one without a recent time gets it at once", 0, 0, -1, {0, 40}},
        {"a busy one that keeps up gets it at once", 0, 12, -1, {0, 40}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        auto counters = std::make_shared<EncoderCounters>();
        const auto ns_at = [&](double at_ms) {
            return std::chrono::duration_cast<std::chrono::nanoseconds>((rig.clock.start() + ms(at_ms)).time_since_epoch())
                .count();
        };
        if (c.busy_since_ms >= 0) counters->encoding_since_ns.store(ns_at(c.busy_since_ms));
        counters->recent_encode_ns.store(static_cast<std::int64_t>(c.recent_ms * 1e6));
        if (c.done_ms >= 0) rig.at(ms(c.done_ms), [&] { counters->encoding_since_ns.store(0); });
        // The encoder is idle again by the second picture.
        rig.at(ms(35), [&] { counters->encoding_since_ns.store(0); });
        rig.screen->add({ms(40), Kind::Changed});
        rig.shared.encoder_counters = counters;
        rig.run(60, 200ms);
        EXPECT_EQ(rig.times(), c.times);
    }
}

// A frame's timings: the image's age when it left is its time in the queue (conversion takes no
// virtual time), and its capture time is the wall clock at leaving minus that age.
TEST(CaptureLoop, StampsFramesWithTheirImagesAge) {
    Rig rig;
    for (const auto& event : every(1, 1, 2, Kind::Changed)) rig.screen->add(event);
    rig.run(60, 1s);
    ASSERT_EQ(rig.sent.size(), 3u);
    const auto& waited = rig.sent[2].frame;
    EXPECT_NEAR(waited.queued_ms, 13.2, 1e-6);
    EXPECT_EQ(waited.capture_time_us, 1'700'000'000'000'000u + 2'000u);
    EXPECT_EQ(waited.convert_ms, 0);
    EXPECT_EQ(waited.finish_ms, 0);
    EXPECT_EQ(waited.tags, (std::array<std::uint64_t, 2>{0, 0}));
    const auto stats = take_capture_stats(rig.shared);
    EXPECT_NEAR(stats[FrameReason::AtTurn].latency_ms, 13.2, 1e-6);
    EXPECT_EQ(stats[FrameReason::AtOnce].latency_ms, 0);
    // The wait for the deadline was measured: woken at 15 ms for a deadline expected at 15 ms.
    EXPECT_EQ(stats.waits, 1u);
    EXPECT_EQ(stats.late_max_ms, 0);
    const auto* memory = std::get_if<FramePayload::Memory>(&waited.payload.picture);
    ASSERT_TRUE(memory);
    EXPECT_EQ(memory->bytes.size(), frame_bytes(64, 64, FrameFormat::Nv12));
}

TEST(CaptureLoop, ReportsThePointerApartFromPictures) {
    test::LogCapture log;
    Rig rig;
    rig.screen->add({200ms, Kind::Pointer, false});
    rig.screen->add({300ms, Kind::Pointer, false});
    rig.screen->add({400ms, Kind::Pointer, true});
    rig.run(60, 1s);
    EXPECT_EQ(rig.sent.size(), 1u) << "pointer moves make no pictures";
    const auto report = pointer_report(rig.shared);
    ASSERT_TRUE(report.updated_at);
    EXPECT_EQ(*report.updated_at - rig.clock.start(), 400ms);
    EXPECT_TRUE(report.visible);
    std::vector<std::string> lines;
    for (const auto& line : log.targeted_lines())
        if (line.find("the pointer apart") != std::string::npos) lines.push_back(line);
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "DEBUG corvane::capture: capture: the duplication draws the pointer apart",
                         "DEBUG corvane::capture: capture: the duplication does not draw the pointer apart",
                         "DEBUG corvane::capture: capture: the duplication draws the pointer apart",
                     }));
}

// A region set while the desktop is still takes effect at once: the repaint sends the picture
// again, cropped. The left half of the desktop is red, the right half blue.
TEST(CaptureLoop, ANewRegionTakesEffectWithoutADesktopChange) {
    Rig rig;
    rig.screen->set_painter([](platform::GraphicsTexture& texture, std::uint32_t) {
        const auto& d = texture.description();
        for (std::uint32_t y = 0; y < d.height; ++y)
            for (std::uint32_t x = 0; x < d.width; ++x) {
                auto* p = texture.bytes().data() + y * texture.row_pitch() + x * 4;
                const bool left = x < d.width / 2;
                p[0] = left ? 0 : 255;
                p[1] = 0;
                p[2] = left ? 255 : 0;
                p[3] = 0;
            }
    });
    rig.at(300ms, [&] { set_capture_region(rig.shared, RegionRect{0.5, 0, 0.5, 1}); });
    rig.run(60, 1s);
    ASSERT_EQ(rig.sent.size(), 2u);
    const auto luma = [](const Sent& s, std::size_t x) {
        return std::get<FramePayload::Memory>(s.frame.payload.picture).bytes.at(32 * 64 + x);
    };
    // BT.709 limited range: red is Y 63, blue Y 32.
    EXPECT_EQ(luma(rig.sent[0], 4), 63);
    EXPECT_EQ(luma(rig.sent[0], 60), 32);
    EXPECT_EQ(luma(rig.sent[1], 4), 32);
    EXPECT_EQ(luma(rig.sent[1], 60), 32);
    EXPECT_EQ(take_capture_stats(rig.shared)[FrameReason::Again].frames, 1u);
}

// An HDR desktop delivering FP16 images makes P010 pictures, and its images are never sampled:
// at a low rate even an unchanged one counts as a change.
TEST(CaptureLoop, AnHdrDesktopGivesP010AndIsNeverSampled) {
    Rig rig;
    rig.screen->set_format(platform::TextureFormat::Rgba16Float);
    rig.screen->add_every(30ms, 30ms, 20, Kind::Same);
    rig.run(30, 1s, true);
    const auto stats = take_capture_stats(rig.shared);
    EXPECT_EQ(stats.changes, 21u);
    EXPECT_EQ(stats.repeats, 0u);
    ASSERT_FALSE(rig.sent.empty());
    const auto& bytes = std::get<FramePayload::Memory>(rig.sent[0].frame.payload.picture).bytes;
    EXPECT_EQ(bytes.size(), frame_bytes(64, 64, FrameFormat::P010));
}

struct EncoderRig : Rig {
    EncoderRig() {
        device = std::make_shared<GpuDevice>(
            GpuDevice{"Synthetic adapter", std::make_unique<platform::MemoryGraphicsDevice>(platform::AdapterLuid{0, 42}),
                      {0, 42}});
    }
    std::shared_ptr<GpuDevice> device;
};

// With an encoder device, 45 failures in a row mean that frames on the graphics card do not work
// here; without one, failures never raise the flag. The device the desktop is converted on is reset
// after 11 pictures (one every 1/60 s), so every later one fails.
TEST(CaptureLoop, ManyFailuresInARowMarkFramesOnTheGraphicsCardAsFailed) {
    constexpr double kPeriod = 1000.0 / 60;
    for (const bool with_encoder : {true, false}) {
        SCOPED_TRACE(with_encoder);
        test::LogCapture log;
        EncoderRig rig;
        rig.screen->add_every(ms(kPeriod), ms(kPeriod), 60, Kind::Changed);
        rig.screen->add({2s, Kind::Lost});
        auto duplication = rig.set_up(60, false, with_encoder ? rig.device : nullptr);
        auto& converting = static_cast<platform::MemoryGraphicsDevice&>(*duplication.conversion_device);
        rig.at(ms(10 * kPeriod + 1), [&] { converting.set_removed(Error("the graphics card was reset")); });
        bool raised_after_44 = false;
        rig.at(ms(54 * kPeriod + 5), [&] { raised_after_44 = rig.shared.gpu_frames_failed.load(); });
        std::size_t sent = 0;
        FrameSink sink = [&](CapturedFrame) { ++sent; };
        capture_loop(duplication, rig.shared, sink, rig.clock);

        EXPECT_EQ(sent, 11u);
        EXPECT_FALSE(raised_after_44);
        EXPECT_EQ(rig.shared.gpu_frames_failed.load(), with_encoder);
        // Without an encoder device the capture device is the one reset, and the copies fail first.
        const std::string warning = with_encoder ? "WARN corvane::capture: capture: conversion failed: the video "
                                                   "processor refused the frame: the graphics card was reset"
                                                 : "WARN corvane::capture: capture: could not copy the desktop: the "
                                                   "graphics card was reset";
        const auto lines = log.targeted_lines();
        EXPECT_EQ(std::count(lines.begin(), lines.end(), warning), 50);
    }
}

// The encoder holds every picture it was given: after 8 the capture leaves pictures out (warning
// at the 1st, 2nd, 4th, 8th ... left out) until the encoder lets go of one.
TEST(CaptureLoop, LeavesPicturesOutWhileTheEncoderHoldsAllEight) {
    test::LogCapture log;
    EncoderRig rig;
    rig.screen->add_every(100ms, 100ms, 29, Kind::Changed);
    std::vector<CapturedFrame> held;
    rig.at(2050ms, [&] { held.clear(); });
    rig.screen->add({3s, Kind::Lost});
    auto duplication = rig.set_up(60, false, rig.device);
    FrameSink sink = [&](CapturedFrame frame) { held.push_back(std::move(frame)); };
    capture_loop(duplication, rig.shared, sink, rig.clock);
    // 8 pictures until 700 ms, 13 left out until 2 s; the encoder lets go at 2.05 s: 8 more go
    // into the freed textures (2.1 .. 2.8 s) and the 14th is left out at 2.9 s.
    EXPECT_EQ(held.size(), 8u);
    std::set<const platform::GraphicsTexture*> textures;
    for (const auto& frame : held) textures.insert(std::get<FramePayload::Texture>(frame.payload.picture).texture.get());
    EXPECT_EQ(textures.size(), 8u);
    std::vector<std::string> warnings;
    for (const auto& line : log.targeted_lines())
        if (line.find("left out") != std::string::npos) warnings.push_back(line);
    EXPECT_EQ(warnings, (std::vector<std::string>{
                            "WARN corvane::capture: capture: the encoder holds all 8 frames it was given; 1 left out so far",
                            "WARN corvane::capture: capture: the encoder holds all 8 frames it was given; 2 left out so far",
                            "WARN corvane::capture: capture: the encoder holds all 8 frames it was given; 4 left out so far",
                            "WARN corvane::capture: capture: the encoder holds all 8 frames it was given; 8 left out so far",
                        }));
    EXPECT_EQ(duplication.frames_left_out, 14u);
}

}  // namespace
}  // namespace corvane::host
