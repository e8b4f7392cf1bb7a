#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "corvane/platform/window_host.hpp"
#include "media/video_decoder.hpp"
#include "window/app.hpp"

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

// A button `width` points wide and 34 high; true when clicked.
bool fixed_size_button(std::string_view caption, float width);

// Hands each picture or error text of the decoder thread to the window as `Decoded`.
PictureCallback picture_feed(AppEventSender sender);

// Hands each key of the keyboard hook's thread to the window as `Key`.
std::function<void(std::uint16_t usage, bool down)> hook_key_feed(AppEventSender sender);

// Asks for a frame at once, from any thread (the hosting controller's, when its state changed).
std::function<void()> window_waker(std::shared_ptr<platform::Repainter> repainter);

}  // namespace corvane::client
