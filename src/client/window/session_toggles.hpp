#pragma once

#include <optional>
#include <string_view>

#include "corvane/platform/gui_textures.hpp"
#include "corvane/platform/window_host.hpp"
#include "window/app.hpp"

// A running session's own switches: the clipboard going to the host, the host's sound, the
// microphone, game controllers, system shortcuts, mouse capture and the picture quality; the end
// of the session's devices; and the corner mode's pause and picture. Each starts or stops one of
// the window's threads or the keyboard hook, tells the host, and usually says so in a notice.
namespace corvane::client {

// The host's welcome has come.
bool session_live(const SessionView& view);
// The host's welcome holds the feature word exactly.
bool host_offers(const SessionView& view, std::string_view word);

// Offers the window's clipboard text to the host, unless it is what the host sent or what was
// sent last.
void send_clipboard(ClipboardShare& share, ClientSession& session);

// Plays the host's sound while the user wants it, the session is live and the host offers it.
void apply_sound(SessionView& view);

// Whether the host's sound plays now: a speaker that has its device open, not merely one asked for.
bool sound_playing(const SessionView& view);

// Starts or stops sending the microphone.
void switch_microphone(SessionView& view, bool on);

// Starts forwarding game controllers when it should run and does not.
void start_controllers(SessionView& view);

// Captures the mouse (the pointer hidden and kept in the window, its motion sent as motion) or
// frees it.
void set_mouse_capture(SessionView& view, platform::WindowHost& window, bool on);

// The session's keyboard hook exists afterwards, or could not be started (logged).
bool ensure_keyboard_hook(SessionView& view);
// The system-shortcuts switch.
void set_system_keys(SessionView& view, bool on);

// How long a changed quality waits for the next change before it goes to the host.
inline constexpr std::chrono::milliseconds kQualitySettling{250};
// The bitrates the host is asked for, bits a second.
inline constexpr std::uint64_t kQualityBitrateFloor = 500'000;
inline constexpr std::uint64_t kQualityBitrateCeiling = 100'000'000;

// Sends the quality choice changed last, 250 ms after the change or at once when forced.
void apply_quality(SessionView& view, bool force, SteadyTime now);

// Stops everything the switches started, at the end of a session: sound, microphone,
// controllers, held input, the mouse capture, the keyboard hook and the pen; with
// `restore_window` the window also leaves full screen and gets its decorations back.
void stop_session_devices(SessionView& view, platform::WindowHost& window, bool restore_window);

// The window is put away: the media pause and small pictures of the displays come instead.
void pause_for_corner(SessionView& view);

// What the put-away window shows: the current display's preview, else the last picture.
std::optional<platform::GuiTextureId> corner_picture(const SessionView& view);

}  // namespace corvane::client
