/*
 * Runs a service's main function on a thread of its own while the calling thread waits for stop
 * signals. The environment decides which status handle reaches the manager, and Registrar wraps it
 * to remember the last report and to hold the service's control handler. SIGTERM or SIGINT adds to
 * one eventfd; the dispatching loop wakes, takes the count and calls the control handler with a
 * stop. When the service's main function returns, a second eventfd ends the loop, the thread is
 * joined and the last report is the result.
 */
#include "corvane/platform/service_dispatcher.hpp"

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <mutex>
#include <optional>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "corvane/base/thread_name.hpp"
#include "corvane/platform/environment.hpp"
#include "corvane/platform/system_error.hpp"
#include "linux/owned_descriptor.hpp"
#include "linux/simulated_services.hpp"

namespace corvane::platform {

namespace {

// Where the stop signal's handler leaves its word for the dispatching thread.
std::atomic<int> stop_descriptor{-1};

// Keeps to what a signal handler may do: an atomic load and a write. errno is put back because the
// interrupted code may be about to read it.
void on_stop_signal(int) {
    const int saved = errno;
    const int descriptor = stop_descriptor.load();
    const std::uint64_t one = 1;
    if (descriptor != -1) (void)!::write(descriptor, &one, sizeof one);
    errno = saved;
}

// systemd's readiness protocol: one datagram of NAME=value lines to the socket it names.
class NotifyStatus final : public ServiceStatusHandle {
public:
    // The name must not be empty, since send looks at its first character; manager_connection
    // turns an empty one away.
    explicit NotifyStatus(std::string socket_name) : socket_name_(std::move(socket_name)) {}

    Status report(const ServiceStatusReport& report) override {
        switch (report.state) {
            case ServiceState::Running: return send("READY=1\nSTATUS=running\n");
            case ServiceState::StopPending: return send("STOPPING=1\nSTATUS=stopping\n");
            // Starting is what systemd assumes until READY=1; stopped is the process's end.
            case ServiceState::StartPending:
            case ServiceState::Stopped: return {};
        }
        return {};
    }

private:
    Status send(std::string_view message) const {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // Leaves room for at least one zero byte after the name, which the zeroed address
        // supplies.
        if (socket_name_.size() >= sizeof address.sun_path) return fail(system_error(std::make_error_code(std::errc::filename_too_long)));
        socket_name_.copy(address.sun_path, socket_name_.size());
        // "@" names a socket in the abstract namespace.
        if (socket_name_.front() == '@') address.sun_path[0] = '\0';
        // Counts the name's bytes without a closing zero, because in the abstract namespace every
        // byte within the length is part of the name. "/run/systemd/notify" has 19 bytes and gives
        // 2 + 19 = 21.
        const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket_name_.size());
        OwnedDescriptor socket(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        if (!socket.valid()) return fail(last_system_error());
        if (::sendto(socket.get(), message.data(), message.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address),
                     length) < 0) {
            return fail(last_system_error());
        }
        return {};
    }

    const std::string socket_name_;
};

class SimulatedStatus final : public ServiceStatusHandle {
public:
    explicit SimulatedStatus(std::string name) : name_(std::move(name)) {}
    Status report(const ServiceStatusReport& report) override { return report_simulated_status(name_, report); }

private:
    const std::string name_;
};

// Hands itself to the service as the status handle, so that reports pass through it. The mutex
// guards handler_ and last_, which the service's thread and the dispatching thread share.
class Registrar final : public ServiceRegistrar, public ServiceStatusHandle {
public:
    explicit Registrar(std::unique_ptr<ServiceStatusHandle> manager) : manager_(std::move(manager)) {}

    Result<ServiceStatusHandle*> register_control_handler(ServiceControlHandler handler) override {
        const std::lock_guard lock(mutex_);
        handler_ = std::move(handler);
        return static_cast<ServiceStatusHandle*>(this);
    }

    Status report(const ServiceStatusReport& report) override {
        {
            const std::lock_guard lock(mutex_);
            // Stored before the manager is told, so last() returns this report even when passing
            // it on fails.
            last_ = report;
        }
        return manager_->report(report);
    }

