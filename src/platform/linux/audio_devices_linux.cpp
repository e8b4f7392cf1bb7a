#include "corvane/platform/audio_devices.hpp"

#include <algorithm>
#include <cstring>

#include <pulse/introspect.h>
#include <pulse/stream.h>

#include "linux/pulse_connection.hpp"

namespace corvane::platform {
namespace {

constexpr std::uint32_t kRate = 48'000;
constexpr std::uint32_t kFrameBytes = 4;  // two 16-bit channels
constexpr std::uint32_t bytes_of_ms(std::uint32_t ms) { return kRate / 1000 * ms * kFrameBytes; }
// The stream buffer the system holds for a stream: enough to ride out a late poll, small
// enough that sound stays near live.
constexpr std::uint32_t kBufferBytes = bytes_of_ms(100);
// The sound threads poll every 10 ms; data and buffer requests come in steps of that size.
constexpr std::uint32_t kStepBytes = bytes_of_ms(10);

constexpr pa_sample_spec kStreamFormat{PA_SAMPLE_S16NE, kRate, kStreamChannels};
// A stream stays on its device: when the device goes, the stream fails and its owner opens the
// device again (or the new default), instead of the server quietly moving it elsewhere.
constexpr pa_stream_flags_t kFlags = PA_STREAM_DONT_MOVE;

// Recording: the server hands over what it has every step, and keeps at most a buffer's worth
// for a reader that falls behind.
constexpr pa_buffer_attr kRecordBuffer{.maxlength = kBufferBytes,
                                       .tlength = static_cast<std::uint32_t>(-1),
                                       .prebuf = static_cast<std::uint32_t>(-1),
                                       .minreq = static_cast<std::uint32_t>(-1),
                                       .fragsize = kStepBytes};
constexpr auto kRecordFlags = static_cast<pa_stream_flags_t>(kFlags | PA_STREAM_ADJUST_LATENCY);

// One answer of a sink query: the sinks (every one, or the one asked for) and the query's end.
struct SinkAnswer {
    std::vector<PlaybackDevice> devices;
    std::vector<std::string> monitors;
    bool done = false;
    bool failed = false;
};

void on_sink(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
    auto& answer = *static_cast<SinkAnswer*>(userdata);
    if (eol != 0) {
        answer.failed = eol < 0;
        answer.done = true;
        return;
    }
    answer.devices.push_back({info->name ? info->name : "", info->description ? info->description : ""});
    answer.monitors.push_back(info->monitor_source_name ? info->monitor_source_name : "");
}

// One answer of a source query.
struct SourceAnswer {
    std::optional<CaptureDevice> device;
    bool done = false;
};

void on_source(pa_context*, const pa_source_info* info, int eol, void* userdata) {
    auto& answer = *static_cast<SourceAnswer*>(userdata);
    if (eol != 0) {
        answer.done = true;
        return;
    }
    answer.device = CaptureDevice{info->name ? info->name : "", info->description ? info->description : ""};
}

// Waits for an operation's answer and lets the operation go. The answer's storage lives in the
// caller's frame, which the callback writes into: an operation given up on (the server stalled
// past the wait's limit) is cancelled, so its late answer is dropped by the library instead of
// reaching storage that is gone or, worse, a later question's.
Status finish(PulseConnection& connection, pa_operation* operation, const bool& done, std::string_view what) {
    if (!operation) return fail(connection.failure(what));
    auto waited = connection.wait_for([&done] { return done; });
    if (!waited && pa_operation_get_state(operation) == PA_OPERATION_RUNNING) pa_operation_cancel(operation);
    pa_operation_unref(operation);
    return with_context(std::move(waited), std::string(what));
}

Result<SinkAnswer> sink_by_name(PulseConnection& connection, const std::string& name) {
    SinkAnswer answer;
    pa_operation* operation = pa_context_get_sink_info_by_name(connection.context(), name.c_str(), on_sink, &answer);
    if (auto waited = finish(connection, operation, answer.done, "could not ask for the sink"); !waited) {
        return fail(std::move(waited.error()));
    }
    if (answer.devices.empty()) return fail(connection.failure(fmt::format("no sink {}", name)));
    return answer;
}

// Streams end in FAILED when their device goes away, and in TERMINATED once disconnected.
bool stream_ended(pa_stream* stream) {
    const auto state = pa_stream_get_state(stream);
    return state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED;
}

struct StreamRelease {
    void operator()(pa_stream* stream) const {
        if (!stream_ended(stream)) pa_stream_disconnect(stream);
        pa_stream_unref(stream);
    }
};
using StreamPointer = std::unique_ptr<pa_stream, StreamRelease>;

Result<StreamPointer> new_stream(PulseConnection& connection, const char* name) {
    StreamPointer stream(pa_stream_new(connection.context(), name, &kStreamFormat, nullptr));
    if (!stream) return fail(connection.failure("could not make a stream"));
    return stream;
}

Status wait_until_ready(PulseConnection& connection, pa_stream* stream) {
    auto waited = connection.wait_for(
        [stream] { return pa_stream_get_state(stream) == PA_STREAM_READY || stream_ended(stream); });
    if (!waited) return waited;
    if (pa_stream_get_state(stream) != PA_STREAM_READY) return fail(connection.failure("the stream did not start"));
    return {};
}

void cork(PulseConnection& connection, pa_stream* stream) {
    if (stream_ended(stream)) return;
    if (pa_operation* operation = pa_stream_cork(stream, 1, nullptr, nullptr)) pa_operation_unref(operation);
    connection.poll();
}

// A recording stream read in whole frames, one fragment of the server's at a time.
class PulseRecording {
public:
    PulseRecording(std::shared_ptr<PulseConnection> connection, StreamPointer stream, std::string_view what)
        : connection_(std::move(connection)), stream_(std::move(stream)), what_(what) {}

