/*
 * Builds the session's video stream and swaps it in for the running one. A build reads the
 * client's choices, settles size, rate and device, finds or makes an encoder, starts a frame
 * source that feeds it, and commits the result to the session's state under its mutex. Streams and
 * encoders are moved out of the shared state first and stopped or destroyed after the lock is
 * released, because that can wait for threads. A ticket tells an older build that a newer one has
 * overtaken it. An encoder that still fits is kept or fetched from the put-aside slot rather than
 * opened anew.
 */
#include "session/stream_build.hpp"

#include <algorithm>
#include <chrono>
#include <future>
#include <limits>
#include <optional>
#include <utility>

#include "corvane/base/log.hpp"
#include "corvane/platform/monitors.hpp"
#include "session/session_output.hpp"
#include "session/session_start.hpp"
#include "session/stream_encoder.hpp"
#include "session/stream_parameters.hpp"
#include "video/capture_thread.hpp"
#include "video/encoded_frame_queue.hpp"
#include "video/ms_since.hpp"
#include "video/pattern_thread.hpp"
#include "session/session_log.hpp"

namespace corvane::host {

namespace {

// The switch timing's phases, in the order of its report (indices of its steps).
enum class Phase : std::size_t { Displays, OldCapture, OldEncoder, Gpu, Encoder, Capture, DeviceSetUp, Duplication };

using Clock = std::chrono::steady_clock;

// Adds to the phase's figure rather than setting it, so a phase that occurs twice in one build,
// such as releasing two old streams, reports the sum. Does nothing while no switch is being timed.
void add_phase(HostSession& session, Phase phase, double ms) {
    const std::lock_guard lock(session.switch_timing.mutex);
    if (session.switch_timing.value.started) session.switch_timing.value.steps[static_cast<std::size_t>(phase)] += ms;
}

// A plain cast would wrap: -1 would become 4294967295, where this gives 0. Values above the 32-bit
// range stop at its maximum.
std::uint32_t clamp_u32(std::int64_t value) {
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(value, 0, std::numeric_limits<std::uint32_t>::max()));
}

// The display shows HDR now; a display without a path, or whose colour cannot be read, does not.
bool display_hdr_on(const platform::Monitor& display) {
    auto& system = platform::system_displays();
    const auto path = platform::find_display_target(system, display.device_name);
    if (!path) return false;
    const auto colour = system.advanced_colour(*path);
    return colour && colour->enabled;
}

CaptureRegion capture_region(const std::optional<protocol::Region>& region) {
    if (!region) return std::nullopt;
    return RegionRect{.x = region->x, .y = region->y, .width = region->width, .height = region->height};
}

// Leaves the session without a stream. The caller owns the result and so destroys it after the
// lock is released; null when nothing was running.
std::unique_ptr<RunningStream> take_running_stream(HostSession& session) {
    const std::lock_guard lock(session.mutex);
    return std::move(session.state.stream);
}

std::optional<PutAsideEncoder> take_put_aside(HostSession& session) {
    const std::lock_guard lock(session.put_aside_encoder.mutex);
    return std::exchange(session.put_aside_encoder.value, std::nullopt);
}

// Stops the stream's capture thread and waits for it; the time goes to the old-capture figure.
void stop_capture(HostSession& session, RunningStream& stream) {
    // Waits for a thread, so call it without the session's mutex, on a stream already moved out of
    // the state.
    const auto started = Clock::now();
    stream.capture.stop();
    add_phase(session, Phase::OldCapture, ms_since(started));
}

// The client's choices in force, as an encoder put aside remembers them.
struct ClientChoices {
    platform::Monitor display;
    std::optional<protocol::Viewport> viewport;
    bool data_saver = false;
    bool hdr_wanted = false;
    std::optional<double> scale;
    std::optional<std::uint32_t> fps;
    bool wanted = false;
    bool ending = false;
};

// Copies the choices in one locked read, so they agree with each other. A paused video counts as
// not wanted. They can be out of date by the end of a long build, which is why the commit checks
// the state again.
ClientChoices read_choices(HostSession& session) {
    const std::lock_guard lock(session.mutex);
    const SessionState& state = session.state;
    return ClientChoices{
        .display = state.current_display,
        .viewport = state.client_viewport,
        .data_saver = state.data_saver,
        .hdr_wanted = state.hdr_asked,
        .scale = state.quality_scale,
        .fps = state.asked_fps,
        .wanted = state.video_wanted && !state.video_paused,
        .ending = state.ended,
    };
}

// An encoder the build uses, with what came with it.
struct ChosenEncoder {
    std::shared_ptr<StreamEncoder> encoder;
    std::shared_ptr<std::atomic<std::uint64_t>> generation;
    EncoderSettings settings;
    bool kept_from_stream = false;  // shared with the running stream
    bool reused = false;            // kept, or taken from the put-aside slot
};

// Looks at the running stream first, then at the put-aside slot, with one lock at a time. The
// running stream's encoder is shared, since that stream goes on until the new source has started;
// one from the slot is moved out, so the slot is empty afterwards. An encoder that does not fit
// stays where it is. The settings returned are those the encoder was made with, not the wanted
// ones.
std::optional<ChosenEncoder> reuse_encoder(HostSession& session, const EncoderSettings& wanted,
                                           const GpuDevice* device) {
    {
        const std::lock_guard lock(session.mutex);
        const RunningStream* running = session.state.stream.get();
        if (running && running->encoder &&
            encoder_fits(*running->encoder, running->settings, running->encoder_device.get(), wanted, device)) {
            return ChosenEncoder{.encoder = running->encoder,
                                 .generation = running->generation,
                                 .settings = running->settings,
                                 .kept_from_stream = true,
                                 .reused = true};
        }
    }
    std::optional<PutAsideEncoder> taken;
    {
        const std::lock_guard lock(session.put_aside_encoder.mutex);
        auto& slot = session.put_aside_encoder.value;
        if (slot && slot->encoder && encoder_fits(*slot->encoder, slot->settings, slot->device.get(), wanted, device)) {
            taken = std::exchange(slot, std::nullopt);
        }
    }
    if (!taken) return std::nullopt;
    return ChosenEncoder{.encoder = std::move(taken->encoder),
                         .generation = std::move(taken->generation),
                         .settings = taken->settings,
                         .kept_from_stream = false,
                         .reused = true};
}

// How long a session that replaced another waits for that one's encoders to go back to the
// process before it opens one of its own: the replaced session ends once its goodbye went out,
// and its end waits up to 2 s for its encoder threads.
constexpr auto kReplacedSessionPatience = std::chrono::seconds(3);

// A session that replaced another whose stream is still ending (its viewer gone, or come back
// as this one) waits, once and a little, for that stream's encoder to go back to the process, so
// that this session takes it over instead of opening a second one beside it.
void wait_for_replaced_encoders(HostSession& session) {
    std::shared_future<void> replaced;
    {
        const std::lock_guard lock(session.replaced_encoders.mutex);
        // Emptying the slot is what makes the wait happen once: later builds find an invalid
        // future and go straight on. An invalid future must not be waited on, hence the check
        // below.
        replaced = std::exchange(session.replaced_encoders.value, {});
    }
    if (replaced.valid()) replaced.wait_for(kReplacedSessionPatience);
}

// A new encoder; when the running stream's or the one put aside leaves no room for a second, they
// are stopped and the encoder made once more.
Result<ChosenEncoder> new_encoder(HostSession& session, EncoderSettings settings,
                                  const std::shared_ptr<GpuDevice>& device) {
    // The first attempt may clear the HDR flag in `settings` when it falls back to SDR. The value
    // is kept so that the second attempt, with the other encoders gone, tries HDR again.
    const bool hdr_before = settings.hdr;
    wait_for_replaced_encoders(session);
    auto generation = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto made = make_stream_encoder(session, settings, generation, device);
    if (!made) {
        std::optional<PutAsideEncoder> put_aside = take_put_aside(session);
        std::unique_ptr<RunningStream> running = take_running_stream(session);
        // With nothing to stop, a second attempt would meet the same conditions, so the first
        // error is final.
        if (!put_aside && !running) return fail(std::move(made.error()));
        log::info(kSessionLog, "session: no second encoder beside the one that runs ({}); stopping that one first",
                  made.error());
        // Both must be gone before the next attempt, as they are what may leave no room. From here
        // on the session has no stream, and if the second attempt fails too it stays without one.
        running.reset();
        put_aside.reset();
        settings.hdr = hdr_before;
        made = make_stream_encoder(session, settings, generation, device);
        if (!made) return fail(std::move(made.error()));
    }
    return ChosenEncoder{.encoder = std::move(*made), .generation = std::move(generation), .settings = settings};
}

// Joins a frame source to an encoder. `video_on` is false while the source starts and turns true
// only when the build is committed.
FrameSink stream_sink(HostSession& session, const std::shared_ptr<std::atomic<bool>>& video_on,
                      const StreamEncoder& encoder) {
    return frame_sink_gated(video_on, session.keyframe_wanted, encoder.frame_sender());
}

// The old stream's encoder goes aside when it is on another device than the new one and still
// healthy; the client's choices of the new build go with it.
void put_old_encoder_aside(HostSession& session, RunningStream& old, const GpuDevice* new_device,
                           const ClientChoices& choices) {
    // Returning here leaves the encoder in the old stream, and it goes when that stream is
    // destroyed. On the same device there is no point in putting it aside: the build had its
    // chance to reuse it and either did or found that it did not fit.
    if (!old.encoder || old.encoder_device.get() == new_device || !encoder_healthy(*old.encoder)) return;
    PutAsideEncoder record{
        .scale_choice = choices.scale,
        .fps_choice = choices.fps,
        .viewport_width = choices.viewport ? choices.viewport->width : 0,
        .viewport_height = choices.viewport ? choices.viewport->height : 0,
        .data_saver = choices.data_saver,
        .hdr_wanted = choices.hdr_wanted,
        .encoder = std::move(old.encoder),
        .generation = std::move(old.generation),
        .device = std::move(old.encoder_device),
        .settings = old.settings,
    };
    // Declared outside the block so that an encoder already in the slot is destroyed after the
    // lock is released. The slot holds one encoder, the latest put aside.
    std::optional<PutAsideEncoder> replaced;
    {
        const std::lock_guard lock(session.put_aside_encoder.mutex);
        replaced = std::exchange(session.put_aside_encoder.value, std::move(record));
    }
}

}  // namespace

