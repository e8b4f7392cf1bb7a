#include "service_main.hpp"

#include <algorithm>

#include <fmt/ranges.h>

#include "corvane/base/log.hpp"
#include "corvane/base/text.hpp"
#include "corvane/platform/command_line.hpp"
#include "corvane/platform/service_manager.hpp"

namespace corvane::service {

namespace {

using namespace std::chrono_literals;
using platform::ServiceState;
namespace controls = platform::service_controls;

constexpr std::uint32_t kControlsWhileRunning =
    controls::kAcceptStop | controls::kAcceptShutdown | controls::kAcceptSessionChange;
constexpr std::uint32_t kWaitHintMs = 10000;
constexpr std::uint32_t kNotHandled = 120;

constexpr auto kLoopWait = 1000ms;
constexpr std::chrono::seconds kFirstBackOff{2};
constexpr std::chrono::seconds kBackOffDoublesUpTo{30};
constexpr auto kShortRun = 60s;
constexpr auto kEndWait = 5000ms;
constexpr unsigned kTrayAttempts = 6;
constexpr auto kTrayRetry = 5s;
// A tray that cannot reach its desktop ends at once; one still running after this long has
// started. (Windows answers the start itself; a Linux process only shows it by ending.)
constexpr auto kTraySettle = 5s;

std::chrono::seconds doubled(std::chrono::seconds back_off) { return 2 * std::min(back_off, kBackOffDoublesUpTo); }

bool language_entry(std::string_view entry) { return entry.starts_with("LANG=") || entry.starts_with("LC_"); }

// What the log says of a session's desktop: where its cookie came from and which of its other
// settings its programs get, never a value but the cookie file's path.
std::string desktop_note(const platform::DesktopEnvironment& desktop) {
    std::string note;
    if (desktop.cookie && desktop.cookie_from_process) {
        note = fmt::format("X cookie {} from its process {}", desktop.cookie->string(), *desktop.process);
    } else if (desktop.cookie) {
        note = fmt::format("X cookie {} (the display manager's usual file: no process of the session names one)",
                           desktop.cookie->string());
    } else {
        note = "no X cookie (no process of the session names one, nor is there one where display managers keep it)";
    }
    std::vector<std::string> names;
    for (const auto& entry : desktop.entries) {
        const auto name = entry.substr(0, entry.find('='));
        if (name != "XAUTHORITY") names.push_back(name);
    }
    if (!names.empty()) note += fmt::format("; also {}", fmt::join(names, ", "));
    return note;
}

}  // namespace

std::vector<std::string> host_words(platform::ProcessId service, const std::vector<std::string>& args) {
    std::vector<std::string> words{"run", "--background", "--service-pid", std::to_string(service)};
    std::ranges::copy_if(args, std::back_inserter(words), [](const std::string& arg) { return arg != "--background"; });
    return words;
}

std::vector<std::string> tray_words() { return {"tray", "--pipe", "CorvaneHost"}; }

void ServiceMain::report(ServiceState state, std::uint32_t accepted, std::optional<StartFailure> failure) {
    auto* status = status_.load();
    if (status == nullptr) return;
    platform::ServiceStatusReport report{.state = state, .controls_accepted = accepted, .wait_hint_ms = kWaitHintMs};
    if (failure) {
        report.exit_code = platform::service_exit_codes::kServiceSpecific;
        report.service_exit_code = static_cast<std::uint32_t>(*failure);
    }
    // A refused report changes nothing the service can act on.
    (void)status->report(report);
}

void ServiceMain::report_stopped(std::optional<StartFailure> failure) {
    const std::lock_guard lock(report_mutex_);
    stopped_reported_ = true;
    report(ServiceState::Stopped, 0, failure);
}

void ServiceMain::signal_wake() {
    if (const auto* wake = wake_ready_.load()) (void)wake->signal();
}

std::uint32_t ServiceMain::control(std::uint32_t code) {
    switch (code) {
        case controls::kStop:
        case controls::kShutdown: {
            {
                const std::lock_guard lock(report_mutex_);
                if (!stopped_reported_) report(ServiceState::StopPending, 0);
                stop_ = true;
            }
            signal_wake();
            return 0;
        }
        case controls::kInterrogate:
        case controls::kSessionChange: signal_wake(); return 0;
        default: return kNotHandled;
    }
}

void ServiceMain::request_update_stop() {
    update_stop_ = true;
    stop_ = true;
    signal_wake();
}

void ServiceMain::run(platform::ServiceRegistrar& registrar) {
    auto registered = registrar.register_control_handler([this](std::uint32_t code) { return control(code); });
    if (!registered) return;
    status_ = *registered;

    auto wake = parts_.make_wake_event();
    if (!wake) {
        log::error(kServiceLog, "service: {}", wake.error());
        return report_stopped(StartFailure::NoWakeEvent);
    }
    wake_.emplace(std::move(*wake));
    wake_ready_ = &*wake_;
    report(ServiceState::Running, kControlsWhileRunning);

    auto program = parts_.program_path();
    if (!program) {
        log::error(kServiceLog, "service: no program path");
        return report_stopped(StartFailure::NoProgramPath);
    }
    program_ = std::move(*program);
    host_command_line_ = platform::command_line(program_, host_words(parts_.own_process, parts_.args));
    tray_command_line_ = platform::command_line(program_, tray_words());
    log::info(kServiceLog, "service: started; the host is {}", host_command_line_);

    auto job = parts_.make_job();
    if (!job) {
        log::error(kServiceLog, "service: no job object to keep the host in: {}", job.error());
        return report_stopped(StartFailure::NoJob);
    }
    job_.emplace(std::move(*job));

    // An end noted by an earlier run of the service says nothing of this one's hosts.
    note_host_end(std::nullopt);
    parts_.start_update_watch([this] { request_update_stop(); });
    tray_enabled_ = std::ranges::find(parts_.args, "--no-tray") == parts_.args.end();
    loop();
}

void ServiceMain::loop() {
    while (true) {
        (void)parts_.clock->wait(*wake_, host_ ? &host_->process : nullptr, kLoopWait);
        if (stop_) return stop_path();
        pass();
    }
}

void ServiceMain::pass() {
    collect_ended_tray();
    const auto console = parts_.sessions->console_session();
    note_console(console);
    if (host_) {
        read_host_output(*host_, Reading::UntilStopped);
        if (host_->process.has_ended()) {
            host_ended();
        } else if (console != host_->session) {
            end_host_in_session(host_->process, host_->session, "the console is another session's now");
            back_off_ = kFirstBackOff;
            host_.reset();
        }
    }
    remove_cookie_copies(console);
    if (!host_) {
        if (!console) return;
        if (last_start_ && parts_.clock->now() - *last_start_ < back_off_) return;
        auto started = start_host(*console);
        if (!started) {
            log::error(kServiceLog, "service: could not start the host in session {}: {}", *console, started.error());
            note_host_end(platform::ServiceHostEnd{.session = *console, .error = started.error().chain_text()});
            back_off_ = doubled(back_off_);
            return;
        }
        host_.emplace(std::move(*started));
    }
    if (tray_enabled_ && console) tray_step(*console);
}

void ServiceMain::remove_cookie_copies(const std::optional<std::string>& keep) {
    for (auto it = cookie_copies_.begin(); it != cookie_copies_.end();) {
        if (keep && *it == *keep) {
            ++it;
            continue;
        }
        parts_.sessions->remove_system_cookie(*it);
        log::info(kServiceLog, "service: removed the copy of session {}'s X cookie", *it);
        it = cookie_copies_.erase(it);
    }
}

void ServiceMain::host_ended() {
    // Everything it wrote is in the pipe now: what it said last is why it ended.
    read_host_output(*host_, Reading::ToTheEnd);
    const platform::ServiceHostEnd end{
        .session = host_->session,
        .exit_code = host_->process.exit_code(),
        .error = host_->output.last_error(),
    };
    if (end.exit_code && end.error) {
        log::warn(kServiceLog, "service: the host in session {} ended with exit code {}: {}", end.session, *end.exit_code,
                  escape_log_text(*end.error));
    } else if (end.exit_code) {
        log::warn(kServiceLog, "service: the host in session {} ended with exit code {}", end.session, *end.exit_code);
    } else {
        log::warn(kServiceLog, "service: the host in session {} ended", end.session);
    }
    note_host_end(end);
    host_.reset();
    // A host that keeps ending soon after its start is started less and less often; one that
    // ran a while is replaced at once.
    back_off_ = parts_.clock->now() - *last_start_ < kShortRun ? doubled(back_off_) : kFirstBackOff;
}

// What the host wrote goes to the service's log as it comes: a host that cannot open its own
// log (its folder read-only, the disk full) says everything there. A host that has run a while
// makes an earlier end's note old news.
void ServiceMain::read_host_output(Host& host, Reading reading) {
    const auto now = parts_.clock->now();
    // Taken at least once with nothing, so that the count of a second that is over is told.
    for (int read = 0; read < kHostReadsPerTurn; ++read) {
        if (reading == Reading::UntilStopped && stop_) break;
        const auto got = host.process.take_error_output(host_read_buffer_);
        log_host_said(host.session, host.output.take(std::string_view(host_read_buffer_.data(), got), now));
        if (got == 0) break;
    }
    if (reading == Reading::ToTheEnd) log_host_said(host.session, host.output.finish(now));
    if (!host.settled && now - *last_start_ >= kShortRun) {
        host.settled = true;
        note_host_end(std::nullopt);
    }
}

void ServiceMain::log_host_said(const std::string& session, const HostSaid& said) {
    if (said.left_out > 0) {
        log::info(kServiceLog, "service: the host in session {} says more than the log takes: \u2026 {} lines left out",
                  session, said.left_out);
    }
    for (const auto& line : said.lines) {
        log::info(kServiceLog, "service: the host in session {} says: {}", session, line);
    }
}

void ServiceMain::note_host_end(std::optional<platform::ServiceHostEnd> end) {
    if (parts_.note_host_end) parts_.note_host_end(end);
}

// A Linux process that ended stays a zombie while its parent holds it; the mark that its
// sign-in has had a tray stays.
void ServiceMain::collect_ended_tray() {
    if (tray_ && tray_->settled && tray_->process && tray_->process->has_ended()) tray_->process.reset();
}

void ServiceMain::note_console(const std::optional<std::string>& console) {
    if (console_noted_ && noted_console_ == console) return;
    console_noted_ = true;
    noted_console_ = console;
    if (!console) {
        log::info(kServiceLog, "service: waiting for a session at the PC's screen; the host starts in the first one");
        return;
    }
    const auto token = parts_.sessions->session_user_token(*console);
    const auto display = parts_.sessions->session_display(*console);
    log::info(kServiceLog, "service: session {} is at the PC's screen ({}, {})", *console,
              token ? fmt::format("user {} signed in", token->user) : std::string("nobody signed in"),
              display && *display ? fmt::format("display {}", **display) : std::string("no display"));
}

platform::DesktopEnvironment ServiceMain::desktop_of(const std::string& session) {
    auto desktop = parts_.sessions->session_environment(session);
    auto note = fmt::format("service: the desktop of session {}: {}", session, desktop_note(desktop));
    if (note != noted_desktop_) {
        log::info(kServiceLog, "{}", note);
        noted_desktop_ = std::move(note);
    }
    return desktop;
}

Result<ServiceMain::Host> ServiceMain::start_host(const std::string& session) {
    last_start_ = parts_.clock->now();
    // The session's screen is what the host shows: on Linux its X display, with the cookie the
    // display asks of its clients.
    auto display = parts_.sessions->session_display(session);
    if (!display) return fail(std::move(display.error()).context("could not move to that session"));
    const auto desktop = desktop_of(session);
    auto screen = platform::screen_environment(*parts_.sessions, session, *display, desktop);
    if (screen.cookie) cookie_copies_.insert(session);
    if (screen.no_cookie) log::warn(kServiceLog, "service: the host in session {} gets no X cookie: {}", session, *screen.no_cookie);
    std::ranges::copy_if(desktop.entries, std::back_inserter(screen.entries), language_entry);
    // Its standard error comes to the service, whose log takes it line by line.
    screen.entries.emplace_back("NO_COLOR=1");
    platform::ChildStart start{
        .application = program_,
        .command_line = host_command_line_,
        .environment = platform::own_environment_with(screen.entries, screen.removed),
        .end_with_starter = true,
        .error_to_starter = true,
    };
    auto process = parts_.start_child(start);
    if (!process) return std::unexpected(std::move(process.error()));
    if (auto assigned = job_->assign(*process); !assigned) {
        log::warn(kServiceLog, "service: the host is not in the service's job ({}); it ends with the service by watching it",
                  assigned.error());
    }
    log::info(kServiceLog, "service: started the host in session {}", session);
    return Host{.process = std::move(*process), .session = session};
}

void ServiceMain::end_host_in_session(platform::ChildProcess& process, const std::string& session,
                                      std::string_view reason) {
    if (process.has_ended()) return;
    log::info(kServiceLog, "service: ending the host in session {}: {}", session, reason);
    (void)process.terminate();
    (void)process.wait_for_end(kEndWait);
}

void ServiceMain::tray_step(const std::string& session) {
    const auto token = parts_.sessions->session_user_token(session);
    if (!token) return;
    if (tracked_sign_in_ != token->sign_in) {
        tracked_sign_in_ = token->sign_in;
        tray_failures_ = 0;
        last_tray_attempt_.reset();
    }
    // The tray is not watched once it has started: one its user closed is not started again for
    // the same sign-in.
    if (tray_ && tray_->sign_in == token->sign_in) return settle_tray(session);
    if (tray_failures_ >= kTrayAttempts) return;
    const auto now = parts_.clock->now();
    if (last_tray_attempt_ && now - *last_tray_attempt_ < kTrayRetry) return;

    auto started = start_tray(*token, desktop_of(session));
    if (!started) return tray_failed(session, started.error(), now);
    // The previous sign-in's tray keeps running; only the hold on it goes.
    tray_.emplace(Tray{std::move(*started), token->sign_in, now});
}

void ServiceMain::settle_tray(const std::string& session) {
    if (tray_->settled) return;
    const auto code = tray_->process->exit_code();
    // Ending at once with success is a tray that found its icon shown already.
    if (code && *code != 0) {
        const auto attempt = tray_->started;
        tray_.reset();
        return tray_failed(session, Error(fmt::format("it ended at its start with exit code {}", *code)), attempt);
    }
    if (!code && parts_.clock->now() - tray_->started < kTraySettle) return;
    tray_->settled = true;
    log::info(kServiceLog, "service: started the tray icon for who is signed in at session {}", session);
}

void ServiceMain::tray_failed(const std::string& session, const Error& error, TimePoint attempt) {
    log::warn(kServiceLog, "service: could not start the tray icon in session {}: {}; {}", session, error,
              tray_failures_ < kTrayAttempts - 1 ? "trying again" : "no icon until the next sign-in (or `corvane tray`)");
    last_tray_attempt_ = attempt;
    ++tray_failures_;
}

Result<platform::ChildProcess> ServiceMain::start_tray(const platform::UserToken& token,
                                                       const platform::DesktopEnvironment& desktop) {
    auto elevation = parts_.sessions->token_elevation(token);
    if (!elevation) return fail(std::move(elevation.error()).context("could not see what kind of token that user has"));
    if (*elevation != platform::TokenElevation::Full) return spawn_as_user(tray_command_line_, token, desktop);
    // An administrator's elevated half: the tray runs with the half without administrator rights.
    auto linked = parts_.sessions->linked_token(token);
    if (!linked) {
        return fail(std::move(linked.error())
                        .context("no other token for that user")
                        .context("no token without administrator rights for that user"));
    }
    return spawn_as_user(tray_command_line_, *linked, desktop);
}

Result<platform::ChildProcess> ServiceMain::spawn_as_user(const std::string& command_line,
                                                          const platform::UserToken& token,
                                                          const platform::DesktopEnvironment& desktop) {
    auto environment = platform::user_environment(token.user, token.display);
    if (!environment) return fail(std::move(environment.error()).context("no environment for that user"));
    // The session's own settings, and only when they are this user's.
    if (desktop.user == token.user) *environment = platform::with_desktop_entries(std::move(*environment), desktop);
    return parts_.start_child(platform::ChildStart{
        .application = program_,
        .command_line = command_line,
        .environment = std::move(*environment),
        .user = token.user,
    });
}

void ServiceMain::stop_path() {
    if (host_) {
        // Ended first, then read: a host that writes without end holds no stop up.
        end_host_in_session(host_->process, host_->session, "the service is stopping");
        read_host_output(*host_, Reading::ToTheEnd);
    }
    host_.reset();
    note_host_end(std::nullopt);
    remove_cookie_copies(std::nullopt);
    if (tray_ && update_stop_) {
        if (tray_->process) (void)tray_->process->terminate();
        tray_.reset();
    }
    log::info(kServiceLog, "service: stopped");
    report_stopped();
}

}  // namespace corvane::service
