#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>

#include "corvane/base/error.hpp"
#include "corvane/link/hex.hpp"
#include "join_rate.hpp"
#include "member.hpp"

// The rooms of the signalling service: one host and its joiners per room, the frames between
// them and the relay of their datagrams. No I/O: sockets appear as `Member`s.
namespace corvane::signal {

using link::PeerId;

// Close codes the devices act on.
inline constexpr std::uint16_t kCloseHostOffline = 4000;
inline constexpr std::uint16_t kCloseReplaced = 4001;
inline constexpr std::uint16_t kCloseEvicted = 4002;
inline constexpr std::uint16_t kCloseKicked = 4003;

enum class Role { Host, Joiner };

// A place in a room, held from the moment the upgrade request is accepted until the socket
// ends. The peer id names it within its room.
struct Seat {
    std::string room;
    PeerId peer{};
    Role role = Role::Joiner;
};

// An HTTP answer other than the switch of protocols, with the word put in its JSON body.
struct Refusal {
    unsigned status = 0;
    std::string code;
};

struct RoomLimits {
    std::size_t max_rooms = 10000;
    std::size_t max_joiners = 16;
    // Seats of one room that one client address may hold before the host admits them. A host's
    // id is public (every paired device has it) and joining takes no key, so without this one
    // address could keep every place of a room taken with joiners the host has yet to kick.
    // Admitted joiners are devices the host took: they do not count.
    std::size_t max_waiting_per_address = 2;
    JoinRateLimits join_rate{};
};

class Rooms {
public:
    explicit Rooms(RoomLimits limits);

    // Decisions on an upgrade request, made before the socket is accepted. A host may always
    // claim its room (a second host of the same identity takes it over once seated); a new room
    // counts against the room limit. A joiner needs a seated host and a free place.
    // A joiner from a client address (client_address) also needs that address to hold fewer
    // waiting seats in the room than its limit, and an allowance of the join rate at `now`.
    std::expected<Seat, Refusal> reserve_host(const std::string& room);
    std::expected<Seat, Refusal> reserve_joiner(const std::string& room, const boost::asio::ip::address& address,
                                                std::chrono::steady_clock::time_point now);

    // The socket of a reserved seat is open. False when the seat lapsed meanwhile (its host
    // left or was replaced): the caller closes the socket with 4000.
    bool take_seat(const Seat& seat, std::shared_ptr<Member> member);

    // A reserved seat whose upgrade failed.
    void give_up(const Seat& seat);
    // The socket of a taken seat ended. Safe to call for a seat already removed (kicked,
    // evicted, or its host left).
    void leave(const Seat& seat);

    // One text message other than "ping". An error means the member broke the protocol; the
    // caller closes its socket with the error's text.
    Status on_text(const Seat& seat, std::string_view text);
    // One binary message: relayed only between a host and its admitted joiners.
    void on_binary(const Seat& seat, std::string_view bytes);

    std::size_t room_count() const { return rooms_.size(); }

private:
    struct Joiner {
        std::shared_ptr<Member> member;  // none while the upgrade is under way
        boost::asio::ip::address address;
        bool admitted = false;
    };
    struct Room {
        std::optional<PeerId> host_peer;
        std::shared_ptr<Member> host;
        std::size_t pending_hosts = 0;
        std::map<PeerId, Joiner> joiners;
    };

    Room* find(const std::string& room);
    PeerId new_peer_id(const Room& room);
    void forget_if_empty(const std::string& room);
    void drop_joiners(Room& room, std::uint16_t code, std::string_view reason, bool seated_only);
    Status on_host_text(Room& room, const Seat& seat, std::string_view text);
    Status on_joiner_text(Room& room, const Seat& seat, std::string_view text);

    static std::size_t waiting_from(const Room& room, const boost::asio::ip::address& address);

    RoomLimits limits_;
    std::map<std::string, Room, std::less<>> rooms_;
    JoinRate join_rate_;
    std::mt19937 random_;
};

}  // namespace corvane::signal
