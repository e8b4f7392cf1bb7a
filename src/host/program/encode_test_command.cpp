/*
 * Encodes a run of pictures, writes the result as Annex-B and prints frame counts, bitrates and
 * sizes. encode_test reads the options, creates the output file, reads the encoder settings and
 * starts the encoder thread, then hands over to one of two runs: timed_run feeds pictures at the
 * asked rate, idle_run a nearly unchanging screen. The run feeds from the command's thread while
 * encode_test_sink fills the shared state on the encoder's. Each run closes the encoder before it
 * reads the figures, since frames still inside come out at the close.
 */
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <iostream>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "corvane/base/log.hpp"
#include "corvane/host/media_commands.hpp"
#include "corvane/protocol/hevc.hpp"
#include "corvane/protocol/video_frame.hpp"
#include "corvane/protocol/wall_clock.hpp"
#include "program/command_numbers.hpp"
#include "program/encode_test.hpp"
#include "video/encoder_channel.hpp"
#include "video/encoder_hand_off.hpp"
#include "video/encoder_thread.hpp"
#include "video/test_pattern.hpp"

namespace corvane::host {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kEncodeSettle = std::chrono::milliseconds(500);
// The idle run's pace. Its kbps line multiplies by two pictures a second, so a change here must be
// made there too.
constexpr auto kIdleInterval = std::chrono::milliseconds(500);

Error system_error_under(std::string message, int code) {
    return Error(std::move(message), {std::error_code(code, std::generic_category()).message()});
}

CapturedFrame memory_frame(std::vector<std::uint8_t> bytes) {
    CapturedFrame frame;
    frame.payload.picture = FramePayload::Memory{std::move(bytes)};
    frame.made_at = Clock::now();
    frame.capture_time_us = protocol::unix_time_micros();
    return frame;
}

// Why fewer frames came out than were asked for, when they did: "" when all came out.
std::string missing_frames_line(std::uint64_t asked, std::uint64_t sent, std::uint64_t out, std::uint64_t skipped,
                                double seconds) {
    if (out >= asked) return {};
    std::vector<std::string> reasons;
    if (sent < asked) reasons.push_back(fmt::format("{} not fed (the input file held {})", asked - sent, sent));
    if (skipped > 0) {
        reasons.push_back(fmt::format("{} skipped: a newer frame came while the encoder was still busy (it encoded "
                                      "{} in {:.1f} s)",
                                      skipped, out, seconds));
    }
    // Whatever neither came out, was skipped nor went unfed was kept by the encoder. Asked 300,
    // sent 280, out 270, skipped 6: 270 + 6 + 20 is 296, so 4 were never given back.
    const std::uint64_t accounted = out + skipped + (asked - sent);
    if (accounted < asked) {
        reasons.push_back(fmt::format("{} taken by the encoder and never given back", asked - accounted));
    }
    return fmt::format("not out: {}\n", fmt::join(reasons, "; "));
}

// Exactly one frame's bytes, or none at the end of the file or on a read error.
std::optional<std::vector<std::uint8_t>> read_input_frame(std::ifstream& input, std::uint32_t frame_bytes) {
    std::vector<std::uint8_t> bytes(frame_bytes, 0);
    input.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // A file that ends inside a picture loses that last part: only a full frame_bytes counts.
    if (static_cast<std::uint64_t>(input.gcount()) != frame_bytes) return std::nullopt;
    return bytes;
}

Status timed_run(const EncodeTestOptions& options, const EncoderSettings& settings, EncoderHandle handle,
                 EncodeTestSinkState& state, std::ostream& out) {
    std::optional<std::ifstream> input;
    if (options.input) {
        input.emplace(*options.input, std::ios::binary);
        if (!input->is_open()) {
            // Saved first, because closing the encoder may set errno anew.
            const int code = errno;
            close_encoder(std::move(handle));
            return fail(system_error_under(fmt::format("could not open {}", *options.input), code));
        }
    }
    // 8-bit 4:2:0 takes a full plane of luma and half as much chroma: 1920x1080 needs 3,110,400
    // bytes. Only the input file is read by this size, and --hdr, whose samples are wider, is
    // refused with --input.
    const std::uint32_t frame_bytes = settings.width * settings.height * 3 / 2;
    // Taken out now: close_encoder consumes the handle, and the skip count is read after that.
    const auto counters = handle.counters;
    std::uint64_t sent = 0;
    const auto start = Clock::now();
    for (std::uint64_t index = 0; index < options.frames; ++index) {
        // Goes out ahead of the picture with the same index, so that picture is the first sent
        // after it. A frame number at or past options.frames is never reached.
        if (options.bitrate_at && options.bitrate_at->frame == index) {
            handle.sender.send(EncoderMessage{EncoderMessage::Bitrate{options.bitrate_at->bitrate}});
        }
        std::vector<std::uint8_t> bytes;
        if (input) {
            auto read = read_input_frame(*input, frame_bytes);
            // The end of the input ends the feeding early; sent then stays below options.frames,
            // and missing_frames_line says so.
            if (!read) break;
            bytes = std::move(*read);
        } else if (settings.hdr) {
            bytes = draw_pattern_p010(settings.width, settings.height, index);
        } else {
            bytes = draw_pattern_nv12(settings.width, settings.height, index);
        }
        // A decoder needs a keyframe to start from, so the first picture asks for one;
        // --keyframe-at may ask for another further on.
        const bool keyframe = index == 0 || (options.keyframe_at && *options.keyframe_at == index);
        send_frame(handle.sender, *handle.in_flight, memory_frame(std::move(bytes)), keyframe,
                   &counters->frames_skipped);
        ++sent;
        // Measured from the start and not from the last picture, so one late hand-over does not
        // push back all that follow. At 60 fps index 0 has its deadline at 16.7 ms and index 59 at
        // 1 s.
        const auto deadline =
            start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                        static_cast<double>(index + 1) / static_cast<double>(options.fps)));
        const auto period = std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(1.0 / static_cast<double>(options.fps)));
        // hand_off decides from the time, the deadline and the in-flight value whether the next
        // picture may go; otherwise it names the time to look again. Clock and in-flight value are
        // read afresh each round, since both can change during the sleep.
        for (;;) {
            const auto decision = hand_off(Clock::now(), deadline, period, handle.in_flight->load());
            if (decision.now) break;
            std::this_thread::sleep_until(decision.look_again);
        }
    }
    std::this_thread::sleep_for(kEncodeSettle);
    // The encoder gives what it still holds at its close: every frame it took is counted.
    close_encoder(std::move(handle));
    const double run_seconds = std::chrono::duration<double>(Clock::now() - start).count();

    const std::lock_guard lock(state.stats_mutex);
    const auto& stats = state.stats;
    std::uint64_t bytes = 0;
    double encode_sum = 0;
    double worst = 0;
    for (const auto& stat : stats) {
        bytes += stat.message_bytes;
        encode_sum += stat.encode_ms;
        worst = std::max(worst, stat.encode_ms);
    }
    // Nominal length from what was asked, not from the clock or the frames that came out: 300
    // frames at 60 fps is 5 s, so 5,000,000 bytes give 8000 kbps. Missing frames therefore lower
    // the average.
    const double seconds = static_cast<double>(options.frames) / static_cast<double>(options.fps);
    // No frames asked for, no time: 0 rather than not-a-number.
    const double kbps = seconds > 0 ? static_cast<double>(bytes) * 8 / 1000 / seconds : 0;
    const double mean = encode_sum / static_cast<double>(std::max<std::size_t>(stats.size(), 1));
    out << fmt::format("frames out: {} of {}; keyframes at [{}]\n", stats.size(), options.frames,
                       fmt::join(keyframe_positions(stats), ", "));
    out << missing_frames_line(options.frames, sent, stats.size(), counters->frames_skipped, run_seconds);
    out << fmt::format("average {:.0f} kbps; encode mean {:.1f} ms, worst {:.1f} ms\n", kbps, mean, worst);
    if (options.bitrate_at) {
        const std::uint64_t change = options.bitrate_at->frame;
        // Thirty positions are left out at the start and again after the change, which keeps the
        // opening keyframe and the first frames at the new rate out of the figures. A change at
        // 150 of 300 compares 30 to 149 with 180 to 299. Positions count frames that came out; a
        // change at 30 or earlier leaves the first window empty, shown as 0.
        out << fmt::format("before frame {}: {:.0f} kbps; after: {:.0f} kbps\n", change,
                           window_kbps(stats, options.fps, 30, change),
                           window_kbps(stats, options.fps, change + 30, stats.size()));
    }
    out << fmt::format("wrote {}\n", options.out);
    return {};
}

