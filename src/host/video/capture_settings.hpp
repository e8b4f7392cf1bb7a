#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "corvane/platform/display_system.hpp"
#include "corvane/platform/monitors.hpp"
#include "video/capture_clock.hpp"
#include "video/capture_region.hpp"
#include "video/captured_frame.hpp"
#include "video/device_cache.hpp"
#include "video/encoder_counters.hpp"
#include "video/stream_switch.hpp"

namespace corvane::host {

// What a capture thread reaches outside itself: the machine's displays and clocks unless a test
// gives its own.
struct CaptureSystem {
    platform::DisplaySystem* displays = nullptr;  // the machine's when null
    CaptureClock* clock = nullptr;  // the system's when null
    // Moves the thread to the desktop that is showing, before each set-up (the session passes
    // `follow_input_desktop`); nothing when empty.
    std::function<void()> follow_input_desktop;

    platform::DisplaySystem& display_system() const { return displays ? *displays : platform::system_displays(); }
    CaptureClock& capture_clock() const { return clock ? *clock : system_capture_clock(); }
};

// What the stream build starts a display's capture with.
struct CaptureSettings {
    platform::Monitor display;  // its `id` and `adapter_name` appear in messages
    CaptureRegion region{};  // in force when the capture starts
    // Every converted picture's size: the (cropped) desktop is scaled to it.
    std::uint32_t output_width = 0;
    std::uint32_t output_height = 0;
    std::uint32_t frame_rate = 60;  // 0 counts as 1
    // A set-up that fails before the first success is retried (a while) instead of reported.
    bool keep_trying = false;
    // Present: conversion on this device and pictures as textures; absent: conversion on the
    // capture device and pictures in memory.
    std::shared_ptr<GpuDevice> encoder_device{};
    // The device that duplicates the display; absent: the set-up makes one of its own.
    std::shared_ptr<GpuDevice> capture_device{};
    bool hdr = false;  // the FP16 desktop, converted to P010
    // The session's mailbox, expired once the session is gone, and the ticket of the rebuild that
    // started this stream: a newer rebuild makes retrying a failed start pointless.
    std::weak_ptr<const StreamSwitch> session{};
    std::uint64_t ticket = 0;
    FrameSink frame_sink;
    // The encoder's count of pictures sent and not yet taken, which paces the capture; none: the
    // capture keeps its own pace alone.
    std::shared_ptr<const std::atomic<std::uint64_t>> encoder_waiting{};
    // The encoder's timing, so that a picture is made when the encoder is about to take it; none:
    // as soon as it took the one before.
    std::shared_ptr<const EncoderCounters> encoder_counters{};
    CaptureSystem system{};
};

}  // namespace corvane::host
