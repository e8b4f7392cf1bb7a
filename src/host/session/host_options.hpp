#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "desktop/input_mode.hpp"
#include "video/encoder_settings.hpp"
#include "video/test_pattern.hpp"

// The host's run options: built once by `run` from its argument words and then shared,
// read-only, with every session.
namespace corvane::host {

inline constexpr std::uint32_t kDefaultFps = 60;
inline constexpr std::int64_t kDefaultMaxBitrate = 40'000'000;
inline constexpr double kDefaultScrollSpeed = 1.5;
inline constexpr std::uint32_t kDefaultEncoderSpeed = 50;

struct HostOptions {
    std::string name{};                        // --name, else the computer's name
    std::optional<std::string> audio_device{};  // --audio-device: the device whose sound is sent
    std::optional<std::string> mic_device{};    // --mic-device: where a client's microphone plays
    std::string wake_token{};                  // 64 lower-case hex digits, from the identity
    std::optional<std::uint32_t> display{};     // --display: the display to stream first
    std::uint32_t encoder_speed = kDefaultEncoderSpeed;  // --encoder-speed
    std::int64_t max_bitrate = kDefaultMaxBitrate;       // --max-bitrate, bit/s
    double scroll_speed = kDefaultScrollSpeed;           // --scroll-speed
    std::uint32_t fps = kDefaultFps;                     // --fps, within 1..240
    bool max_bitrate_given = false;
    CaptureSource source = CaptureSource::Display;  // --source
    bool software_encoder = false;                  // --software-encoder
    bool gpu_frames = true;                         // off with --memory-frames
    bool literal_keys = false;                      // --literal-keys
    bool follow_pointer = true;                     // off with --no-follow-pointer
    bool follow_focus = true;                       // off with --no-follow-focus
    bool audio = true;                              // off with --no-audio
    bool mic = true;                                // off with --no-mic
    bool clipboard = true;                          // off with --no-clipboard
    InputMode input = InputMode::Inject;            // --input
    RateControl rate_control = RateControl::Ldvbr;  // --rate-control
};

}  // namespace corvane::host
