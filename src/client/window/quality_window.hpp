#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

// The picture quality window: the bitrate (the host's own or one of fixed steps), the resolution
// as a share of the window's pixels and the frame rate, edited as copies the session view then
// compares with what it holds.
namespace corvane::client {

struct QualityChoices {
    std::optional<std::uint64_t> bitrate{};  // none: "Automatic"
    std::uint32_t resolution = 100;          // percent, 25 to 100 in steps of 5
    std::uint32_t frame_rate = 60;
    // Read only.
    bool offers_quality = false;
    bool offers_frame_rate = false;
    bool data_saver = false;
    std::uint64_t current_bitrate = 10'000'000;
    std::string stream_line{};
    // Set by the window's "Done".
    bool done = false;
};

inline constexpr std::array<std::uint64_t, 20> BITRATE_STEPS{
    500'000,    1'000'000,  1'500'000,  2'000'000,  3'000'000,  4'000'000,  5'000'000,
    6'000'000,  8'000'000,  10'000'000, 12'000'000, 15'000'000, 20'000'000, 25'000'000,
    30'000'000, 40'000'000, 50'000'000, 60'000'000, 80'000'000, 100'000'000};

// The index of the step nearest to the bitrate; the lower one on a tie.
std::size_t nearest_bitrate_step(std::uint64_t bitrate);

// "{} Mbit/s" of a bitrate: one decimal below 10 when not whole.
std::string bitrate_text(std::uint64_t bitrate);

inline constexpr const char* kQualityWindow = "##picture-quality";

// The window's body, into the current toolkit window.
void draw_picture_quality(QualityChoices& choices);

}  // namespace corvane::client
