/*
 * The repaint is requested only after the event is queued, never before.
 */
#include "window/app_event.hpp"

namespace corvane::client {

bool AppEventSender::send(AppEvent event) const {
    if (!sender_.try_send(std::move(event))) return false;
    repainter_->request_repaint();
    return true;
}

}  // namespace corvane::client
