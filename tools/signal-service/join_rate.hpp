#pragma once

#include <chrono>
#include <cstddef>
#include <map>

#include <boost/asio/ip/address.hpp>

// How fast one client address may take seats in rooms: a burst, then a steady rate. A joiner that
// a host kicks (it sent no hello the host accepted) could otherwise take its seat again at once,
// over and over, and keep the room's places from the host's real devices. No I/O: the time comes in.
namespace corvane::signal {

struct JoinRateLimits {
    // Seats taken at once by an address that has taken none for a while.
    std::size_t burst = 20;
    // Seats a minute after the burst.
    std::size_t per_minute = 12;
};

class JoinRate {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    explicit JoinRate(JoinRateLimits limits) : limits_(limits) {}

    // Takes one seat's allowance of the address at `now`; false, taking nothing, when it has none.
    bool try_take(const boost::asio::ip::address& address, TimePoint now);

private:
    using Duration = std::chrono::steady_clock::duration;

    // The time between two seats at the steady rate; a day when there is none (0 a minute).
    Duration interval() const;

    // Addresses kept at most; beyond it the ones whose allowance is whole again are forgotten
    // (they lose nothing by it), and when none is, the lowest address (whose allowance starts
    // again whole: a flood from this many addresses within a few minutes gets little from that).
    static constexpr std::size_t kMaxTracked = 16384;

    JoinRateLimits limits_;
    // Per address, the moment its allowance is whole again: a seat moves it one interval on,
    // and a seat is allowed while it lies less than the burst's intervals ahead. Whole
    // durations, so the sums are exact.
    std::map<boost::asio::ip::address, TimePoint> whole_at_;
};

}  // namespace corvane::signal
