#pragma once

#include <array>
#include <chrono>
#include <optional>
#include <span>
#include <string>

#include "corvane/platform/window_host.hpp"
#include "corvane/platform/window_placement.hpp"
#include "window/app.hpp"
#include "window/text_styles.hpp"

// The corner (put-away) mode: a session's window becomes a small always-on-top tool window in a
// corner of a monitor's work area showing the host's picture; it can be dragged or flung to
// another corner, which is remembered in put-away.json, and a click takes it up again.
namespace corvane::client {

// The corner window's long side and margin, times the monitor's scale.
inline constexpr double kCornerLongSide = 320.0;
inline constexpr double kCornerMargin = 20.0;
inline constexpr double kDefaultCornerAspect = 16.0 / 9.0;
inline constexpr char kPutAwayFileName[] = "put-away.json";

// The corner window's size on a monitor of `scale` for a picture of `aspect` (16/9 when it is
// not finite or not above 0.1).
std::array<double, 2> corner_window_size(double scale, double aspect);

// The corner window's rectangle in the corner of the monitor's work area on the side of `toward`
// on each axis (the far side when `toward` lies past the work area's middle).
platform::ScreenArea corner_rect_toward(const platform::MonitorInfo& monitor, double aspect,
                                        std::array<double, 2> toward);

// The monitor a point is on, else the nearest one.
std::optional<std::size_t> monitor_at(std::span<const platform::MonitorInfo> monitors, std::array<double, 2> point);

// The window's clock: the corner desktop's when a test set one, else the steady clock.
std::chrono::steady_clock::time_point window_now(const App& app);

// Asks for the corner mode: only in a session and when the window is not put away yet.
void put_away_window(App& app, platform::WindowHost& host);
// Leaves it: the window's old placement comes back and the session's media resumes.
void take_up_window(App& app, platform::WindowHost& host);
// Ends the session, if any, and closes the window.
void quit_window(App& app, platform::WindowHost& host);
// The put-away window goes on showing the picture of its session that ended: the texture of that
// name is the window's until it shows another picture or is taken up.
void keep_corner_picture(App& app, platform::GuiTextures& textures, std::string name);
// The frame while the window is put away.
void corner_frame(App& app, const TextStyles& text, platform::WindowFrame& frame);
// The put-away window's rectangle: on the remembered corner's monitor, else the one nearest the
// window; none without monitors.
std::optional<platform::ScreenArea> corner_placement(App& app, double aspect);
// Remembers the corner of `rect` on the monitor, in put-away.json when it changed.
void remember_corner(App& app, const platform::MonitorInfo& monitor, const platform::ScreenArea& rect);

}  // namespace corvane::client
