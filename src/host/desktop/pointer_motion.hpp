#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "desktop/input_injector.hpp"

// The client's pointer motion: relative in points, absolute across the streamed display, and
// raw in pixels. The pointer stays on the streamed display; pushed hard against an edge where
// another display of the layout lies, it crosses, and the caller switches the stream there.
namespace corvane::host {

// Moves by (dx, dy) client points. Gives the id of the display the pointer crossed to, if it did.
std::optional<std::uint32_t> move_pointer_by(InputInjector& injector, float dx, float dy);

// Moves to (x, y), each 0 to 65535 across the current display.
void move_pointer_to(InputInjector& injector, std::uint16_t x, std::uint16_t y);

// Moves by (dx, dy) desktop pixels; the system applies its pointer speed to it.
void move_pointer_raw(InputInjector& injector, std::int16_t dx, std::int16_t dy);

// The pointer now stays on `display`: it goes to its centre when it lies elsewhere or `force`
// is set; only with `force` is the real pointer moved there at once.
void center_pointer_on_display(InputInjector& injector, const InputDisplay& display, bool force);

// "{total} points in {ms} ms" for the push.
std::string fmt_push(const PointerPush& push);

}  // namespace corvane::host
