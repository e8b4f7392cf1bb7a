/*
 * Builds the two joined namespaces by running the ip program one step after another, and stops at
 * the first step that fails, keeping its message as the problem. The destructor deletes the
 * namespaces by the same names. Work inside a namespace runs on a short-lived thread, so the
 * caller's own thread never changes its network.
 */
#include "support/veth_pair.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "support/child_process.hpp"

namespace corvane::test {

namespace {

std::string find_ip() {
    for (const char* path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
        if (std::filesystem::exists(path)) return path;
    }
    return {};
}

}  // namespace

VethPair::VethPair() {
    // At most five digits, because Linux allows 15 characters in an interface name: process
    // 1234567 gives 34567 and the interface cvh34567.
    const std::string id = std::to_string(::getpid() % 100000);
    host_ns_ = "corvane-h" + id;
    client_ns_ = "corvane-c" + id;
    host_if_ = "cvh" + id;
    client_if_ = "cvc" + id;
    ip_ = find_ip();
    if (ip_.empty()) {
        problem_ = "no ip program";
        return;
    }
    // The order matters: a link loses its addresses and goes down when it moves to another
    // namespace, so addresses come after the move, and a default route needs its link up and its
    // gateway in reach.
    const std::vector<std::vector<std::string>> steps = {
        {"netns", "add", host_ns_},
        {"netns", "add", client_ns_},
        {"link", "add", host_if_, "type", "veth", "peer", "name", client_if_},
        {"link", "set", host_if_, "netns", host_ns_},
        {"link", "set", client_if_, "netns", client_ns_},
        {"-n", host_ns_, "addr", "add", "10.213.7.1/24", "dev", host_if_},
        {"-n", client_ns_, "addr", "add", "10.213.7.2/24", "dev", client_if_},
        {"-n", host_ns_, "link", "set", host_if_, "up"},
        {"-n", client_ns_, "link", "set", client_if_, "up"},
        {"-n", host_ns_, "link", "set", "lo", "up"},
        {"-n", client_ns_, "link", "set", "lo", "up"},
        {"-n", host_ns_, "route", "add", "default", "via", "10.213.7.2"},
        {"-n", client_ns_, "route", "add", "default", "via", "10.213.7.1"},
    };
    for (const auto& step : steps) {
        problem_ = ip(step);
        if (!problem_.empty()) return;
    }
}

VethPair::~VethPair() {
    if (ip_.empty()) return;
    // Runs after a half-finished set-up too, so a failed delete is ignored. A namespace takes the
    // veth end inside it along.
    for (const auto& ns : {host_ns_, client_ns_}) run_child(ip_, {"netns", "del", ns}, {});
}

std::string VethPair::ip(const std::vector<std::string>& words) const {
    const auto result = run_child(ip_, words, {});
    if (result.exit_code == 0) return {};
    return fmt::format("ip {} failed: {}", fmt::join(words, " "), result.err);
}

bool VethPair::inside(const std::string& ns, const std::function<void()>& work) {
    bool entered = false;
    // setns with CLONE_NEWNET moves just the calling thread. `work` must not throw, since an
    // exception leaving a thread ends the program.
    std::thread thread([&] {
        const int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return;
        entered = ::setns(fd, CLONE_NEWNET) == 0;
        ::close(fd);
        if (entered) work();
    });
    thread.join();
    return entered;
}

}  // namespace corvane::test
