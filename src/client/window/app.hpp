#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "corvane/base/channel.hpp"
#include "corvane/base/runtime.hpp"
#include "corvane/base/secret.hpp"
#include "corvane/base/task.hpp"
#include "corvane/client/client_files.hpp"
#include "corvane/client/client_session.hpp"
#include "corvane/client/corner.hpp"
#include "corvane/client/host_list.hpp"
#include "corvane/client/welcome_capabilities.hpp"
#include "corvane/client/window_options.hpp"
#include "corvane/client/zoom_view.hpp"
#include "corvane/hosting/host_on_this_pc.hpp"
#include "corvane/link/link_session.hpp"
#include "corvane/platform/gui_textures.hpp"
#include "corvane/protocol/session_bodies.hpp"
#include "corvane/update/update_state.hpp"
#include "media/decoder_thread.hpp"
#include "media/hdr_view.hpp"
#include "window/app_event.hpp"
#include "window/connection_steps.hpp"
#include "window/put_away_state.hpp"
#include "window/session_choices.hpp"
#include "window/session_state.hpp"

// The window's whole state, owned by the window's thread: every frame reads and changes it, and
// other threads reach it only through the AppEvent channel.
namespace corvane::client {

inline constexpr std::string_view kWindowLog = "corvane_client::app";

// One short text shown for 2.6 s after it was set; a new one replaces it.
struct Notice {
    std::string text{};
    std::chrono::steady_clock::time_point set_at{};
};

// The session's choices changed during the session, for the host's saved settings.
struct PendingSettings {
    bool sound_group = false;  // sound, data saver and capture for games, together
    bool key_mapping = false;
    bool virtual_display = false;
    bool hdr = false;
    bool frame_rate = false;
    bool quality = false;  // bitrate and resolution, together
};

// A key the keyboard hook took away from the system, or a scripted press.
struct HookKey {
    std::uint16_t usage = 0;
    bool down = false;
    friend bool operator==(const HookKey&, const HookKey&) = default;
};

// Starts the decoder thread of a session with the callback that takes its pictures.
using DecoderStarter = std::function<std::unique_ptr<FrameDecoder>(PictureCallback)>;

// The window's state of one running session.
struct SessionView {
    std::shared_ptr<ClientSession> client_session;
    // The link under the session, for its statistics.
    std::shared_ptr<link::LinkSession> link;
    std::unique_ptr<FrameDecoder> decoder;
    SessionDevices devices{};
    SessionChoices choices{};
    bool gamepads = true;
    std::deque<HookKey> hook_keys{};
    // The window's handle, once known.
    std::optional<std::uintptr_t> window_handle{};

    std::optional<protocol::HostWelcome> welcome{};
    WelcomeCapabilities host_caps{};
    std::optional<protocol::StreamDescription> stream{};
    std::optional<protocol::StatsReport> host_stats{};
    std::optional<std::string> host_goodbye{};
    // A frameRate request was sent and its answer, the next stream, has not come yet.
    bool frame_rate_asked = false;
    std::optional<protocol::DisplayList> displays{};
    std::map<std::uint32_t, PreviewTexture> preview_textures{};
    std::optional<protocol::WindowList> windows{};
    std::map<std::uint32_t, CursorTexture> cursor_shapes{};
    std::optional<HostPointer> host_pointer{};
    bool host_draws_pointer = false;

    std::optional<std::string> decoder_note{};
    std::optional<platform::GuiTextureId> video_texture{};
    std::uint64_t picture_width = 0;
    std::uint64_t picture_height = 0;
    // Statistics of the pictures since they were last read.
    std::uint64_t frames = 0;
    double decode_ms_sum = 0;
    double age_ms_sum = 0;

    InputState input{};
    // The window's own threads and switches.
    std::optional<Speaker> speaker{};
    std::optional<SoundThread> recorder{};
    std::optional<ControllerThread> controller_thread{};
    SystemKeysView keys{};
    std::optional<ClipboardShare> clipboard{};
    std::uint32_t clipboard_sequence = 0;
    // The clipboard's text has not been offered to the host yet.
    bool clipboard_pending = false;
    // The centre of the picture's area, points.
    std::array<float, 2> picture_centre{};
    std::optional<SteadyTime> quality_changed_at{};
    QualityChoice sent_quality{};
    // The frame rate last asked for; 0 before any.
    std::uint32_t frame_rate_sent = 0;
    bool paused_for_corner = false;
    bool previews_on = false;
    bool decorations_off = false;