    Result<std::optional<CapturedPacket>> next_packet() {
        connection_->poll();
        if (stream_ended(stream_.get())) return fail(connection_->failure(fmt::format("the {} stream ended", what_)));
        const void* data = nullptr;
        std::size_t bytes = 0;
        if (pa_stream_peek(stream_.get(), &data, &bytes) < 0) {
            return fail(connection_->failure(fmt::format("could not read the {} stream", what_)));
        }
        if (bytes == 0) return std::nullopt;
        // A hole (no data where the server lost or skipped some) counts as silence.
        const bool hole = data == nullptr;
        const bool silent = hole && partial_.empty();
        const std::size_t start = partial_.size();
        partial_.resize(start + bytes);
        if (hole) {
            std::fill(partial_.begin() + static_cast<std::ptrdiff_t>(start), partial_.end(), std::uint8_t{0});
        } else {
            std::memcpy(partial_.data() + start, data, bytes);
        }
        pa_stream_drop(stream_.get());
        // Whole frames only; a split frame's rest comes with the next fragment.
        const std::size_t whole = partial_.size() / kFrameBytes * kFrameBytes;
        CapturedPacket packet{.frames = static_cast<std::uint32_t>(whole / kFrameBytes), .silent = silent};
        if (!silent) {
            packet.values.resize(whole / sizeof(std::int16_t));
            std::memcpy(packet.values.data(), partial_.data(), whole);
        }
        partial_.erase(partial_.begin(), partial_.begin() + static_cast<std::ptrdiff_t>(whole));
        return packet;
    }

    void stop() { cork(*connection_, stream_.get()); }

private:
    std::shared_ptr<PulseConnection> connection_;
    StreamPointer stream_;
    std::string_view what_;
    std::vector<std::uint8_t> partial_;
};

class PulseLoopback final : public LoopbackCapture {
public:
    explicit PulseLoopback(PulseRecording recording) : recording_(std::move(recording)) {}

