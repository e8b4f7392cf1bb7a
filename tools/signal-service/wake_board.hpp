#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "member.hpp"

// The wake endpoint: wake keys listen on a wake id; a request for that id tells every one of
// them to wake its host.
namespace corvane::signal {

// What a listening wake key receives when its host is asked to wake.
inline constexpr std::string_view kWakeText = "{\"t\":\"wake\"}";

class WakeBoard {
public:
    WakeBoard(std::size_t max_ids, std::size_t max_listeners_per_id)
        : max_ids_(max_ids), max_per_id_(max_listeners_per_id) {}

    // False when the board or that id is full.
    bool can_listen(const std::string& wake_id) const;
    void listen(const std::string& wake_id, std::shared_ptr<Member> listener);
    void stop_listening(const std::string& wake_id, const Member* listener);

    // Tells the listeners of the id to wake their host; false when none listens.
    bool wake(const std::string& wake_id);

private:
    std::size_t max_ids_;
    std::size_t max_per_id_;
    std::map<std::string, std::vector<std::shared_ptr<Member>>> listeners_;
};

}  // namespace corvane::signal