// Sends two pictures in turn, one with a small bar and one without, to show what a nearly still
// screen costs. The pace is kIdleInterval, so --fps, --keyframe-at and --bitrate-at play no part
// in the feeding. The 8-bit pattern is enough because --still with --hdr is refused.
Status idle_run(const EncodeTestOptions& options, const EncoderSettings& settings, EncoderHandle handle,
                EncodeTestSinkState& state, std::ostream& out) {
    const std::uint32_t width = settings.width;
    const std::uint32_t height = settings.height;
    const auto base = draw_pattern_nv12(width, height, 0);
    const auto counters = handle.counters;
    const auto start = Clock::now();
    for (std::uint64_t index = 0; index < options.frames; ++index) {
        auto bytes = base;
        if (index % 2 == 1) {
            // A 3-pixel, 24-line white bar, there every other picture: a blinking caret's worth of change.
            for (std::uint32_t line = 0; line < 24; ++line) {
                // Luma comes first, with one byte a pixel and width bytes a row. At 1920x1080 the
                // bar's first row starts at 540 * 1920 + 960 = 1,037,760; the chroma is left as it
                // is.
                const std::size_t offset = std::size_t{height / 2 + line} * width + width / 2;
                std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(offset), 3, std::uint8_t{235});
            }
        }
        send_frame(handle.sender, *handle.in_flight, memory_frame(std::move(bytes)), index == 0,
                   &counters->frames_skipped);
        std::this_thread::sleep_for(kIdleInterval);
    }
    std::this_thread::sleep_for(kEncodeSettle);
    close_encoder(std::move(handle));
    const double run_seconds = std::chrono::duration<double>(Clock::now() - start).count();

    const std::lock_guard lock(state.stats_mutex);
    const auto& stats = state.stats;
    const std::uint64_t first = stats.empty() ? 0 : stats.front().message_bytes;
    std::uint64_t average = 0;
    std::uint64_t largest = 0;
    // The first frame is reported alone, since as a keyframe it would swamp the others. Below two
    // frames both figures stay 0, which also avoids dividing by zero.
    if (stats.size() >= 2) {
        std::uint64_t sum = 0;
        for (std::size_t position = 1; position < stats.size(); ++position) {
            sum += stats[position].message_bytes;
            largest = std::max(largest, stats[position].message_bytes);
        }
        average = sum / (stats.size() - 1);
    }
    out << fmt::format("frames out: {} of {}; first {} bytes; the rest {} bytes each on average (largest {})\n",
                       stats.size(), options.frames, first, average, largest);
    out << missing_frames_line(options.frames, options.frames, stats.size(), counters->frames_skipped, run_seconds);
    // An average of 500 bytes gives 500 * 2 * 8 / 1000 = 8 kbps.
    out << fmt::format("an idle screen at two frames a second: {:.0f} kbps\n",
                       static_cast<double>(average) * 2 * 8 / 1000);
    return {};
}

}  // namespace