// Tells whether an encoder made with `made` can serve `wanted`. Devices are compared by address,
// and two null devices match. The bit rate is left out on purpose, because the build sends the new
// one to an encoder it reuses.
bool encoder_fits(const StreamEncoder& encoder, const EncoderSettings& made, const GpuDevice* made_device,
                  const EncoderSettings& wanted, const GpuDevice* wanted_device) {
    if (made_device != wanted_device) return false;
    if (made.width != wanted.width || made.height != wanted.height || made.hdr != wanted.hdr ||
        made.software_only != wanted.software_only || made.rate_control != wanted.rate_control ||
        made.quality_vs_speed != wanted.quality_vs_speed) {
        return false;
    }
    // The larger minus the smaller, as the rates are unsigned and the difference would otherwise
    // wrap.
    const std::uint64_t apart = made.fps > wanted.fps ? made.fps - wanted.fps : wanted.fps - made.fps;
    // Rates up to 5 % apart pass. For 60 and 57 fps, 20 * 3 = 60 is not above 60, so the encoder
    // fits; for 60 and 56, 80 is, so it does not. A reused encoder keeps the rate it was made with
    // in its settings, so small changes do not add up unnoticed: made at 60 and reused at 58, it
    // is still measured against 60 when 55 is asked for.
    if (20 * apart > std::max(made.fps, wanted.fps)) return false;
    return encoder_healthy(encoder);
}

