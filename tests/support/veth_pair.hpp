#pragma once

#include <functional>
#include <string>
#include <vector>

namespace corvane::test {

// Two network namespaces of the test joined by a veth pair: the host end 10.213.7.1/24 and the
// client end 10.213.7.2/24, both up with their loopback, each the other's default route (so
// that the route to the internet leaves through the veth). Needs the ip program and the right to
// make namespaces; problem() says why they could not be made, and a test then skips. The
// namespaces go with the object.
class VethPair {
public:
    VethPair();
    ~VethPair();
    VethPair(const VethPair&) = delete;
    VethPair& operator=(const VethPair&) = delete;

    // Why the namespaces could not be made; empty when they were.
    const std::string& problem() const { return problem_; }
    const std::string& host_ns() const { return host_ns_; }
    const std::string& client_ns() const { return client_ns_; }
    // The veth's interface names inside each namespace.
    const std::string& host_if() const { return host_if_; }
    const std::string& client_if() const { return client_if_; }

    // Runs `ip` with the words (e.g. {"-n", ns, "addr", "add", ...}); on failure gives the
    // reason, else an empty text.
    std::string ip(const std::vector<std::string>& words) const;

    // Runs `work` on a thread of its own inside the namespace; false when it could not enter it.
    static bool inside(const std::string& ns, const std::function<void()>& work);

private:
    std::string ip_;
    std::string host_ns_;
    std::string client_ns_;
    std::string host_if_;
    std::string client_if_;
    std::string problem_;
};

}  // namespace corvane::test