RateControl rate_control_option(Words args) {
    const auto mode = option_value(args, "--rate-control");
    // An absent option compares unequal to both words and so falls through to the default.
    if (mode == "cbr") return RateControl::Cbr;
    if (mode == "vbr") return RateControl::Vbr;
    return RateControl::Ldvbr;
}

// Gives up at the first refused word, before encode_test opens the output file, so a mistake found
// here does not truncate an existing file. Options left out keep the defaults of
// EncodeTestOptions.
Result<EncodeTestOptions> read_encode_test_options(Words args) {
    EncodeTestOptions options;
    auto out_path = option_value(args, "--out");
    if (!out_path) return fail("--out FILE is required");
    options.out = std::move(*out_path);

    constexpr std::string_view kFramesTaken = "a number of frames from 1 up";
    auto frames = unsigned_option<std::uint64_t>(args, "--frames", kFramesTaken);
    if (!frames) return fail(std::move(frames.error()));
    options.frames = frames->value_or(options.frames);
    // No frame would make an empty file and figures of nothing.
    if (options.frames == 0) return fail(option_value_error("--frames", kFramesTaken, "0"));

    constexpr std::string_view kFpsTaken = "a number of frames a second from 1 up";
    auto fps = unsigned_option<std::uint32_t>(args, "--fps", kFpsTaken);
    if (!fps) return fail(std::move(fps.error()));
    options.fps = fps->value_or(options.fps);
    // The pacing divides a second by the frame rate.
    if (options.fps == 0) return fail(option_value_error("--fps", kFpsTaken, "0"));

    auto bitrate = unsigned_option<std::uint32_t>(args, "--bitrate", "a number of bits a second");
    if (!bitrate) return fail(std::move(bitrate.error()));
    options.bitrate = bitrate->value_or(options.bitrate);

    if (const auto size = option_value(args, "--size")) {
        // Split at the first small x: 1280x720 gives 1280 and 720, and 1280X720 is refused as
        // having none.
        const auto x = size->find('x');
        if (x == std::string::npos) return fail("--size is WxH");
        const auto refused = [&](Error reason) { return std::move(reason).context(fmt::format("--size is WxH, not {}", *size)); };
        auto width = read_unsigned_word<std::uint32_t>(std::string_view(*size).substr(0, x));
        if (!width) return fail(refused(std::move(width.error())));
        auto height = read_unsigned_word<std::uint32_t>(std::string_view(*size).substr(x + 1));
        if (!height) return fail(refused(std::move(height.error())));
        options.width = *width;
        options.height = *height;
    }

    auto keyframe_at = unsigned_option<std::uint64_t>(args, "--keyframe-at", "a frame number");
    if (!keyframe_at) return fail(std::move(keyframe_at.error()));
    // Only the result is unwrapped: the value stays optional, none meaning no extra keyframe.
    options.keyframe_at = *keyframe_at;

    if (const auto bitrate_at = option_value(args, "--bitrate-at")) {
        const auto colon = bitrate_at->find(':');
        if (colon == std::string::npos) return fail("--bitrate-at is FRAME:BPS");
        const auto refused = [&](Error reason) {
            return std::move(reason).context(fmt::format("--bitrate-at is FRAME:BPS, not {}", *bitrate_at));
        };
        auto frame = read_unsigned_word<std::uint64_t>(std::string_view(*bitrate_at).substr(0, colon));
        if (!frame) return fail(refused(std::move(frame.error())));
        auto bits = read_unsigned_word<std::uint32_t>(std::string_view(*bitrate_at).substr(colon + 1));
        if (!bits) return fail(refused(std::move(bits.error())));
        options.bitrate_at = EncodeTestOptions::BitrateAt{*frame, *bits};
    }

    options.still = has_flag(args, "--still");
    options.input = option_value(args, "--input");
    // Both runs make 8-bit pictures, which an encoder set up for 10-bit ones would misread.
    if (has_flag(args, "--hdr") && (options.still || options.input)) {
        return fail("--hdr works with the test pattern only, not with --still or --input (they give 8-bit pictures)");
    }
    return options;
}