    void deliver(std::uint32_t control) {
        ServiceControlHandler handler;
        {
            const std::lock_guard lock(mutex_);
            // Copied so that the handler runs without the lock: it may call report, which takes
            // the same mutex and would deadlock.
            handler = handler_;
        }
        if (handler) (void)handler(control);
    }

    ServiceStatusReport last() {
        const std::lock_guard lock(mutex_);
        return last_;
    }

private:
    const std::unique_ptr<ServiceStatusHandle> manager_;
    std::mutex mutex_;
    ServiceControlHandler handler_;
    ServiceStatusReport last_{};
};

// The manager's side of this process, when a manager started it as the service.
std::unique_ptr<ServiceStatusHandle> manager_connection(std::string_view name) {
    if (simulated_services_chosen()) {
        if (environment_text(kSimulatedServiceVariable) != name) return nullptr;
        ::unsetenv(std::string(kSimulatedServiceVariable).c_str());
        return std::make_unique<SimulatedStatus>(std::string(name));
    }
    const auto socket = environment_text("NOTIFY_SOCKET");
    if (!socket || socket->empty()) return nullptr;
    // The programs the service starts are not the service.
    ::unsetenv("NOTIFY_SOCKET");
    return std::make_unique<NotifyStatus>(*socket);
}

class StopSignals {
public:
    explicit StopSignals(int descriptor) {
        // Set before the handlers are installed; a signal arriving between the two steps would
        // otherwise find -1 and be lost.
        stop_descriptor.store(descriptor);
        struct sigaction action {};
        action.sa_handler = on_stop_signal;
        ::sigemptyset(&action.sa_mask);
        // Lets interruptible calls elsewhere in the process resume after the signal. poll is not
        // restarted by this flag, so the dispatching loop accepts EINTR itself.
        action.sa_flags = SA_RESTART;
        ::sigaction(SIGTERM, &action, &previous_term_);
        ::sigaction(SIGINT, &action, &previous_int_);
    }
    ~StopSignals() {
        ::sigaction(SIGTERM, &previous_term_, nullptr);
        ::sigaction(SIGINT, &previous_int_, nullptr);
        stop_descriptor.store(-1);
    }
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

private:
    struct sigaction previous_term_ {};
    struct sigaction previous_int_ {};
};

// Reading an eventfd returns its whole count and sets it to zero, so two stop signals before one
// read lead to a single delivery. At zero the non-blocking read fails, and the answer is false.
bool take_count(int descriptor) {
    std::uint64_t count = 0;
    return ::read(descriptor, &count, sizeof count) == sizeof count;
}

}  // namespace

Result<ServiceStatusReport> run_service_dispatcher(std::string_view name,
                                                   const std::function<void(ServiceRegistrar&)>& service_main) {
    // Done before the service's thread starts, because it may change the environment, which other
    // threads must not read meanwhile.
    auto manager = manager_connection(name);
    if (!manager) return fail("no service manager started this process as the service {}", name);
    OwnedDescriptor stops(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    OwnedDescriptor ended(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!stops.valid() || !ended.valid()) return fail(last_system_error());
    Registrar registrar(std::move(manager));
    // Declared after the eventfds, so it is destroyed first: the old signal handlers are back
    // before the descriptor they wrote to is closed.
    const StopSignals signals(stops.get());

    std::thread service;
    try {
        service = start_thread("corvane-service", [&] {
            service_main(registrar);
            const std::uint64_t one = 1;
            (void)!::write(ended.get(), &one, sizeof one);
        });
    } catch (const std::system_error& error) {
        return fail("could not start the service's thread: {}", error.what());
    }
    while (true) {
        std::array<pollfd, 2> waits{{{stops.get(), POLLIN, 0}, {ended.get(), POLLIN, 0}}};
        if (::poll(waits.data(), waits.size(), -1) < 0 && errno != EINTR) break;
        // Both counts are tried after each wake-up, EINTR included, without looking at revents; an
        // idle one just gives false.
        if (take_count(stops.get())) registrar.deliver(service_controls::kStop);
        if (take_count(ended.get())) break;
    }
    // The thread uses registrar, ended and service_main by reference, so it must finish before
    // they go. After the join no later report from it can change last().
    service.join();
    return registrar.last();
}

}  // namespace corvane::platform
