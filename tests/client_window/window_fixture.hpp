#pragma once

// The window's state on a headless Dear ImGui: new_app on a recording window host, with the
// connection tasks' outside reached through scripted steps (sleeps take no time) and the decoder
// replaced by a recorder of its frames.

#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "corvane/base/runtime.hpp"
#include "corvane/client/client_session.hpp"
#include "support/child_process.hpp"
#include "support/recording_window_host.hpp"
#include "window/new_app.hpp"
#include "window/update_frame.hpp"

namespace corvane::client::testing {

// A program of this build, by its file name.
inline std::filesystem::path build_path(std::string_view name) {
    return std::filesystem::path(CORVANE_BINARY_DIR) / name;
}

// What the connection tasks meet: scripted connection outcomes (then "the host is offline"),
// pairing outcomes (then "timed out"), wake answers, and the waits they asked for, on a paused
// clock that moves on only by the tasks' own waits, each at once.
class ScriptedConnections {
public:
    struct Attempt {
        std::string host_id;
        std::string device_name;
        bool loopback = false;
        bool relay = false;
        std::chrono::milliseconds at{};  // on the paused clock
    };
    struct Pairing {
        std::string service_url;
        std::string host_id;
        std::string device_name;
        std::vector<std::uint8_t> pairing_secret;
        bool loopback = false;
        bool relay = false;
    };

    void answer(link::ConnectResult result);
    void pairing_answers(link::ConnectResult result);
    void magic_packets(bool sent);
    void wake_answers(std::expected<bool, link::ConnectError> answer);
    // From now on a wait lasts (an hour, until the task is aborted or the runtime ends) instead
    // of taking no time.
    void hold_waits();

    ConnectionSteps steps();

    std::vector<Attempt> attempts() const;
    std::vector<Pairing> pairings() const;
    std::vector<std::chrono::milliseconds> sleeps() const;
    std::size_t wake_requests() const;
    // The paused clock's reading: the sum of the waits that have ended.
    std::chrono::milliseconds now() const;

private:
    struct Script {
        mutable std::mutex mutex;
        std::deque<link::ConnectResult> answers;
        std::deque<link::ConnectResult> pairing_answers;
        bool packets = false;
        std::expected<bool, link::ConnectError> wake = false;
        std::vector<Attempt> attempts;
        std::vector<Pairing> pairings;
        std::vector<std::chrono::milliseconds> sleeps;
        std::chrono::milliseconds now{};
        std::size_t wake_requests = 0;
        bool hold = false;
    };
    std::shared_ptr<Script> script_ = std::make_shared<Script>();
};

// Keeps the frames handed to a session's decoder.
class RecordedDecoder final : public FrameDecoder {
public:
    explicit RecordedDecoder(std::shared_ptr<std::vector<protocol::VideoFrame>> frames) : frames_(std::move(frames)) {}
    SubmitResult submit_frame(protocol::VideoFrame frame) override {
        frames_->push_back(std::move(frame));
        return SubmitResult::Queued;
    }
    void set_hdr_output(bool) override {}

private:
    std::shared_ptr<std::vector<protocol::VideoFrame>> frames_;
};

// Ids of the tests' paired hosts.
inline const std::string kDenId(64, 'd');
inline const std::string kOfficeId(64, 'e');
inline const std::string kAtticId(64, 'a');

// A paired host for the lists of the tests.
HostEntry saved_host(std::string host_id, std::string name, std::optional<std::string> platform = std::nullopt);

void write_file(const std::filesystem::path& path, std::string_view bytes);
std::string read_file(const std::filesystem::path& path);

// The options as the window reads them from these words.
WindowOptions options_of(std::vector<std::string> words);

class WindowTest : public ::testing::Test {
protected:
    WindowTest();
    ~WindowTest() override;
    // Ends the window while everything a fixture built on this one handed it (a link pair, the
    // session's devices) still lives: members of a derived fixture go before this one's.
    void TearDown() override;

    // hosts.json of the client folder, before open().
    void save_hosts(const HostList& hosts);
    // Builds the window's state with these words, as the program would.
    App& open(std::vector<std::string> words = {});
    App& app() { return window_->app(); }
    // One frame of the window; a screenshot or a close request may come with it. The frame's
    // input is `input_`: its events go with this frame, its modifiers and pointer stay.
    void frame(std::optional<platform::RgbaPicture> screenshot = std::nullopt, bool close_requested = false);
    // Frames until `done` holds (the tasks' reports take a moment to arrive), at most 20 s.
    bool frames_until(const std::function<bool()>& done);
    // Sends an event as the window's other threads would.
    void send(AppEvent event);

    const screen::HostList* host_list() { return std::get_if<screen::HostList>(&app().screen); }
    const screen::Connecting* connecting() { return std::get_if<screen::Connecting>(&app().screen); }
    SessionView* session() { return session_view(app()); }

    test::TempFolder folder_;
    test::RecordingWindowHost host_;
    platform::FrameInput input_{};
    // The session's devices for open(); the system's when none.
    std::optional<SessionDevices> devices_{};
    // What open() hands the window besides its files: none unless a test sets them.
    std::shared_ptr<update::UpdateState> update_{};
    std::shared_ptr<hosting::HostOnThisPc> hosting_{};
    ScriptedConnections connections_;
    std::shared_ptr<std::vector<protocol::VideoFrame>> decoded_frames_ =
        std::make_shared<std::vector<protocol::VideoFrame>>();
    std::unique_ptr<test::HeadlessGui> gui_;
    std::unique_ptr<AppWindow> window_;
    // Last, so that it ends first: the tasks on it hold the scripted steps.
    Runtime runtime_{RuntimeOptions{.name = "corvane-link", .workers = 2}};
};

}  // namespace corvane::client::testing
