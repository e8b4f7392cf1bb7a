/*
 * Records a display for a few seconds as an Annex-B HEVC file, then prints the frame and byte
 * totals and the mean latency. The command settles the display and the encoder size, then starts
 * the encoder before the capture thread that feeds it. Encoded frames reach the sink on the
 * encoder thread, which writes them to the file and adds to totals in a state shared with the
 * command. At the end capture stops first, the totals are copied after a pause, and the encoder is
 * closed last.
 */
#include <cerrno>
#include <chrono>
#include <cmath>
#include <iostream>
#include <limits>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "corvane/host/media_commands.hpp"
#include "corvane/platform/monitors.hpp"
#include "corvane/protocol/hevc.hpp"
#include "corvane/protocol/wall_clock.hpp"
#include "program/capture_test.hpp"
#include "program/command_numbers.hpp"
#include "program/encode_test.hpp"
#include "video/capture_thread.hpp"
#include "video/encoder_thread.hpp"
#include "video/frame_sink.hpp"

namespace corvane::host {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kFrameRate = 60;
constexpr std::uint32_t kBitrate = 12'000'000;
constexpr auto kRefreshInterval = std::chrono::milliseconds(250);
constexpr auto kCaptureSettle = std::chrono::milliseconds(300);

// Toward zero; not-a-number gives 0 and values past the range its ends.
std::int64_t whole(double value) {
    // The range is tested before the cast because converting a double that the integer type cannot
    // hold is undefined behaviour. The bound is 2^63, one past the largest value, hence the >=.
    if (std::isnan(value)) return 0;
    if (value >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
    if (value <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(value);
}

std::uint32_t encoder_side(double value) {
    std::int64_t side = whole(value);
    // Rounds down to an even side: 1081.7 becomes 1081, then 1080. The cap below is even too, so
    // clamping cannot bring back an odd side.
    side -= side % 2;
    if (side < 65) side = 64;
    return static_cast<std::uint32_t>(std::min<std::int64_t>(side, std::numeric_limits<std::uint32_t>::max() - 1));
}

// Gives 3 seconds without the option. Infinity is refused because the capture loop compares
// elapsed time with this value and would never finish. A negative number passes and skips the
// loop.
Result<double> seconds_option(Words args) {
    const auto text = option_value(args, "--seconds");
    if (!text) return 3.0;
    constexpr std::string_view kTaken = "a number of seconds";
    auto seconds = read_float_word(*text);
    if (!seconds) return fail(option_value_error("--seconds", kTaken, *text, std::move(seconds.error())));
    // A capture of nan seconds would never end.
    if (!std::isfinite(*seconds)) return fail(option_value_error("--seconds", kTaken, *text));
    return *seconds;
}

}  // namespace

EncoderSize capture_test_size(std::int64_t display_width, std::int64_t display_height, std::int64_t width) {
    const double w0 = width >= 65 ? static_cast<double>(width) : 64.0;
    const double aspect = static_cast<double>(display_width) / static_cast<double>(display_height);
    double w = w0;
    double h = 8192;
    // Stays false for a zero, negative or nan proportion, which leaves the height at 8192 instead
    // of dividing by it.
    if (aspect > 0) {
        if (w0 / 8192 > aspect) {
            w = aspect * 8192;
            h = 8192;
        } else {
            h = w0 / aspect;
        }
    }
    // Shrinks both sides by one factor and never enlarges. A 3840x1920 display with width 8192
    // gives 8192x4096, then a factor of 0.5 and 4096x2048.
    const double longest = std::min(4096 / std::max(w, h), 1.0);
    const double w1 = w * longest;
    const double h1 = h * longest;
    // The square root turns an excess of area into a factor per side. 4096x4096 is 16,777,216
    // pixels, so each side shrinks by about 0.741 to 3035.8, which ends as 3034.
    const double area = std::min(std::sqrt(9'216'000 / (w1 * h1)), 1.0);
    return EncoderSize{encoder_side(w1 * area), encoder_side(h1 * area)};
}

void capture_test_sink(CaptureTestSinkState& state, EncodedFrame frame) {
    // Read and set without a lock, which holds as long as the sink runs on the encoder thread
    // alone.
    if (state.broken) return;
    const auto broken = [&](std::string_view check, std::string cause) {
        state.broken = true;
        const Error error(fmt::format("the capture test's self check failed: {}", check), {std::move(cause)});
        std::cerr << error.report();
    };
    const auto annexb = protocol::frame_to_annexb(frame.parameter_sets, frame.payload);
    if (!annexb) return broken("valid", "a length prefix runs past the frame");
    {
        const std::lock_guard lock(state.file_mutex);
        state.file.write(reinterpret_cast<const char*>(annexb->data()), static_cast<std::streamsize>(annexb->size()));
        // Flushing on each frame makes a full disk show at the frame that hit it, before that
        // frame is counted.
        state.file.flush();
        if (!state.file) {
            const int code = errno;
            return broken("can write", std::error_code(code, std::generic_category()).message());
        }
    }
    // The clock is read after the write, so the figure includes writing the file. Converting
    // before subtracting lets a clock that was set back give a negative number.
    const double latency_ms =
        (static_cast<double>(protocol::unix_time_micros()) - static_cast<double>(frame.capture_time_us)) / 1000;
    const std::lock_guard lock(state.stats_mutex);
    state.stats.frames += 1;
    state.stats.bytes += annexb->size();
    state.stats.latency_ms_sum += latency_ms;
}

Status capture_test_command(Words args, std::ostream& out) {
    auto out_path = option_value(args, "--out");
    if (!out_path) return fail("--out FILE is required");
    auto seconds = seconds_option(args);
    if (!seconds) return fail(std::move(seconds.error()));
    std::int64_t width = 1920;
    if (const auto text = option_value(args, "--width")) {
        auto value = read_signed_word(*text);
        if (!value) return fail(option_value_error("--width", "a whole number of pixels", *text, std::move(value.error())));
        width = *value;
    }
    // Every word is read before the displays are asked for, so a mistyped one is named first.
    auto display_id = unsigned_option<std::uint32_t>(args, "--display", "a display's id (see `corvane displays`)");
    if (!display_id) return fail(std::move(display_id.error()));
    auto speed = unsigned_option<std::uint32_t>(args, "--speed", "a whole number from 0 (fastest) to 100");
    if (!speed) return fail(std::move(speed.error()));

    auto monitors = platform::list_monitors();
    if (!monitors) return fail(std::move(monitors.error()));
    std::optional<platform::Monitor> monitor;
    if (*display_id) {
        // The first star opens the Result and the second the optional inside it, so display id 0
        // still counts as given.
        monitor = platform::take_display_with_id(std::move(*monitors), **display_id);
        if (!monitor) return fail("no display {}", **display_id);
    } else {
        if (monitors->empty()) return fail("no display");
        monitor = monitors->front();
    }
    const bool hdr = has_flag(args, "--hdr");
    // Widened before subtracting so that the difference cannot overflow 32 bits. Edges may be
    // negative: left -1920 and right 0 give 1920.
    const std::int64_t display_width = std::int64_t{monitor->right} - monitor->left;
    const std::int64_t display_height = std::int64_t{monitor->bottom} - monitor->top;
    const auto size = capture_test_size(display_width, display_height, width);

    auto state = std::make_shared<CaptureTestSinkState>();
    state->file.open(*out_path, std::ios::binary | std::ios::trunc);
    if (!state->file.is_open()) {
        return fail(Error(fmt::format("could not create {}", *out_path),
                          {std::error_code(errno, std::generic_category()).message()}));
    }
    const EncoderSettings settings{.width = size.width,
                                   .height = size.height,
                                   .fps = kFrameRate,
                                   .bitrate = kBitrate,
                                   .rate_control = rate_control_option(args),
                                   .quality_vs_speed = *speed,
                                   .software_only = false,
                                   .hdr = hdr};
    // The callback holds its own share of the state, so the file and totals outlive an early
    // return here for as long as the encoder keeps the callback.
    auto encoder = spawn_capture_test_encoder_thread(
        settings, [state](EncodedFrame frame) { capture_test_sink(*state, std::move(frame)); });
    if (!encoder) return fail(std::move(encoder.error()));
    out << fmt::format("display {} ({}) {}x{} -> {}x{}, encoder {}\n", monitor->id, monitor->name, display_width,
                       display_height, size.width, size.height, encoder->description);
    out.flush();

    CaptureSettings capture{.display = *monitor,
                            .output_width = size.width,
                            .output_height = size.height,
                            .frame_rate = kFrameRate,
                            .hdr = hdr,
                            .frame_sink = frame_sink(encoder_frame_sender(*encoder)),
                            .encoder_waiting = encoder->in_flight,
                            .encoder_counters = encoder->counters};
    auto capturing = spawn_test_capture_thread(std::move(capture));
    if (!capturing) {
        close_encoder(std::move(*encoder));
        return fail(std::move(capturing.error()));
    }
    const auto start = Clock::now();
    // Time is checked once per 250 ms sleep, so a capture runs on to the next step: 3.1 seconds
    // takes about 3.25.
    while (std::chrono::duration<double>(Clock::now() - start).count() < *seconds) {
        std::this_thread::sleep_for(kRefreshInterval);
        // A still desktop gives no pictures of its own.
        capturing->shared().repaint = true;
    }
    // Stopping the source first lets frames already handed to the encoder come out during the
    // pause and be counted.
    capturing->stop();
    std::this_thread::sleep_for(kCaptureSettle);
    CaptureTestStats totals;
    {
        // The encoder thread is still running here and may be adding a frame, so the totals are
        // copied under the lock.
        const std::lock_guard lock(state->stats_mutex);
        totals = state->stats;
    }
    // Dividing by at least 1 prints 0.0 ms instead of nan when no frame arrived.
    out << fmt::format("{} frames, {} bytes, capture-to-encoded {:.1f} ms on average; wrote {}\n", totals.frames,
                       totals.bytes, totals.latency_ms_sum / std::max<std::uint32_t>(totals.frames, 1), *out_path);
    close_encoder(std::move(*encoder));
    return {};
}

}  // namespace corvane::host
