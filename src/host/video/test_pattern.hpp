#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

// The test pattern: a generated picture that stands in for the desktop (the host's `--source`
// "test-pattern", a display whose capture failed, the encoder test). Everything in it moves or
// counts, so a viewer sees at a glance whether frames are fresh, dropped or late: a box that
// slides 8 pixels a frame, a row of 32 squares showing the frame number in binary (most
// significant first), colour bars and, in SDR, a brightness ramp scrolling through them.
namespace corvane::host {

// The host's video source.
enum class CaptureSource : std::uint8_t { Display = 0, TestPattern = 1 };

// "Display" or "TestPattern".
std::string_view capture_source_name(CaptureSource source);
// The `--source` values "display" and "test-pattern".
std::optional<CaptureSource> parse_capture_source(std::string_view option);

// The process-wide noise switch (`--pattern-noise`): luma noise that changes every frame, so that
// the encoder cannot coast on a still picture.
void set_pattern_noise(bool on);
bool pattern_noise();

// Frame `frame` of a `width` x `height` NV12 picture (width x height x 3 / 2 bytes), with the
// noise switch's noise or with the given choice.
std::vector<std::uint8_t> draw_pattern_nv12(std::uint32_t width, std::uint32_t height, std::uint64_t frame);
std::vector<std::uint8_t> draw_pattern_nv12(std::uint32_t width, std::uint32_t height, std::uint64_t frame, bool noise);
// Frame `frame` of a P010 picture (width x height x 3 bytes): no ramp and no noise, but two
// squares in highlight white and bright under the bars.
std::vector<std::uint8_t> draw_pattern_p010(std::uint32_t width, std::uint32_t height, std::uint64_t frame);

}  // namespace corvane::host
