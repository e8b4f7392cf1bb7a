// What a client sends a host session: any run of control messages and datagrams must be handled,
// refused or dropped without a crash or a leak, one session per input.
//
// Input: records of [kind byte][length, 2 bytes big-endian][that many bytes]; an even kind byte
// makes the bytes a control message, an odd one a datagram. A record cut short takes what is left.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <system_error>
#include <thread>

#include "corvane/base/runtime.hpp"
#include "corvane/platform/input_injection.hpp"
#include "desktop/injector_thread.hpp"
#include "desktop/input_injector.hpp"
#include "session/control_loop.hpp"
#include "session/host_session.hpp"
#include "session/session_datagrams.hpp"
#include "session/session_services.hpp"
#include "session/session_start.hpp"

using namespace corvane;
using namespace corvane::host;

namespace {

// A desktop that takes every input and shows nothing.
class NoDesktop final : public platform::InputInjection {
public:
    platform::InputSendOutcome send_inputs(std::span<const platform::InputRecord> records) override {
        return {.taken = records.size()};
    }
    std::optional<platform::ScreenPoint> cursor_position() override { return platform::ScreenPoint{10, 10}; }
    platform::VirtualScreen virtual_screen() override { return {0, 0, 1920, 1080}; }
    std::optional<platform::ScreenRect> cursor_clip() override { return std::nullopt; }
    std::optional<bool> cursor_showing() override { return true; }
    void release_cursor_clip() override {}
};

// Privacy that only counts: no covers, no idle limit, no lock.
class CountingPrivacy final : public SessionPrivacy {
public:
    void add_live_session() override { ++live_; }
    void remove_live_session() override { --live_; }
    void add_cover_request() override { ++covers_; }
    void remove_cover_request() override { --covers_; }
    bool start_privacy_thread() override { return false; }
    void poke_covers(bool) override {}
    std::uint32_t idle_minutes() override { return 0; }
    void privacy_session_ended(bool, bool, bool) override {}

private:
    std::atomic<int> live_{0};
    std::atomic<int> covers_{0};
};

class NoPads final : public SessionPads {
public:
    bool store_gamepad_state(std::uint8_t, std::uint16_t, const protocol::GamepadReport&) override { return true; }
    void check_gamepad_silence() override {}
    void apply_gamepad_change(const protocol::GamepadChange&) override {}
    void unplug_gamepads() override {}
};

struct World {
    World() {
        services->list_monitors = []() -> Result<std::vector<platform::Monitor>> { return std::vector<platform::Monitor>{}; };
        services->input_services = [] {
            // Carried out on the submitting thread: no thread outlives the input.
            InjectorThread::ThreadStarter refuse = [](std::move_only_function<void()>) -> std::thread {
                throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
            };
            return InputServices{
                .thread = std::make_shared<InjectorThread>(std::make_shared<NoDesktop>(), steady_input_clock(),
                                                           InputTimes{}, [] {}, refuse),
                .send_sas = std::make_shared<SendSasLookup>(),
                .follow_desktop = [] {},
            };
        };
        services->privacy = std::make_shared<CountingPrivacy>();
        services->keep_awake = &keep_awake;
        services->apply_client_clipboard = [](GuardedClipboardEcho&, std::string_view, InputMode) {};
        services->play_microphone_packet = [](MicrophonePlayback&, const protocol::AudioDatagram&) {};
        services->handlers = default_session_handlers();
        options->source = CaptureSource::TestPattern;
    }

    Runtime runtime{{.name = "fuzz-session", .workers = 1}};
    KeepAwake keep_awake;
    std::shared_ptr<SessionServices> services = std::make_shared<SessionServices>();
    std::shared_ptr<HostOptions> options = std::make_shared<HostOptions>();
};

World& world() {
    static World* made = new World();  // lives as long as the process: its runtime's threads do
    return *made;
}

asio::awaitable<void> feed(std::shared_ptr<HostSession> session, std::span<const std::uint8_t> input) {
    while (!input.empty()) {
        const std::uint8_t kind = input[0];
        std::size_t length = input.size() > 2 ? (std::size_t{input[1]} << 8 | input[2]) : 0;
        input = input.subspan(std::min<std::size_t>(3, input.size()));
        length = std::min(length, input.size());
        const auto bytes = input.first(length);
        input = input.subspan(length);
        if (kind % 2 == 0) {
            co_await handle_control_bytes(*session, bytes);
        } else {
            handle_datagram(*session, bytes);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    World& w = world();
    NewHostSession made = new_host_session(w.runtime, nullptr, w.options, w.services);
    std::shared_ptr<HostSession> session = made.session;
    {
        const std::lock_guard lock(session->mutex);
        session->state.welcomed = true;
        for (const char* word : {"windowList", "windowPreviews", "windowActions"}) session->state.granted.grant(word);
    }
    session->pads.value = std::make_unique<NoPads>();
    session->state.microphone_playback.emplace();
    w.runtime.block_on(feed(session, std::span(data, size)));
    return 0;
}
