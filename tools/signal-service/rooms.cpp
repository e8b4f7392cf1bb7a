/*
 * Keeps the rooms and relays text and datagrams between a room's host and its joiners. A seat is
 * first reserved, then either taken with an open socket or given up, and a taken seat ends with
 * leave(). Between these calls the room can change under a seat, so each method looks up the room
 * anew and checks that the seat still counts. Text is relayed for any seated joiner, datagrams
 * only once the host has admitted it. A room is erased when it has no host, no pending host and no
 * joiner.
 */
#include "rooms.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "corvane/base/big_endian.hpp"
#include "corvane/base/log.hpp"
#include "corvane/link/service_frame.hpp"

namespace corvane::signal {
namespace {

using nlohmann::json;
constexpr std::string_view kRoomsLog = "corvane_signal::rooms";

std::string peer_text(const PeerId& peer) { return link::hex_encode(peer); }

// Gives nothing both for a value that is no string and for a string that is no peer id. The type
// test comes first because get_ref() throws on another type.
std::optional<PeerId> read_peer(const json& value) {
    if (!value.is_string()) return std::nullopt;
    return link::parse_peer_id(value.get_ref<const std::string&>());
}

std::string peer_frame(std::string_view tag, const PeerId& peer) {
    return link::compact_json(json{{"peer", peer_text(peer)}, {"t", tag}});
}

// `from` comes from the sender's seat, not from its frame, so the receiver learns who really sent
// it. `data` is passed on without a look inside.
std::string msg_frame(const PeerId& from, const json& data) {
    return link::compact_json(json{{"data", data}, {"peer", peer_text(from)}, {"t", "msg"}});
}

// A device frame: its tag and the object it came in.
struct DeviceFrame {
    std::string tag;
    json object;
};

Result<DeviceFrame> read_device_frame(std::string_view text) {
    auto value = link::read_frame_json(text);
    if (!value) return fail("unreadable frame");
    if (!value->is_object()) return fail("a frame is a JSON object");
    auto tag = value->find("t");
    if (tag == value->end() || !tag->is_string()) return fail("a frame needs \"t\"");
    // Braces evaluate from left to right, so the tag is copied out before the object that `tag`
    // points into is moved.
    return DeviceFrame{tag->get<std::string>(), std::move(*value)};
}

}  // namespace

Rooms::Rooms(RoomLimits limits) : limits_(limits), join_rate_(limits.join_rate), random_(std::random_device{}()) {}

// Never creates a room. The pointer must not be used after forget_if_empty(), which may erase the
// room it points to.
Rooms::Room* Rooms::find(const std::string& room) {
    auto it = rooms_.find(room);
    return it == rooms_.end() ? nullptr : &it->second;
}

// Draws random ids until one differs from those of the room's host and joiners. Ids are unique
// within a room only. An empty host_peer equals no id.
PeerId Rooms::new_peer_id(const Room& room) {
    for (;;) {
        PeerId peer;
        big_endian::store(peer.data(), static_cast<std::uint32_t>(random_()));
        if (room.host_peer == peer || room.joiners.contains(peer)) continue;
        return peer;
    }
}

void Rooms::forget_if_empty(const std::string& room) {
    auto it = rooms_.find(room);
    if (it == rooms_.end()) return;
    const Room& r = it->second;
    // A pending host keeps the room alive: its count would be lost with the room, and take_seat()
    // would not find it.
    if (!r.host && r.pending_hosts == 0 && r.joiners.empty()) rooms_.erase(it);
}

std::expected<Seat, Refusal> Rooms::reserve_host(const std::string& room) {
    Room* r = find(room);
    if (!r) {
        // The limit counts new rooms only; a host for a room that exists gets in even when the
        // service is full.
        if (rooms_.size() >= limits_.max_rooms) return std::unexpected(Refusal{503, "too_many_rooms"});
        r = &rooms_[room];
    }
    // The current host, if any, keeps the room until this one takes its seat. Several hosts may be
    // pending at once, and the last to finish its upgrade ends up with the room.
    ++r->pending_hosts;
    return Seat{room, new_peer_id(*r), Role::Host};
}

// Counts reserved seats without a socket as well as seated joiners the host has not admitted yet.
std::size_t Rooms::waiting_from(const Room& room, const boost::asio::ip::address& address) {
    return static_cast<std::size_t>(std::ranges::count_if(room.joiners, [&](const auto& entry) {
        return !entry.second.admitted && entry.second.address == address;
    }));
}

std::expected<Seat, Refusal> Rooms::reserve_joiner(const std::string& room, const boost::asio::ip::address& address,
                                                   std::chrono::steady_clock::time_point now) {
    Room* r = find(room);
    // A pending host is not enough: joiners get in only while a host is seated.
    if (!r || !r->host) return std::unexpected(Refusal{404, "host_offline"});
    if (r->joiners.size() >= limits_.max_joiners) return std::unexpected(Refusal{429, "room_full"});
    if (waiting_from(*r, address) >= limits_.max_waiting_per_address) {
        log::debug(kRoomsLog, "room {}: refused a joiner from {}: {} of its joiners wait already", room,
                   address.to_string(), limits_.max_waiting_per_address);
        return std::unexpected(Refusal{429, "too_many_waiting"});
    }
    // Last, so that only a seat given costs an allowance.
    if (!join_rate_.try_take(address, now)) {
        log::debug(kRoomsLog, "room {}: refused a joiner from {}: it joins too often", room, address.to_string());
        return std::unexpected(Refusal{429, "too_many_joins"});
    }
    const PeerId peer = new_peer_id(*r);
    // An entry without a member is a reservation. It already counts for the room's size and the
    // address's waiting joiners, so parallel upgrades cannot exceed the limits.
    r->joiners.emplace(peer, Joiner{.member = nullptr, .address = address});
    return Seat{room, peer, Role::Joiner};
}

void Rooms::drop_joiners(Room& room, std::uint16_t code, std::string_view reason, bool seated_only) {
    for (auto it = room.joiners.begin(); it != room.joiners.end();) {
        // Reservations stay when only seated joiners go: the new host hears of them through
        // take_seat() once their upgrade is done.
        if (seated_only && !it->second.member) {
            ++it;
            continue;
        }
        if (it->second.member) it->second.member->close(code, reason);
        // erase() returns the next entry, which is why the loop header does not advance.
        it = room.joiners.erase(it);
    }
}

// Turns a reservation into a seat. It returns false when the reservation is gone, and the caller
// then has to close the socket itself.
bool Rooms::take_seat(const Seat& seat, std::shared_ptr<Member> member) {
    Room* r = find(seat.room);
    if (!r) return false;
    if (seat.role == Role::Host) {
        --r->pending_hosts;
        if (r->host) {
            log::info(kRoomsLog, "room {}: another host took the room", seat.room);
            // The old host's socket still calls leave() later, which finds another host_peer and
            // changes nothing.
            r->host->close(kCloseReplaced, "another host took the room");
            // The new host knows nothing of the old one's joiners.
            drop_joiners(*r, kCloseEvicted, "the room changed hosts", true);
        }
        r->host = std::move(member);
        r->host_peer = seat.peer;
        r->host->send_text(peer_frame("joined", seat.peer));
        log::debug(kRoomsLog, "room {}: host {} joined", seat.room, peer_text(seat.peer));
        return true;
    }
    auto joiner = r->joiners.find(seat.peer);
    if (joiner == r->joiners.end() || !r->host) return false;
    joiner->second.member = std::move(member);
    // The joiner gets its "joined" before the host hears of it, so no message from the host can be
    // queued ahead of it.
    joiner->second.member->send_text(peer_frame("joined", seat.peer));
    r->host->send_text(peer_frame("join", seat.peer));
    log::debug(kRoomsLog, "room {}: joiner {} joined", seat.room, peer_text(seat.peer));
    return true;
}

// The counterpart of take_seat() for an upgrade that failed. Calling both for one host seat would
// count pending_hosts down twice.
void Rooms::give_up(const Seat& seat) {
    Room* r = find(seat.room);
    if (!r) return;
    if (seat.role == Role::Host) {
        --r->pending_hosts;
    } else {
        auto joiner = r->joiners.find(seat.peer);
        if (joiner != r->joiners.end() && !joiner->second.member) r->joiners.erase(joiner);
    }
    forget_if_empty(seat.room);
}

void Rooms::leave(const Seat& seat) {
    Room* r = find(seat.room);
    if (!r) return;
    if (seat.role == Role::Host) {
        // A host that was replaced no longer owns the room: its leaving changes nothing.
        if (r->host && r->host_peer == seat.peer) {
            log::debug(kRoomsLog, "room {}: host left", seat.room);
            r->host.reset();
            r->host_peer.reset();
            // Reservations go too, as there is no host left to join; their take_seat() then
            // returns false.
            drop_joiners(*r, kCloseHostOffline, "the host is offline", false);
        }
        forget_if_empty(seat.room);
        return;
    }
    auto joiner = r->joiners.find(seat.peer);
    // A joiner that was kicked or dropped has no entry any more, so the host is not sent a second
    // "leave".
    if (joiner == r->joiners.end() || !joiner->second.member) return;
    r->joiners.erase(joiner);
    if (r->host) r->host->send_text(peer_frame("leave", seat.peer));
    forget_if_empty(seat.room);
}

Status Rooms::on_text(const Seat& seat, std::string_view text) {
    Room* r = find(seat.room);
    if (!r) return {};
    if (seat.role == Role::Host) {
        // A replaced host may still have frames on the way while its socket closes. They are
        // ignored without an error.
        if (r->host_peer != seat.peer) return {};
        return on_host_text(*r, seat, text);
    }
    if (!r->joiners.contains(seat.peer)) return {};
    return on_joiner_text(*r, seat, text);
}

Status Rooms::on_host_text(Room& room, const Seat& seat, std::string_view text) {
    auto frame = read_device_frame(text);
    if (!frame) return std::unexpected(frame.error());
    if (frame->tag != "msg" && frame->tag != "kick" && frame->tag != "admit")
        return fail("unknown frame \"{}\"", frame->tag);
    auto peer_member = frame->object.find("peer");
    if (peer_member == frame->object.end()) return fail("a {} frame needs \"peer\"", frame->tag);
    const auto peer = read_peer(*peer_member);
    if (!peer) return fail("\"peer\" is 8 hex digits");
    auto joiner = room.joiners.find(*peer);
    // The joiner may have left while the frame was on its way: nothing to do then.
    const bool seated = joiner != room.joiners.end() && joiner->second.member;
    if (frame->tag == "msg") {
        auto data = frame->object.find("data");
        if (data == frame->object.end()) return fail("a msg frame needs \"data\"");
        if (seated) joiner->second.member->send_text(msg_frame(seat.peer, *data));
        return {};
    }
    if (!seated) return {};
    if (frame->tag == "admit") {
        // Opens the datagram relay in both directions and frees one of the address's waiting
        // places.
        joiner->second.admitted = true;
        return {};
    }
    log::debug(kRoomsLog, "room {}: the host kicked {}", seat.room, peer_text(*peer));
    joiner->second.member->close(kCloseKicked, "kicked");
    room.joiners.erase(joiner);
    // Sent here because the kicked socket's own leave() will find no entry and stay silent.
    room.host->send_text(peer_frame("leave", *peer));
    return {};
}

// Admission is not tested, since a joiner has to reach the host by text before the host can decide
// to admit it.
Status Rooms::on_joiner_text(Room& room, const Seat& seat, std::string_view text) {
    auto frame = read_device_frame(text);
    if (!frame) return std::unexpected(frame.error());
    if (frame->tag != "msg") return fail("a joiner sends only msg frames");
    auto data = frame->object.find("data");
    if (data == frame->object.end()) return fail("a msg frame needs \"data\"");
    if (room.host) room.host->send_text(msg_frame(seat.peer, *data));
    return {};
}

void Rooms::on_binary(const Seat& seat, std::string_view bytes) {
    Room* r = find(seat.room);
    if (!r || !r->host) return;
    if (seat.role == Role::Host) {
        // A host's datagram starts with the 4 raw bytes of the joiner's id. A shorter one names
        // nobody and is dropped; exactly 4 bytes relay an empty message.
        if (r->host_peer != seat.peer || bytes.size() < 4) return;
        PeerId peer{};
        std::copy_n(bytes.begin(), 4, peer.begin());
        auto joiner = r->joiners.find(peer);
        // Only a seated joiner is ever admitted, so its member is not null past this test.
        if (joiner == r->joiners.end() || !joiner->second.admitted) return;
        joiner->second.member->send_binary(std::string(bytes.substr(4)));
        return;
    }
    auto joiner = r->joiners.find(seat.peer);
    if (joiner == r->joiners.end() || !joiner->second.admitted) return;
    std::string prefixed;
    prefixed.reserve(bytes.size() + 4);
    // Puts the sender's id in front, the same layout the host uses for sending: 1200 bytes from a
    // joiner reach the host as 1204.
    prefixed.append(reinterpret_cast<const char*>(seat.peer.data()), 4);
    prefixed.append(bytes);
    r->host->send_binary(std::move(prefixed));
}

}  // namespace corvane::signal