    // Upkeep.
    SteadyTime last_stats_at = std::chrono::steady_clock::now();
    std::uint64_t received_bytes_total = 0;
    double shown_fps = 0;
    double shown_kbps = 0;
    std::string stats_text{};
    bool screen_in_hdr = false;
    std::optional<SteadyTime> last_hdr_check{};
    // The newest picture's stream is HDR.
    bool stream_hdr = false;
    // Shown while the stream and the screen are HDR; dropped after any failure, and then not
    // made again until either stops being HDR, so a failing view is not retried every frame.
    std::optional<HdrView> hdr_view{};
    bool hdr_view_failed = false;
    // The view holds a picture of the stream (the RGBA texture is not drawn over it).
    bool hdr_picture = false;
    bool minimized = false;
    std::optional<std::pair<protocol::Viewport, SteadyTime>> pending_viewport{};
    std::optional<protocol::Region> requested_region{};
    SteadyTime last_region_request{};

    Overlays overlays{};
    SwitcherState switcher{};
    TitleBarLayout title_bar{};
    // Set by the title bar's close and the PutAway shortcut; the frame carries it out.
    bool close_mark = false;

    bool put_away_mark = false;
    protocol::Viewport viewport_sent{};
    ZoomView view{};
    std::optional<Notice> notice{};
    PendingSettings pending{};
    // The session was ended from this side; its screen stays until the link's end arrives.
    bool ended = false;
    // --mic-after turned the microphone on in this session.
    bool scripted_mic_done = false;
};

namespace screen {
struct HostList {
    std::string input{};  // the pairing field's text
    std::optional<std::string> notice{};
    // The shown name of the host the notice is about, when it is about one.
    std::optional<std::string> notice_host{};
};
struct Connecting {
    std::string text{};
    std::optional<std::string> detail{};  // the pairing code
    bool cancellable = false;
};
struct Session {
    std::unique_ptr<SessionView> view;
};
}  // namespace screen
using Screen = std::variant<screen::HostList, screen::Connecting, screen::Session>;

struct App {
    Runtime& runtime;
    WindowOptions options;
    std::optional<std::uintptr_t> window_handle{};
    Receiver<AppEvent> events;
    AppEventSender event_sender;
    std::optional<PutAwayState> put_away{};
    CornerDesktop corner_desktop{};
    Secret<32> identity_secret;
    HostList hosts{};
    // False when hosts.json exists but could not be read or set aside: the list is then never
    // saved over it in this run.
    bool host_list_writable = true;
    std::optional<std::string> current_host_id{};
    std::optional<Corner> corner{};
    std::optional<std::string> remove_armed{};
    bool not_now = false;
    Screen screen{};
    std::chrono::steady_clock::time_point started_at{};
    ClientFiles files;
    std::optional<TaskHandle> connection_task{};
    std::shared_ptr<update::UpdateState> update{};
    std::shared_ptr<hosting::HostOnThisPc> hosting{};

    bool screenshot_done = false;
    bool screenshot_delivered = false;
    bool open_tray_done = false;
    bool open_menu_done = false;
    bool show_quality_done = false;
    bool quality_done = false;
    bool resize_done = false;
    bool press_done = false;
    bool press_held = false;
    bool capture_done = false;
    bool close_done = false;
    bool resume_done = false;
    bool closing = false;
    // A session was on the screen since the title last was the plain "Corvane": its welcome may
    // have put the host's name there.
    bool title_names_host = false;

    // Set once a session on the screen was ended from here: its bye and close are still on their
    // way when the window closes, and the link runtime must not stop before they leave.
    std::shared_ptr<std::atomic<bool>> goodbye_sent = std::make_shared<std::atomic<bool>>(false);

    // How connections and sessions reach the world: the link and the decoder thread; tests put
    // their own.
    ConnectionSteps connection_steps{};
    DecoderStarter start_decoder{};
    SessionDevices session_devices{};
};

// The session view when the screen is a session, else null.
SessionView* session_view(App& app);

// The host of `current_host_id` in the list, else null.
HostEntry* current_host(App& app);
// That host's shown name.
std::optional<std::string> current_host_name(App& app);

// Ends the session on the screen from this side (bye, then the link's close), once.
void say_goodbye(App& app);

}  // namespace corvane::client