// `settings` is also an output: when the HDR attempt fails and SDR is tried instead, its `hdr` is
// false on return, and the caller must use that value for everything that feeds the encoder.
Result<std::shared_ptr<StreamEncoder>> make_stream_encoder(HostSession& session, EncoderSettings& settings,
                                                           std::shared_ptr<std::atomic<std::uint64_t>> generation,
                                                           std::shared_ptr<GpuDevice> device) {
    const std::shared_ptr<platform::HevcEncoders> encoders =
        session.services && session.services->hevc_encoders ? session.services->hevc_encoders
                                                            : platform::system_hevc_encoders();
    // May run twice, so it copies the device and the generation counter instead of moving them,
    // and builds a fresh sink each time. It sees `settings` by reference, so the second run picks
    // up the cleared HDR flag.
    const auto start = [&]() -> Result<std::shared_ptr<StreamEncoder>> {
        EncodedFrameSink sink = [state = SessionFrameSink{session.frame_queue, generation}](
                                    EncodedFrame frame) mutable { forward_encoded_frame(state, std::move(frame)); };
        auto handle = start_encoder_thread(settings, device, std::move(sink), encoders);
        if (!handle) return fail(std::move(handle.error()));
        return std::make_shared<ThreadStreamEncoder>(std::move(*handle));
    };
    auto encoder = start();
    if (!encoder && settings.hdr) {
        log::warn("corvane::encoder", "encoder: no HDR ({}); SDR instead", encoder.error());
        settings.hdr = false;
        encoder = start();
    }
    return encoder;
}

