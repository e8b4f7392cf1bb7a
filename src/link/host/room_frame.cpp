/*
 * Translates between the signalling service's text frames and the host state's typed values, in
 * both directions. Inbound text is parsed, its peer id checked, and the result handed back as a
 * RoomInput; whatever cannot be used becomes std::monostate, so bad input is never an error for
 * the caller. Outbound, each kind of HostFrame is turned into its text.
 */
#include "corvane/base/log.hpp"
#include "corvane/base/overloaded.hpp"
#include "corvane/link/service_frame.hpp"
#include "host/host_core.hpp"
#include "host/host_log.hpp"

namespace corvane::link {

RoomInput read_room_frame(std::string_view text, const DeviceId& host, std::uint64_t now_unix_ms) {
    const auto frame = parse_service_frame(text);
    if (!frame) {
        log::debug(kHostLog, "ignored an unknown service frame");
        return std::monostate{};
    }
    return std::visit(Overloaded{
                          [](const Joined&) -> RoomInput { return std::monostate{}; },
                          [](const Join& join) -> RoomInput {
                              // The typed peer id is made here, so a join whose id does not parse
                              // never reaches the host state.
                              const auto peer = parse_peer_id(join.peer);
                              if (!peer) return std::monostate{};
                              return room::Join{*peer};
                          },
                          [](const Leave& leave) -> RoomInput {
                              const auto peer = parse_peer_id(leave.peer);
                              if (!peer) return std::monostate{};
                              return room::Leave{*peer};
                          },
                          [&](const Msg& msg) -> RoomInput {
                              // A missing peer and a malformed one both end as an empty optional,
                              // so one test covers the two.
                              const auto peer = msg.peer ? parse_peer_id(*msg.peer) : std::nullopt;
                              if (!peer) return std::monostate{};
                              return read_room_msg(*peer, msg.data, host, now_unix_ms);
                          },
                      },
                      *frame);
}

std::string host_frame_text(const HostFrame& frame) {
    // There is no catch-all case: a new HostFrame alternative stops the build here until it gets a
    // text.
    return std::visit(Overloaded{
                          [](const KickFrame& kick) { return kick_frame(kick.peer); },
                          [](const AdmitFrame& admit) { return admit_frame(admit.peer); },
                          [](const MsgFrame& msg) { return host_msg_text(msg.peer, signal_to_value(msg.signal)); },
                      },
                      frame);
}

}  // namespace corvane::link
