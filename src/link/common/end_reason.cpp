/*
 * Maps the cause that ended a connection to one fixed word: by the close code if the peer's
 * application closed it, by the kind of cause otherwise.
 */
#include "common/end_reason.hpp"

#include "corvane/base/log.hpp"

namespace corvane::link {

std::string end_reason_word(const CloseCause& cause) {
    switch (cause.kind) {
        case CloseCause::Kind::PeerApplication:
            switch (cause.code) {
                case kCloseNormal: return "closed_by_peer";
                case kCloseError: return "error";
                case kCloseNotPaired: return "not_paired";
                case kCloseReplaced: return "replaced";
                case kCloseHostShutdown: return "host_shutdown";
                default: return "error";
            }
        case CloseCause::Kind::IdleTimeout:
        case CloseCause::Kind::StatelessReset:
            return "timed_out";
        case CloseCause::Kind::LocalApplication:
            return "closed";
        case CloseCause::Kind::PeerTransport:
        case CloseCause::Kind::LocalTransport:
            break;
    }
    // Transport failures end up here. The word "error" alone would hide what happened, so the full
    // cause goes to the log first.
    log::info("vererav::session", "session ended: {}", close_cause_text(cause));
    return "error";
}

}  // namespace corvane::link
