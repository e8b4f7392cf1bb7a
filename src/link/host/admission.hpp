#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "corvane/base/channel.hpp"
#include "corvane/link/device_id.hpp"
#include "corvane/link/hex.hpp"
#include "corvane/link/signal.hpp"
#include "paths/mux.hpp"
#include "paths/path_message.hpp"

namespace corvane::link {

// The one thing the host's admission bookkeeping does to a device's QUIC connection: close it
// when the device is no longer paired or the host stops, and ask whether it is still open. The
// session accept path puts the real connection behind it.
class SessionConnection {
public:
    virtual ~SessionConnection() = default;
    // Closes with an application code (end_reason.hpp) and reason; closing a closed connection
    // changes nothing. Called with the host lock held: whatever the close sets off must reach the
    // host link later, from another task, never from inside this call.
    virtual void close(std::uint64_t code, std::string_view reason) = 0;
    virtual bool is_closed() const = 0;
};

// How many path messages wait for a device's path task before more are dropped.
inline constexpr std::size_t kPathInboxCapacity = 32;

// One device that the host welcomed: it may now open its QUIC connection through the relay,
// under its placeholder address. Shared by the admissions list, the accept path and the device's
// tasks. The host's lock is taken before an entry's own small locks, never after.
class AdmissionEntry {
public:
    AdmissionEntry(std::string name, std::shared_ptr<MuxConnection> mux_connection, const DeviceId& key,
                   bool pairing, const PeerId& relay_peer)
        : AdmissionEntry(std::move(name), std::move(mux_connection), key, pairing, relay_peer,
                         channel<PathMessage>(kPathInboxCapacity)) {}

    // The device's cleaned name.
    const std::string name;
    // The device's entry in the Mux, under its QUIC-facing placeholder address.
    const std::shared_ptr<MuxConnection> mux_connection;
    const DeviceId key;
    // Admitted through the pairing window rather than as a paired device.
    const bool pairing;
    // The inbox of the device's path task. Sends never wait: a full or closed inbox drops the
    // message.
    Sender<PathMessage> path_sender;

    // Set by the accept path when it takes a QUIC connection for the entry; cleared again when
    // that attempt fails while the device is still reachable. Entries without it are dropped
    // when their time runs out or their peer leaves.
    std::atomic<bool> established{false};

    // The service peer through which the device is reached now; none once it left the room.
    std::optional<PeerId> relay_peer() const {
        std::lock_guard lock(relay_mutex_);
        return relay_peer_;
    }
    void set_relay_peer(const std::optional<PeerId>& peer) {
        std::lock_guard lock(relay_mutex_);
        relay_peer_ = peer;
    }

    // The device's QUIC connection once its session is about to start.
    std::shared_ptr<SessionConnection> connection() const {
        std::lock_guard lock(connection_mutex_);
        return connection_;
    }
    void set_connection(std::shared_ptr<SessionConnection> connection) {
        std::lock_guard lock(connection_mutex_);
        connection_ = std::move(connection);
    }

    // The receiving end of the path inbox, for the path task of the device's session; none after
    // the first call.
    std::optional<Receiver<PathMessage>> take_path_receiver() {
        std::lock_guard lock(path_mutex_);
        return std::exchange(path_receiver_, std::nullopt);
    }

private:
    AdmissionEntry(std::string name, std::shared_ptr<MuxConnection> mux_connection, const DeviceId& key,
                   bool pairing, const PeerId& relay_peer,
                   std::pair<Sender<PathMessage>, Receiver<PathMessage>> path)
        : name(std::move(name)), mux_connection(std::move(mux_connection)), key(key), pairing(pairing),
          path_sender(std::move(path.first)), path_receiver_(std::move(path.second)), relay_peer_(relay_peer) {}

    std::mutex path_mutex_;
    std::optional<Receiver<PathMessage>> path_receiver_;
    mutable std::mutex relay_mutex_;
    std::optional<PeerId> relay_peer_;
    mutable std::mutex connection_mutex_;
    std::shared_ptr<SessionConnection> connection_;
};

}  // namespace corvane::link
