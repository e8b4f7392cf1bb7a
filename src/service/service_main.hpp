#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/platform/child_process.hpp"
#include "corvane/platform/service_dispatcher.hpp"
#include "corvane/platform/wake_event.hpp"
#include "host_output.hpp"
#include "service_parts.hpp"

// The host's service: it keeps exactly one host process in whatever session owns the PC's
// screen, starts the tray for whoever is signed in there, restarts a host that ends with a
// growing delay, moves the host when the screen changes sessions, and ends it when it stops.
namespace corvane::service {

inline constexpr std::string_view kServiceLog = "corvane::service";

// The service's own exit codes for a start that failed before its loop, so that the service
// manager counts the start as a failure (and restarts the service by its failure actions)
// rather than as a clean stop.
enum class StartFailure : std::uint32_t { NoWakeEvent = 1, NoProgramPath = 2, NoJob = 3 };

// The words of the host the service starts: "run", "--background", "--service-pid" and the
// service's process id, then the service's own arguments without any "--background".
std::vector<std::string> host_words(platform::ProcessId service, const std::vector<std::string>& args);

// The tray's words: "tray", "--pipe", "CorvaneHost".
std::vector<std::string> tray_words();

class ServiceMain {
public:
    explicit ServiceMain(ServiceParts parts) : parts_(std::move(parts)) {}
    ServiceMain(const ServiceMain&) = delete;
    ServiceMain& operator=(const ServiceMain&) = delete;

    // The service's entry: registers the control handler, starts, loops until a stop, and
    // returns after the stopped status has been reported.
    void run(platform::ServiceRegistrar& registrar);

    // The control handler: stop and shutdown end the loop (stop pending is reported), interrogate
    // and a session change only wake it, anything else answers 120.
    std::uint32_t control(std::uint32_t code);

    // The update watcher's stop: as a stop, and the tray is ended too.
    void request_update_stop();

private:
    struct Host {
        platform::ChildProcess process;
        std::string session;
        HostOutput output{};
        // Ran long enough that an earlier end's note no longer says how the host is.
        bool settled = false;
    };
    struct Tray {
        // None once a started tray has ended and was collected; the sign-in keeps its tray.
        std::optional<platform::ChildProcess> process;
        std::string sign_in;
        std::chrono::steady_clock::time_point started;
        // Still running after its first moments: its start counts as a success.
        bool settled = false;
    };
    using TimePoint = std::chrono::steady_clock::time_point;

    // A look at the host's standard error takes a bounded amount, in reads of a fixed buffer, and
    // the stop is looked at between reads: a host that writes without end waits at its full pipe
    // (its bytes are never all kept here), and the loop comes back to its stop and its console
    // within the turn. A read takes what a pipe of the system's default size holds; a turn takes
    // the host's pipe's megabyte, all that a host which has ended can have left.
    static constexpr std::size_t kHostReadSize = 64 * 1024;
    static constexpr int kHostReadsPerTurn = 16;

    void report(platform::ServiceState state, std::uint32_t controls, std::optional<StartFailure> failure = {});
    void report_stopped(std::optional<StartFailure> failure = {});
    void signal_wake();

    void loop();
    void pass();
    void host_ended();
    // How far a look at the host's output goes: a turn, or less when the stop comes; or a turn
    // and the end of its output, the line left without its end and the count not yet told.
    enum class Reading { UntilStopped, ToTheEnd };
    void read_host_output(Host& host, Reading reading);
    void log_host_said(const std::string& session, const HostSaid& said);
    void note_host_end(std::optional<platform::ServiceHostEnd> end);
    Result<Host> start_host(const std::string& session);
    void end_host_in_session(platform::ChildProcess& process, const std::string& session, std::string_view reason);
    void note_console(const std::optional<std::string>& console);
    void collect_ended_tray();
    void remove_cookie_copies(const std::optional<std::string>& keep);
    platform::DesktopEnvironment desktop_of(const std::string& session);
    void tray_step(const std::string& session);
    void settle_tray(const std::string& session);
    void tray_failed(const std::string& session, const Error& error, TimePoint attempt);
    Result<platform::ChildProcess> start_tray(const platform::UserToken& token, const platform::DesktopEnvironment& desktop);
    Result<platform::ChildProcess> spawn_as_user(const std::string& command_line, const platform::UserToken& token,
                                                 const platform::DesktopEnvironment& desktop);
    void stop_path();

    const ServiceParts parts_;

    // Set before the service reports running, only read afterwards.
    std::atomic<platform::ServiceStatusHandle*> status_{nullptr};
    std::optional<platform::WakeEvent> wake_;
    std::atomic<const platform::WakeEvent*> wake_ready_{nullptr};
    // Set by the handler and the update watcher, never cleared; the loop reads them after its wait.
    std::atomic<bool> stop_{false};
    std::atomic<bool> update_stop_{false};
    // A stop-pending report never comes after the stopped one: the handler's report and the
    // last one are taken under this lock, and the handler reports nothing once stopped.
    std::mutex report_mutex_;
    bool stopped_reported_ = false;

    // The loop's state.
    std::filesystem::path program_{};
    std::string host_command_line_{};
    std::string tray_command_line_{};
    std::optional<platform::ProcessJob> job_{};
    bool tray_enabled_ = true;
    std::optional<Host> host_{};
    // The one buffer the host's output is read into, a read at a time.
    std::vector<char> host_read_buffer_ = std::vector<char>(kHostReadSize);
    std::optional<TimePoint> last_start_{};
    std::chrono::seconds back_off_{2};
    std::optional<std::string> tracked_sign_in_{};
    unsigned tray_failures_ = 0;
    std::optional<TimePoint> last_tray_attempt_{};
    std::optional<Tray> tray_{};
    // The sessions whose cookie the service copied for its host: each copy goes once the PC's
    // screen shows another session (its own has ended, or is out of sight) and when the service
    // stops.
    std::set<std::string> cookie_copies_{};
    // What the log said last of the screen's session and of a session's desktop, so that each is
    // said once, not at every pass or start.
    bool console_noted_ = false;
    std::optional<std::string> noted_console_{};
    std::string noted_desktop_{};
};

}  // namespace corvane::service
