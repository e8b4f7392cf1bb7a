#include "common/close_cause.hpp"

namespace corvane::link {

QuicFailure quic_failure_of(const CloseCause& cause) {
    using Kind = CloseCause::Kind;
    switch (cause.kind) {
        case Kind::PeerApplication:
            return {QuicFailure::Kind::PeerApplication, cause.code, cause.reason};
        case Kind::PeerTransport:
            return {QuicFailure::Kind::PeerTransport, cause.code, cause.reason};
        case Kind::LocalApplication:
            return {QuicFailure::Kind::LocalApplication, cause.code, cause.reason};
        case Kind::LocalTransport:
            return {QuicFailure::Kind::LocalTransport, cause.code, cause.reason};
        case Kind::IdleTimeout:
            return {QuicFailure::Kind::IdleTimeout, 0, {}};
        case Kind::StatelessReset:
            break;
    }
    return {QuicFailure::Kind::Other, 0, "reset by the peer"};
}

std::string close_cause_text(const CloseCause& cause) { return quic_failure_text(quic_failure_of(cause)); }

}  // namespace corvane::link
