/*
 * Turns one listed transform into a streaming HEVC encoder. setup_encoder runs the steps in a
 * fixed order: activation, unlocking, graphics device, codec properties, media types, start of
 * streaming and, for an asynchronous transform, the event thread. Refused codec properties are
 * logged and passed over, while a refused device, media type or streaming start ends the setup
 * with an error. What has been made so far sits in a local HevcEncoder, whose destruction releases
 * it on an early return.
 */
#include "video/hevc_encoder.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "corvane/base/log.hpp"
#include "corvane/protocol/hevc.hpp"
#include "state/error_context.hpp"
#include "video/encoder_events.hpp"
#include "video/video_log.hpp"

namespace corvane::host {

namespace {

constexpr std::string_view kActivationFailed = "activation failed";
constexpr std::string_view kNoAsynchronousUnlock = "could not unlock the asynchronous transform";
constexpr std::string_view kNotDirect3d11 = "it does not work with Direct3D 11 devices";
constexpr std::string_view kNoDeviceManager = "no device manager";
constexpr std::string_view kDeviceRefused = "it refused the device";
constexpr std::string_view kNv12InputRefused = "the NV12 input type was refused";

using platform::CodecProperty;
using platform::EncoderMediaType;
using platform::EncoderSubtype;
using platform::TransformAttribute;
using platform::TransformMessage;

Error in_context(Error cause, std::string_view message) { return std::move(cause).context(std::string(message)); }

// A transform that is asynchronous must be unlocked before anything else is asked of it.
Result<bool> unlock_if_asynchronous(platform::TransformAttributes* attributes) {
    // Without attributes, or with the asynchronous one absent or 0, the transform counts as
    // synchronous. That is a normal result and no error: setup_encoder then starts no event
    // thread.
    if (!attributes) return false;
    const auto asynchronous = attributes->get_uint32(TransformAttribute::Asynchronous);
    if (!asynchronous || *asynchronous == 0) return false;
    if (auto unlocked = attributes->set_uint32(TransformAttribute::AsynchronousUnlock, 1); !unlocked) {
        return fail(in_context(std::move(unlocked.error()), kNoAsynchronousUnlock));
    }
    return true;
}

// Checks that the transform works with Direct3D 11 before making a manager, then puts the device
// into the manager before the transform gets to see it. The caller must keep the returned manager:
// its presence marks an encoder that takes pictures on the graphics card.
Result<std::shared_ptr<platform::EncoderDeviceManager>> hand_over_device(platform::EncoderTransform& transform,
                                                                          const std::shared_ptr<GpuDevice>& device) {
    auto* attributes = transform.attributes();
    const auto aware = attributes ? attributes->get_uint32(TransformAttribute::Direct3d11Aware) : std::nullopt;
    if (!aware || *aware == 0) return fail(std::string(kNotDirect3d11));
    auto manager = platform::create_encoder_device_manager();
    if (!manager) return fail(std::move(manager.error()));
    // The call can succeed and still hand back no manager, so both cases are checked before the
    // pointer is used.
    if (!*manager) return fail(std::string(kNoDeviceManager));
    // The manager's reference keeps the whole shared entry alive, not only its device.
    std::shared_ptr<platform::GraphicsDevice> graphics(device, device->device.get());
    if (auto reset = (*manager)->reset_device(std::move(graphics)); !reset) return fail(std::move(reset.error()));
    if (auto taken = transform.set_device_manager(*manager); !taken) {
        return fail(in_context(std::move(taken.error()), kDeviceRefused));
    }
    return std::move(*manager);
}

// Tries the asked mode's candidates in order and returns the one in force. When none is accepted,
// or there are no codec properties, it reports CBR without having set it. Only a result other than
// the first candidate is logged.
RateControl choose_rate_control(platform::CodecApi* codec_api, RateControl asked, std::string_view name) {
    const auto candidates = rate_control_candidates(asked);
    const auto picked = pick_rate_control_mode(candidates, codec_api);
    // The fallback also decides which properties follow: under CBR, set_codec_properties sends no
    // peak bitrate and no buffer size.
    const RateControl mode = picked.value_or(RateControl::Cbr);
    if (!picked || *picked != candidates.front()) {
        log::debug(kEncoderLog, "encoder: {} uses rate control {}", name, rate_control_name(mode));
    }
    return mode;
}

void set_codec_properties(platform::CodecApi* codec_api, std::string_view name, const EncoderSettings& settings,
                          RateControl mode) {
    const std::uint32_t bitrate = settings.bitrate;
    set_codec_value(codec_api, name, CodecProperty::MeanBitRate, bitrate, "the bitrate");
    if (mode != RateControl::Cbr) {
        // The peak is one and a half times the mean: a bitrate of 20,000,000 gives a peak of
        // 30,000,000 and, below, a buffer size of 2,500,000.
        set_codec_value(codec_api, name, CodecProperty::MaxBitRate, bitrate + bitrate / 2, "the peak bitrate");
        set_codec_value(codec_api, name, CodecProperty::BufferSize, bitrate / 8, "the buffer's size");
    }
    if (settings.quality_vs_speed) {
        // Values above 100 are cut to 100. When the setting is absent the property is left alone,
        // so the encoder keeps its own default.
        set_codec_value(codec_api, name, CodecProperty::QualityVsSpeed, std::min<std::uint32_t>(*settings.quality_vs_speed, 100),
                        "quality against speed");
    }
    // B-frames would make outputs leave in another order than the pictures went in, but
    // pending_inputs is matched with them oldest first. They would also add delay.
    set_codec_value(codec_api, name, CodecProperty::BPictureCount, 0, "no B-frames");
    set_codec_value(codec_api, name, CodecProperty::LowLatencyMode, 1, "low-latency mode");
    // No keyframes come at a regular interval, so a new one has to be asked for, which is what
    // force_keyframe is for.
    set_codec_value(codec_api, name, CodecProperty::GopSize, platform::kUnlimitedGop, "an unlimited GOP");
}

// Describes the compressed side. Profile and colour follow the same hdr flag as the input type's
// pixel format, so the two descriptions must be changed together: Main 10 goes with P010, Main
// with NV12.
EncoderMediaType output_type(const EncoderSettings& settings) {
    EncoderMediaType type{.subtype = EncoderSubtype::Hevc,
                          .width = settings.width,
                          .height = settings.height,
                          .frames_per_second = settings.fps,
                          .average_bitrate = settings.bitrate,
                          .profile = settings.hdr ? platform::kProfileMain10 : platform::kProfileMain};
    if (settings.hdr) set_hdr10_colour(type);
    return type;
}

EncoderMediaType input_type(const EncoderSettings& settings) {
    EncoderMediaType type{.subtype = settings.hdr ? EncoderSubtype::P010 : EncoderSubtype::Nv12,
                          .width = settings.width,
                          .height = settings.height,
                          .frames_per_second = settings.fps,
                          .default_stride = settings.width << (settings.hdr ? 1 : 0),
                          // Limited range, also for SDR pictures.
                          .nominal_range = platform::kNominalRange16To235};
    if (settings.hdr) set_hdr10_colour(type);
    return type;
}

// Streaming is announced before the start of the stream, and either refusal ends the setup. The
// flush ahead of them only clears what the transform may hold, so its result is ignored.
Status start_streaming(platform::EncoderTransform& transform) {
    (void)transform.process_message(TransformMessage::CommandFlush);
    if (auto begun = transform.process_message(TransformMessage::NotifyBeginStreaming); !begun) {
        return fail(in_context(std::move(begun.error()), context::kStreamingDidNotBegin));
    }
    if (auto started = transform.process_message(TransformMessage::NotifyStartOfStream); !started) {
        return fail(in_context(std::move(started.error()), context::kStreamDidNotStart));
    }
    return {};
}

}  // namespace

HevcEncoder::~HevcEncoder() {
    // True for a synchronous encoder, for one whose thread was already joined, and for one moved
    // from, as moving a std::thread leaves the source without a thread.
    if (!events_thread.joinable()) return;
    // The shutdown comes before the join because it is what lets the event thread end; the other
    // way round the join could wait forever. Skipping the join is no option either: destroying a
    // joinable std::thread terminates the program.
    if (transform) transform->shutdown();
    events_thread.join();
}

std::optional<RateControl> pick_rate_control_mode(const std::vector<RateControl>& candidates,
                                                  platform::CodecApi* codec_api) {
    if (!codec_api) return std::nullopt;
    for (const RateControl candidate : candidates) {
        // The attempt to set a mode is also the test for it, so the mode returned is already in
        // force and needs no second call.
        if (codec_api->set_value(CodecProperty::RateControlMode, rate_control_mode_value(candidate))) return candidate;
    }
    return std::nullopt;
}

void set_codec_value(platform::CodecApi* codec_api, std::string_view name, CodecProperty property,
                     std::uint32_t value, std::string_view words) {
    if (!codec_api) return;
    // A refusal must not stop the setup, since encoders differ in the properties they know; the
    // stream then runs with whatever value the encoder has.
    if (auto taken = codec_api->set_value(property, value); !taken) {
        log::debug(kEncoderLog, "encoder: {} did not take {}: {}", name, words, taken.error());
    }
}

void set_hdr10_colour(EncoderMediaType& type) {
    type.primaries = platform::kPrimariesBt2020;
    type.transfer_function = platform::kTransferSmpte2084;
    type.yuv_matrix = platform::kMatrixBt2020;
    type.nominal_range = platform::kNominalRange16To235;
}

std::optional<std::vector<std::vector<std::uint8_t>>> read_sequence_header(const EncoderMediaType& type) {
    // An encoder may publish no header with its type, which setup_encoder treats as an empty list
    // of parameter sets and not as a failure.
    if (type.sequence_header.empty()) return std::nullopt;
    return protocol::split_encoded_frame(type.sequence_header).parameter_sets;
}

Result<HevcEncoder> setup_encoder(platform::EncoderActivation& activation, std::string name, bool hardware,
                                  const EncoderSettings& settings, const EncoderEventSender& events,
                                  std::shared_ptr<GpuDevice> device, std::shared_ptr<EncoderCounters> counters) {
    HevcEncoder encoder;
    auto activated = activation.activate();
    if (!activated) return fail(in_context(std::move(activated.error()), kActivationFailed));
    // Activation can also succeed with an empty pointer, which has to be caught before the
    // dereference below.
    if (!*activated) return fail(std::string(kActivationFailed));
    encoder.transform = std::move(*activated);
    platform::EncoderTransform& transform = *encoder.transform;

    auto* attributes = transform.attributes();
    // Comes before the other attributes and the device: a locked asynchronous transform would
    // refuse them. An error here means the unlocking was refused, while false means there was
    // nothing to unlock.
    auto asynchronous = unlock_if_asynchronous(attributes);
    if (!asynchronous) return fail(std::move(asynchronous.error()));
    if (attributes) (void)attributes->set_uint32(TransformAttribute::LowLatency, 1);

    // Without a device the encoder takes pictures from ordinary memory. With one, a failed
    // handover is an error; there is no quiet change to memory here.
    if (device) {
        auto manager = hand_over_device(transform, device);
        if (!manager) return fail(std::move(manager.error()));
        encoder.device_manager = std::move(*manager);
    }

    // A plain pointer into the transform. It stays valid when the HevcEncoder is moved, because
    // the move passes on the transform's pointer and not the object itself.
    platform::CodecApi* codec_api = transform.codec_api();
    const RateControl mode = choose_rate_control(codec_api, settings.rate_control, name);
    set_codec_properties(codec_api, name, settings, mode);

    // The output type is set first, as encoder transforms commonly need it before they can judge
    // an input type.
    if (auto set = transform.set_output_type(output_type(settings)); !set) {
        return fail(in_context(std::move(set.error()),
                               settings.hdr ? context::kHevcMain10OutputRefused : context::kHevcOutputRefused));
    }
    if (auto set = transform.set_input_type(input_type(settings)); !set) {
        return fail(in_context(std::move(set.error()), settings.hdr ? context::kP010InputRefused : kNv12InputRefused));
    }
    // Asked again now that the types are set: some encoders reset their properties with them.
    set_codec_value(codec_api, name, CodecProperty::GopSize, platform::kUnlimitedGop, "an unlimited GOP");
    set_codec_value(codec_api, name, CodecProperty::LowLatencyMode, 1, "low-latency mode");

    auto info = transform.output_stream_info();
    if (!info) return fail(std::move(info.error()));
    // Twice the pixel count is the least size accepted, so at 1920x1080 the buffer has at least
    // 4,147,200 bytes even if the transform reports less.
    encoder.output_buffer_size = std::max(2 * settings.width * settings.height, info->size);
    // Either flag is enough: the transform can then supply its own output samples.
    encoder.provides_samples =
        (info->flags & (platform::kOutputProvidesSamples | platform::kOutputCanProvideSamples)) != 0;

    // Read after both types are set, so that it reflects the final configuration.
    if (auto current = transform.output_current_type()) {
        encoder.parameter_sets = read_sequence_header(*current).value_or(std::vector<std::vector<std::uint8_t>>{});
    }
    if (auto streaming = start_streaming(transform); !streaming) return fail(std::move(streaming.error()));

    if (*asynchronous) {
        auto generator = transform.events();
        if (!generator) return fail(std::string(context::kTransformWithoutEvents));
        try {
            // The last step that can return an error, so no later return has to stop the thread.
            // std::thread throws when the system cannot create one; the catch turns that into an
            // ordinary error.
            encoder.events_thread = start_encoder_events_thread(events, std::move(generator));
        } catch (const std::system_error& failure) {
            return fail(std::string(failure.what()));
        }
    }

    encoder.description = fmt::format("{} ({}{})", name, rate_control_name(mode),
                                      encoder.device_manager ? ", frames on the graphics card" : "");
    encoder.counters = std::move(counters);
    encoder.codec_api = codec_api;
    // Tests the manager, so the encoder holds on to the device only when the transform really
    // received it.
    encoder.device = encoder.device_manager ? std::move(device) : nullptr;
    encoder.quality_vs_speed = settings.quality_vs_speed;
    encoder.width = settings.width;
    encoder.height = settings.height;
    encoder.fps = settings.fps;
    encoder.bitrate = settings.bitrate;
    encoder.software_only = settings.software_only;
    encoder.hdr = settings.hdr;
    // The mode that was accepted, which can differ from settings.rate_control.
    encoder.rate_control = mode;
    encoder.hardware = hardware;
    encoder.asynchronous = *asynchronous;
    return encoder;
}

}  // namespace corvane::host