// Queues the description of the last committed stream again; before the first commit there is none
// and nothing is sent.
void send_stream_update(HostSession& session) {
    const std::lock_guard lock(session.mutex);
    if (session.state.stream_description) queue_control_message(session, *session.state.stream_description);
}

// Runs the numbered steps in order and takes the session's mutex only for short stretches.
// `ticket` identifies this rebuild; `send_stream` false leaves the new description unsent, and
// send_stream_update can send it later. On `NoStream` and `Superseded` nothing new has been
// committed, but the old stream may already have been stopped.
BuildOutcome build_stream(const std::shared_ptr<HostSession>& shared, std::uint64_t ticket, bool send_stream) {
    HostSession& session = *shared;
    const HostOptions& options = *session.options;
    const bool pattern_source = options.source == CaptureSource::TestPattern;

    // 1-2: is a stream wanted at all?
    const ClientChoices choices = read_choices(session);
    if (!choices.viewport || !choices.wanted || choices.ending) {
        // Both are held until the return, so the encoders and the capture are destroyed with no
        // lock held.
        std::unique_ptr<RunningStream> running = take_running_stream(session);
        std::optional<PutAsideEncoder> put_aside = take_put_aside(session);
        return BuildOutcome::NoStream;
    }
    const platform::Monitor& display = choices.display;

    // 3-5: the choices the stream is made of.
    const auto t0 = Clock::now();
    std::optional<protocol::Region> region;
    bool data_saver = false;
    bool fallback = false;
    bool hdr_wanted = false;
    std::optional<std::int64_t> bitrate_choice;
    std::optional<double> scale;
    bool memory_frames = false;
    {
        const std::lock_guard lock(session.mutex);
        const SessionState& state = session.state;
        if (!pattern_source) region = state.region;
        data_saver = state.data_saver;
        fallback = state.test_pattern_fallback;
        hdr_wanted = state.hdr_asked;
        bitrate_choice = state.quality_bitrate;
        scale = state.quality_scale;
        memory_frames = state.memory_frames;
    }
    // The display is asked only when HDR is wanted and the data saver is off; the test pattern
    // needs no HDR display.
    bool hdr = hdr_wanted && !data_saver && (pattern_source || display_hdr_on(display));
    add_phase(session, Phase::Displays, ms_since(t0));

    // 6: frame rate, size and bit rate.
    const std::uint32_t fps = stream_frame_rate(options, choices.fps, display, data_saver);
    const StreamSize size =
        stream_size(options, choices.viewport->width, choices.viewport->height, display, data_saver, region, scale);
    std::int64_t bitrate = 0;
    {
        const std::lock_guard lock(session.mutex);
        // The rule updates the session's own bit rate record, and the result is read under the
        // same lock, so the stream starts with the value the session remembers.
        apply_bitrate_rule(session.state.bitrate, data_saver, bitrate_choice, size.width, size.height, fps);
        bitrate = session.state.bitrate.current;
    }

    // 7: the device the encoder takes frames on, where frames on the graphics card may work.
    const auto gpu_started = Clock::now();
    // Stays null when frames are to go through memory. Failing to get a device is therefore no
    // error: the build goes on without one.
    std::shared_ptr<GpuDevice> device;
    if (!pattern_source && display.id != 0 && options.gpu_frames && !options.software_encoder && !memory_frames) {
        auto shared_one = shared_device(session.device_cache, display, false);
        if (shared_one) {
            device = std::move(*shared_one);
        } else {
            log::debug(kSessionLog, "session: no shared device: {}", shared_one.error());
        }
        if (device) {
            const std::lock_guard lock(session.memory_only_adapters.mutex);
            const auto luid = std::make_pair(device->adapter_luid.high, device->adapter_luid.low);
            // An earlier build found that the encoder takes no frames from this adapter's memory;
            // step 8 below records that.
            if (session.memory_only_adapters.value.contains(luid)) device.reset();
        }
    }
    add_phase(session, Phase::Gpu, ms_since(gpu_started));

    // 8: the encoder: the running stream's, the one put aside, or a new one.
    const auto encoder_started = Clock::now();
    EncoderSettings wanted{
        .width = clamp_u32(size.width),
        .height = clamp_u32(size.height),
        .fps = fps,
        .bitrate = clamp_u32(bitrate),
        .rate_control = options.rate_control,
        .quality_vs_speed = options.encoder_speed,
        .software_only = options.software_encoder,
        .hdr = hdr,
    };
    std::optional<ChosenEncoder> chosen = reuse_encoder(session, wanted, device.get());
    if (chosen) {
        chosen->encoder->send_bitrate(wanted.bitrate);
        // Only the bit rate is brought up to date; the other settings go on saying what the
        // encoder was made with, which is what encoder_fits compares.
        chosen->settings.bitrate = wanted.bitrate;
    } else {
        auto made = new_encoder(session, wanted, device);
        if (!made) {
            log::error("corvane::encoder", "encoder: {}", made.error());
            std::unique_ptr<RunningStream> running = take_running_stream(session);
            return BuildOutcome::NoStream;
        }
        chosen = std::move(*made);
        // The new encoder may have fallen back to SDR. The frame source and the description sent
        // to the client use `hdr` from here on, so they must follow the encoder.
        hdr = chosen->settings.hdr;
    }
    // The encoder opened but takes frames from memory only. Its adapter is remembered for the
    // session, and the stream is recorded with a null device. The next build on this adapter asks
    // for a null device too, so this encoder can fit again instead of being made anew.
    if (device && !chosen->encoder->gpu_frames()) {
        const std::lock_guard lock(session.memory_only_adapters.mutex);
        session.memory_only_adapters.value.insert(std::make_pair(device->adapter_luid.high, device->adapter_luid.low));
        device.reset();
    }
    add_phase(session, Phase::Encoder, ms_since(encoder_started));

    // 9: a newer rebuild makes this one pointless.
    if (session.stream_switch.switch_superseded(ticket)) return BuildOutcome::Superseded;

    // 10: the old capture of the same display stops before the new one starts.
    auto video_on = std::make_shared<std::atomic<bool>>(false);
    std::unique_ptr<RunningStream> old;
    if (!pattern_source) {
        const std::lock_guard lock(session.mutex);
        const RunningStream* running = session.state.stream.get();
        // Id 0 marks a stream that shows the test pattern, so it never counts as the same display.
        if (running && running->display_id != 0 && running->display_id == display.id) {
            old = std::move(session.state.stream);
        }
    }
    if (old) stop_capture(session, *old);

    // 11: the new frame source.
    const auto capture_started = Clock::now();
    std::optional<CaptureHandle> capture;
    if (pattern_source) {
        auto pattern = spawn_test_pattern_thread(wanted.width, wanted.height, fps, hdr,
                                                 stream_sink(session, video_on, *chosen->encoder),
                                                 system_capture_clock(), chosen->encoder->pictures_waiting());
        if (!pattern) {
            log::error(kSessionLog, "session: no stream: {}", pattern.error());
            return BuildOutcome::NoStream;
        }
        capture.emplace(std::move(*pattern));
    } else {
        std::shared_ptr<GpuDevice> capture_device;
        // Comes from a cache of its own, apart from the encoder's device. On failure the pointer
        // stays null and the capture thread is started without it.
        if (auto exclusive = shared_device(session.capture_device_cache, display, true)) {
            capture_device = std::move(*exclusive);
        }
        // The session pointer shares ownership of the whole session while pointing at its switch
        // record, so the record stays valid for as long as the capture holds it.
        CaptureSettings settings{
            .display = display,
            .region = capture_region(region),
            .output_width = wanted.width,
            .output_height = wanted.height,
            .frame_rate = fps,
            .keep_trying = display.id != 0 && !fallback,
            .encoder_device = device,
            .capture_device = std::move(capture_device),
            .hdr = hdr,
            .session = std::shared_ptr<const StreamSwitch>(shared, &session.stream_switch),
            .ticket = ticket,
            .frame_sink = stream_sink(session, video_on, *chosen->encoder),
            .encoder_waiting = chosen->encoder->pictures_waiting(),
            .encoder_counters = chosen->encoder->shared_counters(),
            .system = CaptureSystem{.displays = nullptr,
                                    .clock = nullptr,
                                    .follow_input_desktop = session.input ? session.input->services.follow_desktop
                                                                          : std::function<void()>()},
        };
        auto started = spawn_capture_thread(std::move(settings));
        if (started) {
            capture.emplace(std::move(*started));
        } else {
            // A newer build is on its way, so falling back to the test pattern would only show it
            // for a moment.
            if (session.stream_switch.switch_superseded(ticket)) return BuildOutcome::Superseded;
            log::warn(kSessionLog, "session: display {} capture failed: {}; using the test pattern", display.id,
                      started.error());
            // The sink is made anew, since the first one was moved into the capture settings.
            auto pattern = spawn_test_pattern_thread(wanted.width, wanted.height, fps, hdr,
                                                     stream_sink(session, video_on, *chosen->encoder),
                                                     system_capture_clock(), chosen->encoder->pictures_waiting());
            if (!pattern) {
                log::error(kSessionLog, "session: no stream: {}", pattern.error());
                return BuildOutcome::NoStream;
            }
            capture.emplace(std::move(*pattern));
        }
    }
    add_phase(session, Phase::Capture, ms_since(capture_started));
    add_phase(session, Phase::DeviceSetUp, capture->device_ms());
    add_phase(session, Phase::Duplication, capture->duplicate_ms());

    // 12: the stream whose encoder is shared stops its capture only now, after the new one started.
    if (chosen->kept_from_stream && !old) {
        // Two sources must not feed the one encoder, so the old capture stops before the commit
        // opens the new one's gate. If step 10 already took the stream, there is nothing left to
        // do.
        old = take_running_stream(session);
        if (old) stop_capture(session, *old);
    }

    // 13: commit, unless the stream stopped being wanted meanwhile.
    const bool from_display = capture->source() == "display";
    // Copied now because the capture handle is moved into the new stream below, while the log line
    // still needs the name.
    const std::string source_name(capture->source());
    std::unique_ptr<RunningStream> replaced;
    {
        std::unique_lock lock(session.mutex);
        SessionState& state = session.state;
        // The client may have paused or left while the encoder and capture were starting. The lock
        // is released before stopping the new capture, which waits for its thread.
        if (!state.video_wanted || state.video_paused || state.ended) {
            replaced = std::move(state.stream);
            lock.unlock();
            capture->stop();
            return BuildOutcome::NoStream;
        }
        // State, encoder counter and description get the same number: if the last was 4, all three
        // now say 5. A kept encoder shares its counter with the old stream, so this moves it over
        // to the new one.
        state.generation += 1;
        state.stream_generation = state.generation;
        chosen->generation->store(state.generation);

        // A scale of zero or less counts as 1, which avoids dividing by it. A display 3840 px wide
        // at scale 1.5 is described as 2560 wide.
        const double scale_factor = display.scale > 0 ? display.scale : 1.0;
        state.stream_description = protocol::StreamDescription{
            .codec = "hevc",
            .width = wanted.width,
            .height = wanted.height,
            .fps = fps,
            .bitrate = bitrate,
            .source = source_name,
            .desktop_width = (display.right - display.left) / scale_factor,
            .desktop_height = (display.bottom - display.top) / scale_factor,
            .generation = static_cast<std::int64_t>(state.generation),
            .region = region && from_display ? region : std::nullopt,
            .hdr = hdr,
        };
        // Remembers that the display could not be captured. The next build then starts its capture
        // with `keep_trying` false; a build that does show the display clears the flag.
        state.test_pattern_fallback = !pattern_source && !from_display;

        capture->shared().repaint.store(true);
        auto stream = std::make_unique<RunningStream>(RunningStream{
            .encoder_device = device,
            .left = display.left,
            .top = display.top,
            .right = display.right,
            .bottom = display.bottom,
            .display_scale = display.scale,
            .encoder = chosen->encoder,
            .generation = chosen->generation,
            .video_on = video_on,
            .capture = std::move(*capture),
            .display_id = from_display ? display.id : 0,
            .settings = chosen->settings,
        });
        // Null when step 10 or 12 already took the old stream; otherwise the stream that ran until
        // this moment, now stopped and released in step 15.
        replaced = std::exchange(state.stream, std::move(stream));
        state.new_stream = true;
        state.awaiting_keyframe = true;
        video_on->store(true);
        {
            // Taken inside the session's mutex. Code that holds the timing mutex must not ask for
            // the session's, or the two could deadlock.
            const std::lock_guard timing_lock(session.switch_timing.mutex);
            if (session.switch_timing.value.started) session.switch_timing.value.first_frame = Clock::now();
        }
        // Queued under the same lock as the commit, so no other commit can slip its description in
        // between.
        if (send_stream && state.stream_description) queue_control_message(session, *state.stream_description);
    }

    // 14: a host without displays streams (the test pattern) in place of a stand-in, which is
    // no display to name.
    const auto display_text =
        is_placeholder_monitor(display) ? std::string("no display") : fmt::format("display {} {}", display.id, display.name);
    log::info(kSessionLog, "session: streaming {}{} ({}) at {}x{} px, {} fps, {} kbps, encoder {}{}{}",
              source_name, hdr ? " in HDR" : "", display_text, wanted.width, wanted.height, fps,
              bitrate / 1000, chosen->encoder->description(), chosen->encoder->hardware() ? "" : " (software)",
              chosen->reused ? " (kept)" : "");

    // 15: the old stream: its capture stops (unless it did already), its encoder goes aside or goes.
    if (replaced) stop_capture(session, *replaced);
    for (std::unique_ptr<RunningStream>* previous : {&old, &replaced}) {
        if (!*previous) continue;
        const auto released = Clock::now();
        // May move the encoder into the slot. Whatever is left goes with the reset below; for a
        // kept encoder that drops just one share, as the new stream holds its own.
        put_old_encoder_aside(session, **previous, device.get(), choices);
        previous->reset();
        add_phase(session, Phase::OldEncoder, ms_since(released));
    }
    return BuildOutcome::Built;
}

}  // namespace corvane::host
