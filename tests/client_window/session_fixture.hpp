#pragma once

// A session on the window's state (headless Dear ImGui, recording window host) with a real client
// session over a link session pair on loopback: the test plays the host through the host's end,
// reads every control message and datagram the window sent, and gives the window its input
// events, its clipboard, its keyboard grab and its controllers.

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client_window/window_fixture.hpp"
#include "corvane/platform/clipboard.hpp"
#include "corvane/platform/game_controllers.hpp"
#include "corvane/protocol/control_message.hpp"
#include "corvane/protocol/datagram.hpp"
#include "link/testing/session_pair.hpp"
#include "support/scripted_keyboard_grab.hpp"
#include "window/keyboard_hook.hpp"

namespace corvane::client::testing {

// A clipboard in memory that counts its changes; `copy` is another program copying. The count
// heard lags the exact one only after `copy_unheard`, until `hear`, as an X server's news of a
// change arrives after the change.
class MemoryClipboard final : public platform::Clipboard {
public:
    std::uint32_t sequence_number() override;
    std::uint32_t sequence_number_heard() override;
    std::optional<std::string> read_text(std::size_t limit) override;
    Result<std::uint32_t> write_text(std::string_view text) override;

    void copy(std::string text);
    // Another program copies the text, and the news of it has not come yet.
    void copy_unheard(std::string text);
    void hear();
    // Another program copies the text right after the next write, before anyone looks again.
    void copy_after_next_write(std::string text);
    std::optional<std::string> text() const;
    std::size_t writes() const;
    void refuse_writes(bool refuse);

private:
    mutable std::mutex mutex_;
    std::optional<std::string> text_;
    std::optional<std::string> copy_after_write_;
    std::uint32_t sequence_ = 1;
    std::uint32_t heard_ = 1;
    std::size_t writes_ = 0;
    bool refuse_ = false;
};

// Controller slots a test fills and empties.
class SessionControllers final : public platform::GameControllers {
public:
    std::optional<platform::GamepadState> read_state(unsigned slot) override;
    void set(unsigned slot, std::optional<platform::GamepadState> state);

private:
    std::mutex mutex_;
    std::array<std::optional<platform::GamepadState>, 4> slots_{};
};

// What reached the host, in order within each kind.
struct HostReceived {
    std::vector<protocol::ControlMessage> controls;
    std::vector<protocol::InputDatagram> datagrams;

    // The control messages of one kind.
    template <typename T>
    std::vector<T> all() const {
        std::vector<T> found;
        for (const auto& message : controls) {
            if (const auto* body = std::get_if<T>(&message)) found.push_back(*body);
        }
        return found;
    }
    template <typename T>
    std::vector<T> all_datagrams() const {
        std::vector<T> found;
        for (const auto& datagram : datagrams) {
            if (const auto* body = std::get_if<T>(&datagram.body)) found.push_back(*body);
        }
        return found;
    }
    // Whether only what the session sends on its own time came: the once-a-second statistics
    // and the viewport once it settled (a slow frame, as under the sanitizers, lets them fall
    // between a test's looks).
    bool only_timed_controls() const {
        return std::ranges::all_of(controls, [](const protocol::ControlMessage& message) {
            return std::holds_alternative<protocol::StatsReport>(message) ||
                   std::holds_alternative<protocol::Viewport>(message);
        });
    }
};

// A JPEG picture of one grey, as a host's display preview.
std::vector<std::uint8_t> test_jpeg(int width, int height);

class SessionTest : public WindowTest {
protected:
    SessionTest();
    void SetUp() override;

    // The window in a session with the saved host "Den" (the hello already read at the host).
    void start_session(std::vector<std::string> words = {"--host", "Den"});
    // The host's welcome with these features, applied by the window.
    void welcome(std::vector<std::string> features, std::optional<std::string> platform = "windows",
                 protocol::StreamDescription stream = default_stream());
    static protocol::StreamDescription default_stream();

    void host_sends(const protocol::ControlMessage& message);
    // The host's pointer datagram.
    void host_pointer(std::uint16_t x, std::uint16_t y, bool visible, bool drawn = false, std::uint32_t shape = 0);
    // Frames until the session took in everything the host sent before (a marker round trip).
    void settle_host_messages();

    // Everything the host got since the last look: the test queues a marker behind it and reads
    // up to the marker.
    HostReceived host_receives();

    // The frame's input.
    void key(platform::KeyName key, bool pressed, platform::Modifiers modifiers = {});
    void type(platform::KeyName key, platform::Modifiers modifiers = {});
    void pointer_to(float x, float y);
    void button(platform::PointerButton button, bool pressed, platform::Modifiers modifiers = {});
    void wheel(platform::WheelUnit unit, float dx, float dy, platform::Modifiers modifiers = {});
    void raw_motion(float dx, float dy);

    std::optional<link::testing::SessionPair> pair_;
    std::shared_ptr<MemoryClipboard> clipboard_ = std::make_shared<MemoryClipboard>();
    std::shared_ptr<test::ScriptedKeyboardGrab> grab_ = std::make_shared<test::ScriptedKeyboardGrab>();
    std::shared_ptr<SessionControllers> controllers_ = std::make_shared<SessionControllers>();
    std::shared_ptr<HookSlot> slot_ = std::make_shared<HookSlot>();
    int markers_ = 0;
    std::uint16_t pointer_sequence_ = 0;
};

}  // namespace corvane::client::testing
