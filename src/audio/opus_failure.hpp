#pragma once

#include <string_view>

#include "corvane/base/error.hpp"

// The wrapper's failure texts, each written once.
namespace corvane::audio {

// libopus's own failure of one step: "{step}: Opus error {code}".
Error opus_failure(std::string_view step, int code);

// A channel count other than 1 or 2.
Error bad_channel_count(unsigned channels);

inline constexpr std::string_view kCreatingEncoder = "creating the encoder";
inline constexpr std::string_view kSettingBitrate = "setting the bitrate";
inline constexpr std::string_view kTurningOnFec = "turning on error correction";
inline constexpr std::string_view kSettingLoss = "setting the expected loss";
inline constexpr std::string_view kEncoding = "encoding";
inline constexpr std::string_view kCreatingDecoder = "creating the decoder";
inline constexpr std::string_view kDecoding = "decoding";

}  // namespace corvane::audio
