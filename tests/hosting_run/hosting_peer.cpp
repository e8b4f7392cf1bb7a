// The window's side of the host on this PC, as its own process: the program's real hosting
// controller, steered by lines on standard input.
//
//   hosting_peer
//       starts the controller with the program's own services and reads one word a line:
//       "watch", "unwatch", "state", "disconnect", "pairing", "forget ID", "cover on|off",
//       "lock on|off", "idle N", "setup", "open-installed"; prints "state <JSON>" for "state"
//       and each time the controller wakes it ("woken <JSON>").
//   hosting_peer tray --pairing --from window --pipe NAME
//       stands in for the tray's pairing window, which the controller starts as this user:
//       asks the host over NAME to open pairing for the window and prints the outcome to the file
//       named by HOSTING_PEER_RECORD.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "control/control_client.hpp"
#include "corvane/host/hosting_link.hpp"
#include "corvane/hosting/hosting_controller.hpp"

namespace {

using namespace corvane::hosting;
using nlohmann::json;

// A running host becomes an object and the other states a bare string, so a reader has to check
// for an object before it asks for devices or settings. Optional values that are absent are
// written as empty strings, which keeps every key present.
json status_json(const HostStatus& status) {
    return std::visit(
        [](const auto& variant) -> json {
            using T = std::decay_t<decltype(variant)>;
            // The type is tested at compile time, so variant.summary is compiled only for Running,
            // the one branch that uses it. A new alternative of HostStatus needs a branch of its
            // own, or the lambda would reach its end without a value.
            if constexpr (std::is_same_v<T, host_status::Unknown>) return "Unknown";
            if constexpr (std::is_same_v<T, host_status::NotRunning>) return "NotRunning";
            if constexpr (std::is_same_v<T, host_status::ServiceUnreachable>) return "ServiceUnreachable";
            if constexpr (std::is_same_v<T, host_status::NotAnswering>) return "NotAnswering";
            if constexpr (std::is_same_v<T, host_status::Running>) {
                const auto& s = variant.summary;
                // Made an array from the start, so that a host without devices gives [] and not
                // null.
                json devices = json::array();
                for (const auto& device : s.devices) {
                    devices.push_back({{"id", device.device_id},
                                       {"name", device.name},
                                       {"paired", device.paired.value_or("")},
                                       {"not_saved", device.not_saved.value_or("")}});
                }
                return {{"host_name", s.host_name},       {"devices", devices},
                        {"client", s.connected_client.value_or("")},
                        {"cover_screens", s.cover_screens}, {"lock_when_ended", s.lock_when_ended},
                        {"idle_minutes", s.idle_minutes}, {"as_service", s.as_service},
                        {"service_connected", s.service_connected}, {"may_manage", s.may_manage},
                        {"paired_problem", s.paired_problem.value_or("")}};
            }
        },
        status);
}

// Only a failure carries text, put after "Failed: "; the other states are their bare names.
std::string setup_text(const SetupStatus& setup) {
    return std::visit(
        [](const auto& variant) -> std::string {
            using T = std::decay_t<decltype(variant)>;
            if constexpr (std::is_same_v<T, setup_status::Idle>) return "Idle";
            if constexpr (std::is_same_v<T, setup_status::Installing>) return "Installing";
            if constexpr (std::is_same_v<T, setup_status::Cancelled>) return "Cancelled";
            if constexpr (std::is_same_v<T, setup_status::Opening>) return "Opening";
            if constexpr (std::is_same_v<T, setup_status::Installed>) return "Installed";
            if constexpr (std::is_same_v<T, setup_status::Failed>) return "Failed: " + variant.text;
        },
        setup);
}

// Since status_json gives an unreachable or silent host as a bare word, the details of those two
// states travel in keys beside it: the reason, the time the silence began and whether it is the
// service that is silent.
std::string state_line(std::string_view word, const HostingState& state) {
    // std::get_if gives null for any other alternative, so both pointers are tested before each
    // use below.
    const auto* unreachable = std::get_if<host_status::ServiceUnreachable>(&state.status);
    const auto* silent = std::get_if<host_status::NotAnswering>(&state.status);
    // Whole seconds since the clock's epoch, or 0 when the host isn't silent.
    const auto since = silent ? std::chrono::duration_cast<std::chrono::seconds>(silent->since.time_since_epoch()).count() : 0;
    const json line{{"status", status_json(state.status)},
                    {"why", unreachable ? unreachable->why.value_or("") : ""},
                    {"silent_since", since},
                    {"silent_service", silent != nullptr && silent->service},
                    {"error", state.last_error.value_or("")},
                    {"setup", setup_text(state.setup)},
                    {"other_copy", state.other_copy}};
    // dump() without an indent stays on one line and escapes line breaks inside strings, so one
    // message is exactly one line for the reader.
    return std::string(word) + " " + line.dump() + "\n";
}

// The waker and the command loop both print; holding this over the write and the flush keeps their
// lines whole when they run on different threads.
std::mutex output_lock;

void print(const std::string& line) {
    const std::lock_guard lock(output_lock);
    std::fputs(line.c_str(), stdout);
    // Standard output is usually fully buffered when it is a pipe, and the reader at the other end
    // would wait for a line that is still held here.
    std::fflush(stdout);
}

// Any reply from the host counts as success for the exit code, even one that carries an error;
// only a command that got no reply returns 1. The record tells the three outcomes apart: "opened",
// the host's error, or the chain of causes.
int pairing_window(const std::string& pipe) {
    const auto reply = corvane::host::send_control_command(
        pipe, corvane::host::command::BeginPairing{.by = corvane::host::Asker::Window});
    // The command has been sent by now, so a missing variable only leaves the outcome unrecorded.
    // Appending keeps the lines of earlier runs.
    if (const char* record = std::getenv("HOSTING_PEER_RECORD")) {
        std::ofstream(record, std::ios::app) << "pairing window on " << pipe << ": "
                                             << (reply ? reply->error.value_or("opened") : reply.error().chain_text())
                                             << "\n";
    }
    return reply ? 0 : 1;
}

// Words are matched exactly, and one that isn't listed ends as OpenInstalled. For "cover" and
// "lock" only "on" switches on; any other rest, an empty one included, means off.
HostingRequest request_of(const std::string& word, const std::string& rest) {
    using namespace hosting_request;
    if (word == "disconnect") return Disconnect{};
    if (word == "pairing") return OpenPairing{};
    if (word == "forget") return ForgetDevice{rest};
    if (word == "cover") return CoverScreens{rest == "on"};
    if (word == "lock") return LockWhenEnded{rest == "on"};
    // The rest has to begin with a number, as std::stoul throws otherwise.
    if (word == "idle") return IdleMinutes{static_cast<std::uint32_t>(std::stoul(rest))};
    if (word == "setup") return SetUp{};
    return OpenInstalled{};
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> words(argv + 1, argv + argc);
    const std::vector<std::string> pairing{"tray", "--pairing", "--from", "window", "--pipe"};
    // The size is checked first, so std::equal can't read past the end of words, and exactly one
    // word is left over for the pipe's name.
    if (words.size() == pairing.size() + 1 && std::equal(pairing.begin(), pairing.end(), words.begin())) {
        return pairing_window(words.back());
    }
    auto controller = start_hosting(corvane::host::hosting_services());
    // The lambda refers to the local controller, which lives until main returns. The state is
    // fetched before print takes its lock, so the lock is never held during a call into the
    // controller.
    controller->set_waker([&controller] { print(state_line("woken", controller->hosting_state())); });
    // Printed once the waker is set: a caller that waits for this line before it sends "watch"
    // can't miss the first wake-up.
    print("ready\n");
    // The end of standard input ends the loop and the process, with exit code 0.
    for (std::string line; std::getline(std::cin, line);) {
        // Only the first blank splits the line: "idle 30" has it at 4 and gives "idle" and "30".
        // Without one, find returns npos, substr takes the whole line as the word, and the rest is
        // empty.
        const auto blank = line.find(' ');
        const auto word = line.substr(0, blank);
        const auto rest = blank == std::string::npos ? std::string() : line.substr(blank + 1);
        if (word == "watch") {
            controller->set_watching(true);
        } else if (word == "unwatch") {
            controller->set_watching(false);
        } else if (word == "state") {
            print(state_line("state", controller->hosting_state()));
        } else {
            // Nothing is printed for a request itself; its effect shows in a later "state" or
            // "woken" line, for instance under "error" or "setup".
            controller->submit_hosting_request(request_of(word, rest));
        }
    }
    return 0;
}
