#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "corvane/base/runtime.hpp"
#include "corvane/base/thread_name.hpp"
#include "corvane/protocol/control_codec.hpp"
#include "host_session/session_fakes.hpp"
#include "session/stream_pipeline.hpp"
#include "support/log_capture.hpp"

// A session record with the real pipeline thread, stream build, frame sources and encoders, and
// the recording stand-ins of the session's other parts; the test reads the frame queue and the
// outgoing control messages itself.
namespace corvane::host::testing {

inline constexpr auto kWait = std::chrono::seconds(30);

class StreamSession {
public:
    explicit StreamSession(SessionWorld& world) : made_(world.record(runtime_)), session(made_.session) {}
    ~StreamSession() { stop(); }

    void start_pipeline() {
        pipeline_ = start_thread("corvane-pipeline", [shared = session] { pipeline_thread_main(shared); });
    }
    void stop() {
        session->stream_switch.close_switch();
        if (pipeline_.joinable()) pipeline_.join();
    }

    // The client's choices that make a stream wanted.
    void want_video(std::int64_t width, std::int64_t height) {
        const std::lock_guard lock(session->mutex);
        session->state.video_wanted = true;
        session->state.client_viewport = protocol::Viewport{.width = width, .height = height};
    }

    // Asks and waits for the pipeline's answer.
    bool rebuild(std::uint32_t bits) {
        return session->stream_switch.wait_switch_done(session->stream_switch.request_switch(bits));
    }

    // Frames until one is found; none when none comes in time.
    std::optional<SessionFrame> frame_where(const std::function<bool(const SessionFrame&)>& wanted) {
        const auto until = std::chrono::steady_clock::now() + kWait;
        while (std::chrono::steady_clock::now() < until) {
            auto frame = made_.queues.frames.try_recv();
            if (!frame) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            if (wanted(*frame)) return frame;
        }
        return std::nullopt;
    }

    // The control messages queued so far.
    std::vector<protocol::ControlMessage> messages() {
        std::vector<protocol::ControlMessage> out;
        while (auto item = made_.queues.control.try_recv()) {
            const auto* message = std::get_if<ControlQueueItem::Message>(&item->item);
            if (!message) continue;
            auto decoded = protocol::decode_control(std::span<const std::uint8_t>(message->bytes));
            if (decoded) out.push_back(std::move(*decoded));
        }
        return out;
    }

    std::uint64_t stream_generation() {
        const std::lock_guard lock(session->mutex);
        return session->state.stream_generation;
    }

    std::optional<protocol::StreamDescription> description() {
        const std::lock_guard lock(session->mutex);
        return session->state.stream_description;
    }

private:
    Runtime runtime_;
    NewHostSession made_;

public:
    std::shared_ptr<HostSession> session;

private:
    std::thread pipeline_;
};

template <class T>
std::vector<T> messages_of(const std::vector<protocol::ControlMessage>& messages) {
    std::vector<T> out;
    for (const auto& message : messages) {
        if (const auto* body = std::get_if<T>(&message)) out.push_back(*body);
    }
    return out;
}

inline std::size_t lines_containing(const test::LogCapture& log, std::string_view part) {
    std::size_t count = 0;
    for (const auto& line : log.lines()) count += line.find(part) != std::string::npos;
    return count;
}

}  // namespace corvane::host::testing
