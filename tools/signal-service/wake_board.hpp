#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "member.hpp"

// The wake endpoint: wake keys listen on a wake id; a request for that id tells every one of
// them to wake its host. Listening takes no key (a wake key holds only the id), so what one
// client address may hold is bounded, and so is the whole board, which never takes more than its
// share of the service's connections from the rooms.
namespace corvane::signal {

// What a listening wake key receives when its host is asked to wake.
inline constexpr std::string_view kWakeText = "{\"t\":\"wake\"}";

struct WakeLimits {
    std::size_t max_ids = 10000;
    std::size_t max_per_id = 8;
    // A household or an office has a few wake keys; more from one address is someone holding
    // the service's connections.
    std::size_t max_per_address = 16;
    // A quarter of the service's default 4096 connections.
    std::size_t max_listeners = 1024;
    // A listener that no wake reached for this long is closed (with 1000): a wake key listens
    // again at once, while a connection held only to take a place gives it back.
    std::chrono::steady_clock::duration listen_time = std::chrono::hours(1);
};

class WakeBoard {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    explicit WakeBoard(WakeLimits limits) : limits_(limits) {}

    enum class Refusal { None, Full, IdFull, AddressFull };
    // Whether a listener from the client address (client_address) may listen on the id.
    Refusal can_listen(const std::string& wake_id, const boost::asio::ip::address& address) const;
    void listen(const std::string& wake_id, const boost::asio::ip::address& address, std::shared_ptr<Member> listener,
                TimePoint now);
    void stop_listening(const std::string& wake_id, const Member* listener);

    // Tells the listeners of the id to wake their host; false when none listens.
    bool wake(const std::string& wake_id, TimePoint now);

    // When the listener last began to listen or was told to wake; none once it has stopped.
    std::optional<TimePoint> last_heard(const std::string& wake_id, const Member* listener) const;

    const WakeLimits& limits() const { return limits_; }

private:
    struct Listener {
        std::shared_ptr<Member> member;
        boost::asio::ip::address address;
        TimePoint last_heard{};
    };

    WakeLimits limits_;
    std::map<std::string, std::vector<Listener>> listeners_;
    std::map<boost::asio::ip::address, std::size_t> per_address_;
    std::size_t count_ = 0;
};

}  // namespace corvane::signal