Result<EncoderSettings> read_encode_test_settings(Words args, const EncodeTestOptions& options) {
    auto speed = unsigned_option<std::uint32_t>(args, "--speed", "a whole number from 0 (fastest) to 100");
    if (!speed) return fail(std::move(speed.error()));
    return EncoderSettings{.width = options.width,
                           .height = options.height,
                           .fps = options.fps,
                           .bitrate = options.bitrate,
                           .rate_control = rate_control_option(args),
                           .quality_vs_speed = *speed,
                           .software_only = has_flag(args, "--software-encoder"),
                           .hdr = has_flag(args, "--hdr")};
}

// broken and next_frame_number have no mutex: the command's thread does not touch them. The file
// and the stats have one each.
void encode_test_sink(EncodeTestSinkState& state, EncodedFrame frame) {
    if (state.broken) return;
    const auto broken = [&](std::string_view check, std::string cause) {
        state.broken = true;
        const Error error(fmt::format("the encoder test's self check failed: {}", check), {std::move(cause)});
        std::cerr << error.report();
    };
    // Numbers follow the order in which frames reach the sink, not the index of the picture fed.
    // The buffers are moved out of frame, so only its plain fields are used below.
    protocol::VideoFrame message{.frame_number = state.next_frame_number++,
                                 .capture_time_us = frame.capture_time_us,
                                 .width = static_cast<std::uint16_t>(frame.width),
                                 .height = static_cast<std::uint16_t>(frame.height),
                                 .keyframe = frame.keyframe,
                                 .parameter_sets = std::move(frame.parameter_sets),
                                 .payload = std::move(frame.payload)};
    const auto bytes = protocol::encode_video_frame(message);
    const auto decoded = protocol::decode_video_frame(bytes);
    if (!decoded) return broken("our own frame decodes", decoded.error().message());
    // Works from the decoded copy, so the file holds what came through the message and not the
    // encoder's own buffers.
    const auto annexb = protocol::frame_to_annexb(decoded->parameter_sets, decoded->payload);
    if (!annexb) return broken("valid length prefixes", "a length prefix runs past the frame");
    {
        // The inner scope drops this lock before the stats lock is taken, so the two are not held
        // together. Flushing at once brings a write error to light at this frame and not at the
        // end.
        const std::lock_guard lock(state.file_mutex);
        state.file.write(reinterpret_cast<const char*>(annexb->data()), static_cast<std::streamsize>(annexb->size()));
        state.file.flush();
        if (!state.file) {
            const int code = errno;
            return broken("can write the output file", std::error_code(code, std::generic_category()).message());
        }
    }
    const std::lock_guard lock(state.stats_mutex);
    // Reached only by frames that passed every check and were written, so stats.size() is the
    // frames-out figure. message_bytes is the whole encoded message, not the picture data alone.
    state.stats.push_back(
        FrameStat{.message_bytes = bytes.size(), .keyframe = decoded->keyframe, .encode_ms = frame.encode_ms});
}

