#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "corvane/base/error.hpp"
#include "corvane/platform/encoder_transform.hpp"
#include "corvane/platform/hevc_encoders.hpp"
#include "video/captured_frame.hpp"
#include "video/device_cache.hpp"
#include "video/encoder_channel.hpp"
#include "video/encoder_counters.hpp"
#include "video/encoder_settings.hpp"

// One configured HEVC encoder transform, owned by the encoder thread.
namespace corvane::host {

// One picture the encoder accepted, kept until an output is matched with it (oldest first).
struct FedFrame {
    std::uint64_t capture_time_us = 0;
    double queued_ms = 0;
    double convert_ms = 0;
    double finish_ms = 0;
    double wait_ms = 0;  // from the picture's making to the start of its feeding
    double feed_ms = 0;  // the feeding, up to the encoder's acceptance
    std::chrono::steady_clock::time_point fed_at{};
};

struct HevcEncoder {
    HevcEncoder() = default;
    HevcEncoder(HevcEncoder&&) noexcept = default;
    HevcEncoder& operator=(HevcEncoder&&) = delete;
    // Ends the event thread when the encode loop did not: shuts the transform down and joins it.
    ~HevcEncoder();

    // "{name} ({rate control}{, frames on the graphics card})".
    std::string description;
    std::deque<FedFrame> pending_inputs;
    // The newest VPS, SPS and PPS known, without start codes.
    std::vector<std::vector<std::uint8_t>> parameter_sets;
    // The newest picture not yet given to the encoder.
    std::optional<CapturedFrame> pending_frame;
    std::unique_ptr<platform::EncoderTransform> transform;
    std::shared_ptr<EncoderCounters> counters;
    platform::CodecApi* codec_api = nullptr;  // the transform's own, when it has one
    std::uint64_t frame_index = 0;
    // "corvane-encoder-events", for an asynchronous transform.
    std::thread events_thread;
    // Present when pictures stay on the graphics card.
    std::shared_ptr<platform::EncoderDeviceManager> device_manager;
    std::shared_ptr<GpuDevice> device;
    std::optional<std::uint32_t> quality_vs_speed;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t fps = 0;
    std::uint32_t bitrate = 0;
    bool software_only = false;
    bool hdr = false;
    RateControl rate_control = RateControl::Cbr;  // the mode in force
    std::uint32_t output_buffer_size = 0;
    // Input requests of an asynchronous transform that found no picture.
    std::uint32_t input_credits = 0;
    bool hardware = false;
    bool asynchronous = false;
    bool provides_samples = false;
    // The next picture given is to be a keyframe.
    bool force_keyframe = false;
};

// Makes a running encoder of one listed transform: activates it, hands it the graphics device
// (pictures on the graphics card), sets its codec properties and media types, reads its first
// parameter sets, starts streaming and, for an asynchronous transform, its event thread with
// `events`. On an error everything made is released; the caller shuts the activation down.
Result<HevcEncoder> setup_encoder(platform::EncoderActivation& activation, std::string name, bool hardware,
                                  const EncoderSettings& settings, const EncoderEventSender& events,
                                  std::shared_ptr<GpuDevice> device, std::shared_ptr<EncoderCounters> counters);

// The first of the candidates the codec properties accept as rate control; none without them.
std::optional<RateControl> pick_rate_control_mode(const std::vector<RateControl>& candidates,
                                                  platform::CodecApi* codec_api);

// Sets one codec property when there are codec properties; a refusal is only logged (at debug
// level, with `words` naming the property for people).
void set_codec_value(platform::CodecApi* codec_api, std::string_view name, platform::CodecProperty property,
                     std::uint32_t value, std::string_view words);

// BT.2020 primaries, the PQ transfer function, the BT.2020 matrix and samples of 16 to 235.
void set_hdr10_colour(platform::EncoderMediaType& type);

// The parameter sets of an output type's sequence header; none when it has none.
std::optional<std::vector<std::vector<std::uint8_t>>> read_sequence_header(const platform::EncoderMediaType& type);

}  // namespace corvane::host
