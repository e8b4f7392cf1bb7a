#include "session/cursor_thread.hpp"

#include <algorithm>
#include <cmath>

#include "corvane/base/log.hpp"
#include "corvane/base/thread_name.hpp"
#include "corvane/protocol/datagram.hpp"
#include "desktop/cursor_shape.hpp"
#include "session/session_log.hpp"

namespace corvane::host {
namespace {

// A shape is looked at on every 6th tick (about every 100 ms); an unchanged position is sent
// again on every 60th (about once a second), so that a lost datagram is made good.
constexpr std::uint64_t kShapeTicks = 6;
constexpr std::uint64_t kRepeatTicks = 60;

// When the duplication stops reporting a pointer that keeps moving, it draws the pointer into
// the picture itself: a report older than the move by more than this, for longer than the wait
// below, says so.
constexpr auto kReportLag = std::chrono::milliseconds(100);
constexpr auto kInPictureWait = std::chrono::milliseconds(250);

// A fraction of the display as 0..65535; beyond either edge pinned to it.
std::uint16_t display_units(double fraction) {
    if (fraction > 1.0) return 65535;
    const double scaled = std::round(std::max(fraction, 0.0) * 65535.0);
    return static_cast<std::uint16_t>(std::clamp(scaled, 0.0, 65535.0));
}

}  // namespace

CursorTracker::CursorTracker(CursorSession session, CursorDesktop desktop)
    : session_(std::move(session)), desktop_(std::move(desktop)) {}

void CursorTracker::tick(Clock::time_point now) {
    const CursorStreamView view = session_.take_stream_view();
    tick_ += 1;
    if (!view.hello_seen || view.video_paused) return;

    if (view.new_stream) {
        pictures_sent_.clear();
        last_shape_.sent = false;
        last_datagram_.reset();
    }

    desktop_.follow_input_desktop();
    const auto info = desktop_.source->cursor_info();

    if (tick_ % kShapeTicks == 0 || view.new_stream) send_shape(info, view.scale);

    const double width = double(view.display.right) - view.display.left;
    const double height = double(view.display.bottom) - view.display.top;
    if (width <= 0 || height <= 0) return;
    // No position before the new stream's first picture.
    if (view.stream_running && view.first_keyframe_awaited) return;

    platform::ScreenPoint position;
    bool showing = true;
    if (session_.dry_run) {
        position = session_.pointer_position();
    } else {
        if (!info) return;
        position = {info->x, info->y};
        showing = info->showing || desktop_.on_secure_desktop();
    }
    const double fx = (position.x - view.display.left) / width;
    const double fy = (position.y - view.display.top) / height;
    const bool inside = fx >= 0.0 && fx <= 1.0 && fy >= 0.0 && fy <= 1.0;
    const bool visible = showing && inside;

    if (inside && last_position_ != position) last_move_ = now;
    last_position_ = position;

    const LastDatagram datagram{visible, in_picture(view, visible, now), display_units(fx), display_units(fy)};
    if (!last_datagram_ || *last_datagram_ != datagram || tick_ % kRepeatTicks == 0) send_position(datagram);
}

void CursorTracker::send_shape(const Result<platform::CursorInfo>& info, double scale) {
    if (!info || info->handle.value == 0) return;
    if (info->handle == last_shape_.handle && last_shape_.sent) return;

    auto [entry, added] = shape_ids_.try_emplace(info->handle, std::uint32_t(shape_ids_.size() + 1));
    const std::uint32_t id = entry->second;
    auto image = cursor_shape(*desktop_.source, info->handle);
    // Tried again on the next 6th tick.
    if (!image) return;

    protocol::CursorShape shape{id, image->width / scale, image->height / scale, image->hot_x / scale,
                                image->hot_y / scale, std::nullopt};
    if (pictures_sent_.insert(id).second) shape.png = std::move(image->png);
    session_.queue_cursor(std::move(shape));
    last_shape_ = {info->handle, id, true};
}

bool CursorTracker::in_picture(const CursorStreamView& view, bool visible, Clock::time_point now) {
    bool in_picture = false;
    if (visible && !session_.dry_run) {
        // Absent while no stream runs or while the duplication never reported the pointer.
        const bool reported = view.stream_running && view.pointer && view.pointer->updated_at;
        in_picture = reported && !view.pointer->visible;
        if (last_move_ && (!reported || *view.pointer->updated_at + kReportLag < *last_move_) &&
            now - *last_move_ >= kInPictureWait)
            in_picture = true;
    }
    if (in_picture != in_picture_logged_) {
        in_picture_logged_ = in_picture;
        log::info(kSessionLog, "cursor: {}",
                  in_picture ? "the pointer is in the picture on this display (drawn by the X server): the client draws none"
                             : "the client draws the pointer");
    }
    return in_picture;
}

void CursorTracker::send_position(const LastDatagram& datagram) {
    const protocol::InputDatagram message{
        session_.next_sequence(),
        protocol::InputDatagram::Cursor{datagram.x, datagram.y, datagram.visible, datagram.in_picture, last_shape_.id}};
    session_.send_datagram(protocol::encode_datagram(message));
    last_datagram_ = datagram;
}

void cursor_thread_main(CursorSession session, CursorDesktop desktop, CursorTimes times) {
    auto ending = session.ending;
    CursorTracker tracker(std::move(session), std::move(desktop));
    while (!ending()) {
        std::this_thread::sleep_for(times.tick);
        tracker.tick(Clock::now());
    }
}

std::thread spawn_cursor_thread(CursorSession session, CursorDesktop desktop, CursorTimes times) {
    return start_thread("corvane-cursor", [session = std::move(session), desktop = std::move(desktop),
                                           times]() mutable {
        cursor_thread_main(std::move(session), std::move(desktop), times);
    });
}

}  // namespace corvane::host
