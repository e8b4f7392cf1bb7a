#include "program/host_run.hpp"

#include "control/control_pipe.hpp"
#include "corvane/base/log.hpp"
#include "corvane/base/number_text.hpp"
#include "corvane/host/identity_file.hpp"
#include "corvane/host/saved_device.hpp"
#include "corvane/host/saved_devices.hpp"
#include "corvane/host/state_dir.hpp"
#include "corvane/host/system.hpp"
#include "corvane/link/derived.hpp"
#include "corvane/link/host_link.hpp"
#include "corvane/platform/accounts.hpp"
#include "corvane/platform/desktop_connections.hpp"
#include "corvane/platform/file_lock.hpp"
#include "corvane/platform/hevc_encoders.hpp"
#include "corvane/platform/local_pipe.hpp"
#include "corvane/platform/named_mutex.hpp"
#include "corvane/platform/program_path.hpp"
#include "corvane/platform/services.hpp"
#include "corvane/platform/system_error.hpp"
#include "desktop/input_desktop.hpp"
#include "desktop/secure_attention.hpp"
#include "program/command_errors.hpp"
#include "program/pairing_printout.hpp"
#include "program/power_watch.hpp"
#include "program/run_options.hpp"
#include "video/test_pattern.hpp"
#include "video/virtual_display.hpp"
#include "program/program_log.hpp"