    Result<std::optional<std::vector<std::int16_t>>> next_batch() override {
        auto packet = recording_.next_packet();
        if (!packet) return fail(std::move(packet.error()));
        if (!*packet) return std::nullopt;
        if ((*packet)->silent) return std::vector<std::int16_t>(std::size_t{(*packet)->frames} * kStreamChannels, 0);
        return std::move((*packet)->values);
    }

    void stop() override { recording_.stop(); }

private:
    PulseRecording recording_;
};

class PulseCapture final : public CaptureStream {
public:
    explicit PulseCapture(PulseRecording recording) : recording_(std::move(recording)) {}

    Result<std::optional<CapturedPacket>> next_packet() override { return recording_.next_packet(); }
    void stop() override { recording_.stop(); }

private:
    PulseRecording recording_;
};

class PulsePlayback final : public PlaybackStream {
public:
    PulsePlayback(std::shared_ptr<PulseConnection> connection, StreamPointer stream, std::uint32_t buffer_frames)
        : connection_(std::move(connection)), stream_(std::move(stream)), buffer_frames_(buffer_frames) {}

    std::uint32_t buffer_frames() const override { return buffer_frames_; }

    Result<std::uint32_t> padding_frames() override {
        connection_->poll();
        if (stream_ended(stream_.get())) return fail(connection_->failure("the playback stream ended"));
        // The server asks for what its buffer lacks; what it has not asked for is still queued.
        const std::size_t writable = pa_stream_writable_size(stream_.get());
        if (writable == static_cast<std::size_t>(-1)) return fail(connection_->failure("could not query the playback stream"));
        const auto free_frames = static_cast<std::uint32_t>(std::min<std::size_t>(writable / kFrameBytes, buffer_frames_));
        return buffer_frames_ - free_frames;
    }

    Status write(std::span<const std::int16_t> values) override {
        if (values.empty()) return {};
        if (pa_stream_write(stream_.get(), values.data(), values.size_bytes(), nullptr, 0, PA_SEEK_RELATIVE) < 0) {
            return fail(connection_->failure("could not write to the playback stream"));
        }
        connection_->poll();
        return {};
    }

    void stop() override { cork(*connection_, stream_.get()); }

private:
    std::shared_ptr<PulseConnection> connection_;
    StreamPointer stream_;
    std::uint32_t buffer_frames_;
};

class PulseDevices final : public AudioDevices {
public:
    explicit PulseDevices(std::shared_ptr<PulseConnection> connection) : connection_(std::move(connection)) {}

    Result<std::vector<PlaybackDevice>> playback_devices() override {
        SinkAnswer answer;
        pa_operation* operation = pa_context_get_sink_info_list(connection_->context(), on_sink, &answer);
        if (auto waited = finish(*connection_, operation, answer.done, "could not list the sinks"); !waited) {
            return fail(std::move(waited.error()));
        }
        if (answer.failed) return fail(connection_->failure("could not list the sinks"));
        return std::move(answer.devices);
    }

    Result<PlaybackDevice> default_playback_device() override {
        auto names = server_defaults();
        if (!names) return fail(std::move(names.error()));
        if (names->sink.empty()) return fail("the sound server names no default sink");
        auto sink = sink_by_name(*connection_, names->sink);
        if (!sink) return fail(std::move(sink.error()));
        return sink->devices.front();
    }

    Result<std::unique_ptr<LoopbackCapture>> open_loopback(const PlaybackDevice& device) override {
        auto sink = sink_by_name(*connection_, device.id);
        if (!sink) return fail(std::move(sink.error()));
        auto stream = new_stream(*connection_, "corvane loopback");
        if (!stream) return fail(std::move(stream.error()));
        if (pa_stream_connect_record(stream->get(), sink->monitors.front().c_str(), &kRecordBuffer, kRecordFlags) < 0) {
            return fail(connection_->failure("could not record the sink's monitor"));
        }
        if (auto ready = wait_until_ready(*connection_, stream->get()); !ready) return fail(std::move(ready.error()));
        return std::make_unique<PulseLoopback>(PulseRecording(connection_, std::move(*stream), "loopback"));
    }

