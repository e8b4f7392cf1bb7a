#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "corvane/link/device_id.hpp"
#include "corvane/link/hex.hpp"

namespace corvane::link {

// One device that the host welcomed: it may now open its QUIC connection through the relay,
// under its placeholder address. The host core's record; the host link keeps what carries it out
// (the device's Mux entry, its path inbox and its QUIC connection) under the same placeholder.
struct AdmissionEntry {
    // N of the device's QUIC-facing placeholder address [100::N]:1: the entry's id, never reused.
    std::uint64_t placeholder = 0;
    // The device's cleaned name.
    std::string name;
    DeviceId key;
    // Admitted through the pairing window rather than as a paired device.
    bool pairing = false;
    // The service peer through which the device is reached now; none once it left the room.
    std::optional<PeerId> relay_peer;
    // Set when the accept path takes a QUIC connection for the entry; cleared again when that
    // attempt fails while the device is still reachable. Entries without it are dropped when their
    // time runs out or their peer leaves.
    bool established = false;
    // Its session started: the host link holds the device's connection.
    bool session = false;
    // That connection was closed, by the host or otherwise; the session no longer takes a resume.
    bool closed = false;

    bool live() const { return session && !closed; }
};

// How many path messages wait for a device's path task before more are dropped.
inline constexpr std::size_t kPathInboxCapacity = 32;

}  // namespace corvane::link
