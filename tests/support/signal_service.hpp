#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace corvane::test {

// A real corvane-signal process listening on a free port of 127.0.0.1, stopped with SIGTERM when
// this object goes. The test program must depend on the corvane-signal target.
class SignalService {
public:
    // Extra command-line options after "--listen 127.0.0.1:0".
    explicit SignalService(std::vector<std::string> options = {});
    ~SignalService();
    SignalService(const SignalService&) = delete;
    SignalService& operator=(const SignalService&) = delete;

    std::uint16_t port() const { return port_; }
    // "http://127.0.0.1:{port}", or https with a certificate.
    std::string url() const;

    // Freezes the process (SIGSTOP): its sockets stay open and nothing on them is answered, as
    // with a service that hangs. resume() lets it go on.
    void pause();
    void resume();

private:
    pid_t pid_ = -1;
    bool paused_ = false;
    std::uint16_t port_ = 0;
    bool secure_ = false;
};

}  // namespace corvane::test