    Result<std::unique_ptr<PlaybackStream>> open_playback(const PlaybackDevice& device) override {
        auto stream = new_stream(*connection_, "corvane playback");
        if (!stream) return fail(std::move(stream.error()));
        pa_buffer_attr attributes{};
        attributes.maxlength = static_cast<std::uint32_t>(-1);
        attributes.tlength = kBufferBytes;
        attributes.minreq = kStepBytes;
        // Play as soon as one step is there: the writer keeps the buffer topped up (with
        // silence when it has nothing), so a long pre-buffer would only add latency.
        attributes.prebuf = kStepBytes;
        attributes.fragsize = static_cast<std::uint32_t>(-1);
        // Early requests: the device takes one step at a time, as a shared-mode audio engine
        // does, rather than a long block that would empty a buffer kept short for latency.
        const auto flags = static_cast<pa_stream_flags_t>(kFlags | PA_STREAM_EARLY_REQUESTS);
        if (pa_stream_connect_playback(stream->get(), device.id.c_str(), &attributes, flags, nullptr, nullptr) < 0) {
            return fail(connection_->failure("could not play into the sink"));
        }
        if (auto ready = wait_until_ready(*connection_, stream->get()); !ready) return fail(std::move(ready.error()));
        const pa_buffer_attr* granted = pa_stream_get_buffer_attr(stream->get());
        const std::uint32_t buffer_frames = (granted ? granted->tlength : kBufferBytes) / kFrameBytes;
        return std::make_unique<PulsePlayback>(connection_, std::move(*stream), buffer_frames);
    }

    Result<CaptureDevice> default_capture_device() override {
        auto names = server_defaults();
        if (!names) return fail(std::move(names.error()));
        if (names->source.empty()) return fail("the sound server names no default source");
        SourceAnswer answer;
        pa_operation* operation =
            pa_context_get_source_info_by_name(connection_->context(), names->source.c_str(), on_source, &answer);
        if (auto waited = finish(*connection_, operation, answer.done, "could not ask for the source"); !waited) {
            return fail(std::move(waited.error()));
        }
        if (!answer.device) return fail(connection_->failure(fmt::format("no source {}", names->source)));
        return std::move(*answer.device);
    }

    Result<std::unique_ptr<CaptureStream>> open_capture(const CaptureDevice& device) override {
        auto stream = new_stream(*connection_, "corvane recording");
        if (!stream) return fail(std::move(stream.error()));
        if (pa_stream_connect_record(stream->get(), device.id.c_str(), &kRecordBuffer, kRecordFlags) < 0) {
            return fail(connection_->failure("could not record the source"));
        }
        if (auto ready = wait_until_ready(*connection_, stream->get()); !ready) return fail(std::move(ready.error()));
        return std::make_unique<PulseCapture>(PulseRecording(connection_, std::move(*stream), "recording"));
    }

private:
    struct ServerDefaults {
        std::string sink;
        std::string source;
    };

    Result<ServerDefaults> server_defaults() {
        struct ServerAnswer {
            ServerDefaults names;
            bool done = false;
        } answer;
        const auto on_server = [](pa_context*, const pa_server_info* info, void* userdata) {
            auto& out = *static_cast<ServerAnswer*>(userdata);
            if (info && info->default_sink_name) out.names.sink = info->default_sink_name;
            if (info && info->default_source_name) out.names.source = info->default_source_name;
            out.done = true;
        };
        pa_operation* operation = pa_context_get_server_info(connection_->context(), on_server, &answer);
        if (auto waited = finish(*connection_, operation, answer.done, "could not ask the sound server"); !waited) {
            return fail(std::move(waited.error()));
        }
        return std::move(answer.names);
    }

    std::shared_ptr<PulseConnection> connection_;
};

}  // namespace

Result<std::unique_ptr<AudioDevices>> connect_audio_devices() {
    auto connection = PulseConnection::open();
    if (!connection) return fail(std::move(connection.error()));
    return std::make_unique<PulseDevices>(std::move(*connection));
}

}  // namespace corvane::platform