namespace corvane::host {

namespace {

constexpr std::string_view kLockFile = "host.lock";
// The machine-wide name that the hosts on the service's identity hold.
constexpr std::string_view kIdentityMutex = "CorvaneHost-identity";
constexpr std::string_view kRunning =
    "another Corvane host is running on this PC's identity already (the service's, or one an administrator started)";

Error held_by_another(const std::filesystem::path& where) {
    return platform::system_error(std::make_error_code(std::errc::resource_unavailable_try_again))
        .context(fmt::format("{} is held by another process", where.string()))
        .context(std::string(kRunning));
}

// What keeps a second host off the service's identity for as long as this one runs: the service's
// host and an administrator's own host on the same identity never run at once. The machine's
// name is the guard: it lives in a runtime folder that only root may change, so it can be taken
// while the state folder cannot be written (a read-only or full disk). `host.lock` in the state
// folder is held beside it where it can be, as hosts of earlier builds hold only that; one that
// cannot be opened there is no other host.
struct HostLock {
    platform::NamedMutex identity;
    std::optional<platform::FileLock> state_file;
};

Result<HostLock> take_host_lock(const StateDir& state) {
    auto identity = platform::NamedMutex::create(kIdentityMutex, platform::MutexScope::Machine);
    if (!identity) {
        return fail(std::move(identity.error()).context("could not make sure that no other Corvane host runs on this "
                                                        "PC's identity"));
    }
    if (!*identity) {
        auto where = platform::machine_pipe_folder();
        return fail(held_by_another(where ? *where / fmt::format("{}.mutex", kIdentityMutex) : std::filesystem::path(kIdentityMutex)));
    }
    const auto file = join_path(state.path, kLockFile);
    auto taken = platform::FileLock::try_lock(file);
    if (taken && !*taken) return fail(held_by_another(file));
    if (!taken) {
        log::info(kProgramLog, "{} is not held ({}): {} keeps a second host off this identity", file.string(),
                  taken.error(), (*identity)->where().string());
        return HostLock{std::move(**identity), std::nullopt};
    }
    return HostLock{std::move(**identity), std::move(**taken)};
}

std::string input_word(InputMode mode) { return std::string(input_mode_name(mode)); }

std::string source_word(CaptureSource source) {
    return source == CaptureSource::TestPattern ? "test-pattern" : "display";
}

}  // namespace

HostRunPorts program_run_ports() {
    return HostRunPorts{
        .runs_as_local_system = runs_as_local_system,
        .service_installed = platform::service_installed,
        .start_service_watch = [](platform::ProcessId service) { return host::start_service_watch(service); },
        .session_starter = host_session_starter,
        .privacy = program_privacy(),
        .start_tray_process = host::start_tray_process,
        .write = standard_output(),
        .read_line = standard_input(),
        .cut_desktop_connections_at = platform::cut_desktop_connections_at,
    };
}

void start_tray_process(std::string_view pipe_name) {
    auto program = platform::own_program_path();
    if (!program) {
        log::warn(kProgramLog, "the tray icon could not be started: {}", program.error());
        return;
    }
    platform::ProcessCommand tray{
        .program = *program,
        .args = {"tray", "--pipe", std::string(pipe_name), "--host-pid", std::to_string(platform::current_process_id())},
        .no_window = true,
        .null_stdio = true,
    };
    if (auto started = platform::start_process(tray); !started) {
        log::warn(kProgramLog, "the tray icon could not be started: {}", started.error());
    }
}

Status host_run(Runtime& runtime, Words words, const HostRunPorts& ports) {
    // Every option is read before anything is made or started.
    const bool local_system = ports.runs_as_local_system();
    if (auto checked = check_run_words(words, local_system); !checked) return checked;
    // The system's account with the service's id: the service's own host, which pairs from the
    // tray and the window, not its console. Without it, an administrator's host on the service's
    // identity, which pairs from its console too.
    const bool services_host = runs_as_services_host(words, local_system);

    // 1. The state folder.
    auto state = host_state_dir(words);
    if (!state) return fail(std::move(state.error()));

    // 2. A host the service started ends with the service.
    if (local_system) {
        auto service = service_pid_option(words);
        if (!service) return fail(std::move(service.error()));
        if (*service) {
            if (auto watching = ports.start_service_watch(**service); !watching) return watching;
        }
    }

    // 3. The service's identity is used by one host at a time.
    const bool state_given = option_value(words, "--state").has_value();
    std::optional<HostLock> host_lock;
    if (!state_given && (ports.service_installed() || local_system)) {
        auto lock = take_host_lock(*state);
        if (!lock) return fail(std::move(lock.error()));
        host_lock.emplace(std::move(*lock));
    }

    // 4, 5. Who this host is and whom it knows.
    auto identity = load_identity(*state);
    if (!identity) return fail(std::move(identity.error()));
    auto paired = load_saved_devices(state->path, kPairedFile);

    // 6. The service's host follows the desktop that is showing and may send Ctrl+Alt+Del.
    if (local_system) {
        input_desktop().set_follow_enabled(true);
        if (platform::has_secure_attention_sequence()) ensure_software_sas();
    }

    // 7. A window-sized display an earlier host left on goes (the driver's tools run here).
    if (const auto driver = find_virtual_display_driver()) clear_leftover_virtual_display(*driver);

    // 8 to 22. The options.
    set_pattern_noise(has_flag(words, "--pattern-noise"));
    auto read = read_host_options(words, link::wake_token(identity->secret()), check_mic_device);
    if (!read) return fail(std::move(read.error()));
    const auto options = std::make_shared<const HostOptions>(std::move(*read));

    // 23, 24. The service and the start lines.
    const auto service_url = default_service_url(option_value(words, "--service"));
    const auto device_id = identity->device_id().text();
    ports.write(fmt::format("Corvane host on {} ({})\n", options->name, device_id.substr(0, 8)));
    ports.write(fmt::format("service: {}\n", service_url));
    ports.write(fmt::format("source: {}, input: {}, paired devices: {}\n", capture_source_name(options->source),
                            input_mode_name(options->input), paired.size()));

    // 25. Approving without asking is for tests, on a state folder of their own.
    const bool auto_approve = has_flag(words, "--auto-approve-pairing");
    if (auto_approve && !state_given) {
        return fail("--auto-approve-pairing is for tests, with a state folder of their own: give --state DIR");
    }
    if (auto_approve) log::warn(kProgramLog, "pairing is approved without asking (--auto-approve-pairing): for tests only");

    // 26. The link host.
    link::HostConfig config;
    config.identity_secret = SecretBytes(identity->secret());
    config.service_url = service_url;
    config.device_name = options->name;
    config.paired_devices = saved_device_pairs(paired);
    config.allow_loopback = has_flag(words, "--allow-loopback");
    config.force_relay = has_flag(words, "--force-relay");
    config.auto_approve_pairing = auto_approve;
    auto started = link::start_host(runtime.executor(), std::move(config));
    if (!started) return fail(host_start_error(started.error()));
    if (auto running = link::start_host_tasks(runtime, started->link); !running) {
        return fail(host_start_error(running.error()));
    }
    const auto link = host_link_port(started->link);

    // 27 to 29. Power, and the privacy choices.
    spawn_awake_thread();
    register_power_notifications(link);
    ports.privacy.load_privacy_settings(join_path(state->path, "settings.json"));
    const bool dry_run = options->input == InputMode::DryRun;

    // 30. The control state and its pipe.
    const auto session_slot = std::make_shared<SessionSlot>();
    const bool service_pipe = !state_given && (ports.service_installed() || local_system);
    const auto pipe = pipe_name(service_pipe, device_id);
    const HostInfo info{
        .host_name = options->name,
        .device_id = device_id,
        .service_url = service_url,
        .source = source_word(options->source),
        .input = input_word(options->input),
        .program = program_stamp(platform::own_program_path().value_or(std::filesystem::path())),
        .as_service = services_host,
    };
    auto [request_sender, requests] = unbounded_channel<RunLoopRequest>();
    ControlPorts control_ports{
        .link = link,
        .current_session = [session_slot] { return control_session(current_session(*session_slot)); },
        .privacy = ports.privacy.control(),
        .run_loop = [request_sender](RunLoopRequest request) mutable { request_sender.try_send(std::move(request)); },
        .host_is_admin = platform::is_administrator(platform::own_credentials()),
    };
    const auto control = new_control_state(info, std::move(control_ports));
    control->set_paired_list(paired);
    const auto pipe_started = start_control_pipe(runtime.executor(), control, pipe);
    if (!pipe_started) log::warn(kProgramLog, "no tray icon for this host: {}", pipe_started.error());

    // 31, 32. The tray, and a pairing link when asked or when nothing is paired.
    bool ask_in_console = false;
    if (services_host) {
        if (paired.empty()) {
            log::warn(kProgramLog, "no paired devices: pair one from the tray icon (Show Pairing Code), as an administrator");
        }
        if (has_flag(words, "--pair")) {
            ports.write(fmt::format("No pairing link: this host runs as {}, the service's account, with the "
                                    "service's --service-pid, and pairs from its icon by the clock (Show Pairing Code) and "
                                    "the window, not from a console.\nTo pair from this console, start it without "
                                    "--service-pid.\n",
                                    platform::system_account_name()));
        }
    } else {
        if (pipe_started && !has_flag(words, "--no-tray") && (has_flag(words, "--background") || has_flag(words, "--tray"))) {
            ports.start_tray_process(pipe);
        }
        if (has_flag(words, "--pair") || paired.empty()) {
            const auto pairing_link = link->open_pairing();
            control->set_pairing_link(pairing_link);
            print_pairing_link(pairing_link, *state, ports.write);
        }
        ask_in_console = !has_flag(words, "--background");
    }

    // 33 to 35. The end by time, and the tick's starting point.
    auto exit_after = exit_after_option(words);
    if (!exit_after) return fail(std::move(exit_after.error()));

    RunState run{
        .state = *state,
        .options = options,
        .link = link,
        .events = std::move(started->events),
        .session_slot = session_slot,
        .control = control,
        .requests = std::move(requests),
        .ask_in_console = ask_in_console,
        .dry_run = dry_run,
        .exit_after = *exit_after,
        .paired_modified = paired_file_modified(*state),
        .paired = std::move(paired),
    };
    const RunLoopPorts loop_ports{
        .start_session = ports.session_starter(runtime),
        .privacy = ports.privacy,
        .write = ports.write,
        .read_line = ports.read_line,
        .listen_for_signals = ports.listen_for_signals,
        .times = ports.times,
        .cut_desktop_connections_at = ports.cut_desktop_connections_at,
    };

    // 36. The run loop, then the shut-down.
    runtime.block_on(run_host_loop(run, loop_ports));
    shut_down_host(run, loop_ports);
    // No stream comes any more: the encoders kept for one go now, their threads with them.
    platform::close_kept_encoders();
    // The identity's secret is wiped as it goes, and host.lock is given up last.
    return {};
}

}  // namespace corvane::host
