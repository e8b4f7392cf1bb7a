// Arbitrary link events from a host fed to a client session's receive handling: control messages,
// video frames and datagrams (host sound with it on), each as a kind byte (its remainder by 3;
// a video frame is a keyframe with the top bit set), a 16-bit big-endian
// length and that many bytes. Checks that nothing crashes, that the playback fill never reports
// more than the speaker's buffer and that the window never gets a frame the check held back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "session/session_internals.hpp"
#include "session/client_tasks.hpp"

using namespace corvane;
using namespace corvane::client;

namespace {

// A link that takes everything and sends nothing.
class NullLink final : public SessionLink {
public:
    std::optional<Receiver<link::LinkEvent>> take_event_receiver() override {
        if (!receiver_) return std::nullopt;
        return std::exchange(receiver_, std::nullopt);
    }
    asio::awaitable<Status> send_control(link::Bytes) override { co_return Status{}; }
    Error end_reason() const override { return Error("closed"); }
    void send_datagram(std::span<const std::uint8_t>) override {}
    void close() override {}

private:
    std::optional<Receiver<link::LinkEvent>> receiver_ = unbounded_channel<link::LinkEvent>().second;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The session's tasks are spawned on a context that never runs: only the handling is fuzzed.
    asio::io_context io;
    auto started = start_session_on(io.get_executor(), std::make_shared<NullLink>(), ConnectOptions{.device_name = "Fuzz"});
    if (!started) std::abort();
    ClientSession& session = *started->session;
    session.set_sound(true);
    std::vector<std::int16_t> speaker(2 * 960);

    std::span<const std::uint8_t> input(data, size);
    while (input.size() >= 3) {
        const std::uint8_t kind = input[0];
        const std::size_t length = std::min<std::size_t>(static_cast<std::size_t>(input[1] << 8 | input[2]), input.size() - 3);
        link::Bytes bytes(input.begin() + 3, input.begin() + 3 + static_cast<std::ptrdiff_t>(length));
        input = input.subspan(3 + length);

        link::LinkEvent event;
        switch (kind % 3) {
            case 0: event.value = link::LinkEvent::Control{std::move(bytes)}; break;
            case 1: event.value = link::LinkEvent::Video{std::move(bytes), (kind & 0x80) != 0}; break;
            default: event.value = link::LinkEvent::Datagram{std::move(bytes)}; break;
        }
        const auto out = handle_link_event(session, std::move(event));
        if (out) {
            if (const auto* video = std::get_if<ClientEvent::Video>(&out->value)) {
                std::lock_guard lock(session.internals().state_mutex);
                if (session.internals().state.frames.awaiting_keyframe()) std::abort();
                if (session.internals().state.frames.last_frame_number() != video->frame.frame_number) std::abort();
            }
        }
        if (session.fill_playback(speaker) > speaker.size()) std::abort();
    }
    return 0;
}