double window_kbps(const std::vector<FrameStat>& stats, std::uint32_t fps, std::uint64_t from, std::uint64_t to) {
    const std::uint64_t count = stats.size();
    const std::uint64_t lo = std::min(count, from);
    const std::uint64_t hi = std::min(count, to);
    // A window whose start lies past its end (a change within the first positions) holds nothing.
    if (lo >= hi) return 0;
    std::uint64_t sum = 0;
    for (std::uint64_t position = lo; position < hi; ++position) sum += stats[position].message_bytes;
    const double seconds = static_cast<double>(hi - lo) / static_cast<double>(std::max<std::uint32_t>(fps, 1));
    // 120 frames of 10,000 bytes at 60 fps last 2 s: 1,200,000 * 8 / 1000 / 2 is 4800 kbps. The
    // floors on rate and length keep both divisions away from zero.
    return static_cast<double>(sum) * 8 / 1000 / std::max(seconds, 0.001);
}

std::vector<std::size_t> keyframe_positions(const std::vector<FrameStat>& stats) {
    std::vector<std::size_t> positions;
    for (std::size_t position = 0; position < stats.size(); ++position) {
        if (stats[position].keyframe) positions.push_back(position);
    }
    return positions;
}

Status encode_test(Words args, std::ostream& out) {
    auto options = read_encode_test_options(args);
    if (!options) return fail(std::move(options.error()));

    // Shared, because the sink's lambda keeps its own reference for the encoder thread; the state
    // lives as long as either side holds it.
    auto state = std::make_shared<EncodeTestSinkState>();
    state->file.open(options->out, std::ios::binary | std::ios::trunc);
    if (!state->file.is_open()) {
        return fail(system_error_under(fmt::format("could not create {}", options->out), errno));
    }

    auto settings = read_encode_test_settings(args, *options);
    if (!settings) return fail(std::move(settings.error()));
    auto handle = spawn_test_encoder_thread(
        *settings, [state](EncodedFrame frame) { encode_test_sink(*state, std::move(frame)); });
    if (!handle) return fail(std::move(handle.error()));

    out << fmt::format("encoder: {} ({}), {}x{} @{} fps, {} kbps\n", handle->description,
                       handle->hardware ? "hardware" : "software", settings->width, settings->height, settings->fps,
                       settings->bitrate / 1000);
    out.flush();
    // --still wins: an --input given with it is not read.
    if (options->still) return idle_run(*options, *settings, std::move(*handle), *state, out);
    return timed_run(*options, *settings, std::move(*handle), *state, out);
}

}  // namespace corvane::host
