#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "corvane/platform/window_host.hpp"
#include "media/sound_threads.hpp"
#include "media/video_decoder.hpp"
#include "window/app.hpp"
#include "window/controller_poller.hpp"

// Small pieces many panels share, and the callbacks through which the window's own threads
// (decoder, keyboard hook, the hosting controller's watcher) reach the window.
namespace corvane::client {

// How long a notice stays on show after it was set.
inline constexpr std::chrono::milliseconds kNoticeShown{2600};

// Replaces the session's notice, stamped now.
void show_notice(SessionView& view, std::string text);
void show_notice(SessionView& view, std::string_view text);

// The notice's text while it is on show at `now`; a notice whose time has passed is removed.
std::optional<std::string> shown_notice(SessionView& view, std::chrono::steady_clock::time_point now);

// The Unicode characters of UTF-8 text: its bytes that do not continue a sequence.
std::size_t character_count(std::string_view text);

// A button known to the toolkit by `id` alone, its caption drawn as plain text: a caption may hold
// a host's name or other text from elsewhere, which the toolkit would read as its id syntax
// ("##"). A width or height of 0 fits the caption. True when clicked.
bool text_button(std::string_view id, std::string_view caption, float width = 0, float height = 0);

// Such a button `width` points wide and 34 high.
bool fixed_size_button(std::string_view id, std::string_view caption, float width);

// Hands each picture or error text of the decoder thread to the window as `Decoded`.
PictureCallback picture_feed(AppEventSender sender);

// The speaker's fill: the session's sound for the device's buffer.
FillFunction speaker_feed(std::shared_ptr<ClientSession> session);

// The microphone's sink: each recorded block to the session.
SinkFunction microphone_feed(std::shared_ptr<ClientSession> session);

// The controller thread's feed: controllers coming and going, and their states, to the session.
ControllerFeed gamepad_feed(std::shared_ptr<ClientSession> session);

// Hands each key of the keyboard hook's thread to the window as `Key`.
std::function<void(std::uint16_t usage, bool down)> hook_key_feed(AppEventSender sender);

// Asks for a frame at once, from any thread (the hosting controller's, when its state changed).
std::function<void()> window_waker(std::shared_ptr<platform::Repainter> repainter);

}  // namespace corvane::client
