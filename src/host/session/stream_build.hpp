#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "corvane/base/error.hpp"
#include "session/host_session.hpp"
#include "session/running_stream.hpp"

// The stream build: the session's stream choices turned into a running stream (a frame source
// feeding one encoder thread), reusing the running stream's encoder or the one put aside where
// their settings fit. Runs only on the session's pipeline thread.
namespace corvane::host {

enum class BuildOutcome : std::uint8_t {
    Built,
    NoStream,    // no stream runs now: not wanted, or it could not be built
    Superseded,  // a newer rebuild was asked while building
};

BuildOutcome build_stream(const std::shared_ptr<HostSession>& session, std::uint64_t ticket, bool send_stream);

// Queues `stream` with the session's description when there is one (a setting changed without a
// rebuild).
void send_stream_update(HostSession& session);

// A new encoder thread whose frames go to the session's frame queue stamped with `generation`.
// When it cannot be made in HDR, one more try in SDR turns `settings.hdr` off.
Result<std::shared_ptr<StreamEncoder>> make_stream_encoder(HostSession& session, EncoderSettings& settings,
                                                           std::shared_ptr<std::atomic<std::uint64_t>> generation,
                                                           std::shared_ptr<GpuDevice> device);

// Whether an encoder made with `made` on `made_device` serves a stream with `wanted` on
// `wanted_device`: same device (both none counts as the same), size, HDR, software choice, rate
// control and quality, frame rates within 5 %, and the encoder healthy.
bool encoder_fits(const StreamEncoder& encoder, const EncoderSettings& made, const GpuDevice* made_device,
                  const EncoderSettings& wanted, const GpuDevice* wanted_device);

}  // namespace corvane::host
