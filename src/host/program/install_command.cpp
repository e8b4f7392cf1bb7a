#include "corvane/host/install_commands.hpp"

#include <thread>

#include <fmt/format.h>

#include "corvane/host/control_client.hpp"
#include "corvane/host/entry.hpp"
#include "corvane/host/identity_file.hpp"
#include "corvane/host/saved_devices.hpp"
#include "corvane/host/sound_commands.hpp"
#include "corvane/host/state_dir.hpp"
#include "corvane/host/system.hpp"
#include "corvane/host/update_places.hpp"
#include "corvane/platform/accounts.hpp"
#include "corvane/platform/command_line.hpp"
#include "corvane/platform/console_session.hpp"
#include "corvane/platform/elevator.hpp"
#include "corvane/platform/known_folders.hpp"
#include "corvane/platform/service_host_end.hpp"
#include "corvane/platform/services.hpp"
#include "corvane/platform/sign_in_entry.hpp"
#include "corvane/update/update_commands.hpp"
#include "program/install_steps.hpp"
#include "program/run_options.hpp"
#include "sound/sound_devices.hpp"

namespace corvane::host {

namespace {

constexpr std::string_view kEndingCopies = "Every running Corvane is ended first, its windows too: they hold the program's file.\n";
constexpr std::string_view kFirewall =
    "If a firewall guards this PC, let this program through: it has to reach the service and the paired devices.\n";

// The installed host's words as `run` reads them: a word it refuses would fail every start of
// that host, so it fails the install first, before anything is changed.
Status check_host_words(Words words) {
    if (auto checked = check_run_words(words, false); !checked) {
        return fail(std::move(checked.error()).context("the installed host would not start with these options"));
    }
    return {};
}

Status install_for_user(const InstallOptions& options, std::ostream& out) {
    if (options.update_key) {
        return fail("--update-key is for the service: a host installed with --user is yours to replace, with "
                    "`corvane install --user` again");
    }
    if (options.with_mic) {
        out << "--with-mic is left out: a host installed with --user sets up no microphone cable.\n"
               "`corvane mic-setup` says how to make one.\n";
    }
    if (has_flag(options.pass_through, "--auto-approve-pairing")) {
        return fail("an installed host does not take --auto-approve-pairing: a pairing is approved at the host, in the "
                    "icon's pairing window");
    }
    // A host of the system's account uses the service's folder and pipe whatever started it, so a
    // per-user installation of that account would be a second host on the service's identity.
    if (runs_as_local_system()) {
        return fail("--user installs a host that runs as you, and {} is the service's account here: run `corvane "
                    "install --user` as yourself, without sudo (or `corvane install` for the service)",
                    platform::system_account_name());
    }
    if (platform::service_installed()) {
        return fail("the host is installed as a system service on this PC already; `corvane uninstall` (as "
                    "root) removes that first");
    }
    if (auto checked = check_host_words(options.pass_through); !checked) return checked;
    const auto local = platform::known_folder(platform::KnownFolder::LocalAppData);
    if (!local) return fail(local.error());
    const auto target = join_path(join_path(*local, kUserProductFolder), installed_program_name());

    out << kEndingCopies;
    end_other_copies(std::nullopt);
    if (auto copied = copy_program_to(target); !copied) return copied;
    remove_earlier_program(target, out);
    add_start_menu_shortcut(target, false, out);

    std::vector<std::string> words{"run", "--background"};
    words.insert(words.end(), options.pass_through.begin(), options.pass_through.end());
    if (auto added = platform::set_sign_in_entry(kSignInEntryName, target, words); !added) {
        return fail(std::move(added.error()).context("could not add the startup entry"));
    }
    platform::ProcessCommand host{.program = target, .args = words, .no_window = true, .null_stdio = true};
    if (auto started = platform::start_process(host); !started) {
        return fail(std::move(started.error()).context("could not start the host"));
    }

    const auto state = host_state_dir(options.pass_through);
    if (!state) return fail(state.error());
    const auto paired = load_saved_devices(state->path, kPairedFile).size();
    out << "Corvane Host is running, and starts whenever you sign in to your desktop.\n"
        << fmt::format("  program: {}\n", target.string())
        << fmt::format("  log:     {}\n", join_path(state->path, "host.log").string())
        << fmt::format("  paired devices: {}{}\n", paired,
                       paired == 0 ? " (pair one from its icon by the clock: Show Pairing Code)" : "")
        << kFirewall << "To stop it for good: corvane uninstall\n";
    return {};
}

// The folder of a host the person ran themselves, when it holds an identity.
std::optional<std::filesystem::path> earlier_user_host_folder() {
    const auto roaming = platform::known_folder(platform::KnownFolder::RoamingAppData);
    if (!roaming) return std::nullopt;
    return folder_if_identity(product_host_folder(*roaming));
}

// How long the summary waits to see the service's host answer, or end at its start: a host that
// fails to start does so within its first second, and one that starts answers well within this.
constexpr auto kHostSeenWithin = std::chrono::seconds(10);
// A service not running after this long (systemd starts it without waiting) brings no host.
constexpr auto kServiceStartsWithin = std::chrono::seconds(2);
constexpr auto kHostLookEvery = std::chrono::milliseconds(200);

// What became of the service's host in the first moments after the service started: none
// where nothing was seen (no session at the screen for it, a service that does not run, or no
// answer in time), else whether it answers or why it ended.
using HostSeen = std::optional<std::optional<platform::ServiceHostEnd>>;

HostSeen watch_service_host() {
    if (!platform::system_console_sessions().console_session()) return std::nullopt;
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        if (auto end = platform::service_host_end()) return HostSeen(std::move(end));
        const auto answer = send_control_command(kServicePipeName, command::State{});
        if (answer && !answer->error) return HostSeen(std::nullopt);
        const auto waited = std::chrono::steady_clock::now() - start;
        if (waited >= kHostSeenWithin) return std::nullopt;
        if (waited >= kServiceStartsWithin && !platform::service_running()) return std::nullopt;
        std::this_thread::sleep_for(kHostLookEvery);
    }
}

// The summary's first line, true of the manager that runs the service.
std::string service_running_line(const platform::ServiceStarting& starting) {
    if (starting.with_the_system) {
        return fmt::format("Corvane Host is running as the system service {}, and starts with the system.\n",
                           platform::kServiceName);
    }
    return fmt::format("Corvane Host is running as the system service {} of {}, which starts it only when this "
                       "program asks: nothing starts it with the system.\n",
                       platform::kServiceName, starting.manager);
}

void set_up_microphone_cable(bool with_mic, const std::filesystem::path& program_folder, std::ostream& out) {
    if (with_mic) {
        out << "\n";
        out.flush();
        const std::vector<std::string> yes{"--yes"};
        if (auto set_up = mic_setup(yes, system_tool_path, join_path(program_folder, "vb-cable-setup")); !set_up) {
            out << fmt::format("The microphone's virtual cable was not set up: {}\n", set_up.error());
        }
        return;
    }
    const auto names = playback_device_names().value_or(std::vector<std::string>{});
    if (std::holds_alternative<CableChoice::None>(choose_cable(names).choice)) {
        out << "For a phone's microphone, this PC needs a virtual audio cable: `corvane mic-setup` says how to make "
               "one.\n";
    }
}

Status install_as_service(const InstallOptions& options, std::optional<platform::ProcessId> spared, std::ostream& out) {
    if (auto allowed = refuse_service_options(options.pass_through); !allowed) return allowed;
    if (auto checked = check_host_words(options.pass_through); !checked) return checked;
    if (auto opened = platform::open_service_manager(); !opened) {
        // Root has the rights, so what failed is the service manager itself; the way out is then
        // a host of one's own, installed without sudo.
        const auto way_out = runs_as_local_system()
                                 ? "Without the service, `corvane install --user`, run as yourself rather than as "
                                   "root, keeps it running while you are signed in"
                                 : "Without root's rights, `corvane install --user` keeps it running while you are "
                                   "signed in";
        return fail(std::move(opened.error())
                        .context(fmt::format("the host is installed as a system service, so that it also runs on the "
                                             "lock and sign-in screens.\n{}",
                                             way_out)));
    }
    if (auto stopped = platform::stop_service(); !stopped) return stopped;
    // What the service noted of an earlier host says nothing of the one it starts next.
    platform::forget_service_host_end();

    out << kEndingCopies;
    end_other_copies(spared);
    const auto program_folder = program_files_dir();
    if (!program_folder) return fail(program_folder.error());
    const auto target = join_path(*program_folder, installed_program_name());
    if (auto copied = copy_program_to(target); !copied) return copied;
    // The tray's and the window's administrator's windows are elevated copies of this program.
    if (auto allowed = platform::allow_elevated_windows(target); !allowed) {
        out << fmt::format("  Could not let the administrator's windows show on the desktop: {}\n", allowed.error());
    }

    const auto state = service_state_dir("host");
    if (!state) return fail(state.error());
    const auto identity = load_identity(*state);
    if (!identity) return fail(identity.error());
    const auto paired = load_saved_devices(state->path, kPairedFile).size();
    std::optional<std::string_view> key_text;
    if (options.update_key) key_text = *options.update_key;
    const auto has_update_key = update::install_update_key(update_places(), state->path, key_text);
    if (!has_update_key) return fail(has_update_key.error());

    // A per-user installation of the person installing would start a second host at sign-in.
    (void)platform::remove_sign_in_entry(kSignInEntryName);
    std::vector<std::string> words{"service"};
    words.insert(words.end(), options.pass_through.begin(), options.pass_through.end());
    // An update left unsettled is taken up by the earlier program before each start of the
    // service, so that a power cut never leaves an untried program to start it.
    if (auto installed = platform::install_service(platform::command_line(target, words), update::service_start_first(target));
        !installed) {
        return installed;
    }

    // The summary says that the host runs only when it has not seen it end at its start.
    const auto seen = watch_service_host();
    const auto ended = seen && *seen ? std::optional(platform::host_end_text(**seen)) : std::nullopt;
    if (ended) {
        out << fmt::format("Corvane Host is installed as the system service {}, but its host ends at its start: {}\n",
                           platform::kServiceName, *ended)
            << fmt::format("  The service starts it again, less often each time; its log: {}\n",
                           join_path(state->path, "host.log").string());
    } else {
        out << service_running_line(platform::service_starting());
    }
    out << fmt::format("  program: {}\n", target.string());
    remove_earlier_program(target, out);
    add_start_menu_shortcut(target, true, out);
    out << fmt::format("  state:   {} (identity {})\n", state->path.string(), identity->device_id().text().substr(0, 8))
        << fmt::format("  paired devices: {}\n", paired);
    if (*has_update_key) {
        out << "  updates: a later build signed with this PC's update key is installed without an administrator:\n"
               "           corvane update PROGRAM   (whoever has that key's private half can run programs as root "
               "here)\n";
    } else {
        out << "  updates: by an administrator, with `corvane install` again (no update key: see --update-key)\n";
    }
    out << "The service has an identity of its own. Devices paired with a host you ran yourself are NOT\n"
           "carried over: pair each one again, and remove the old entry for this PC in its app.\n"
           "To pair a device: Show Pairing Code, in the menu of its icon by the clock (polkit asks for an\n"
           "administrator first). Or as root (a root console, or sudo):\n"
        << fmt::format("  \"{}\" run --pair\n", target.string())
        << "  (the service stops while that runs; answer y, then Ctrl+C, and the service starts again)\n";
    if (const auto earlier = earlier_user_host_folder()) {
        out << fmt::format("Your earlier identity and paired devices are still in {}; the service does not use them.\n",
                           earlier->string())
            << "Delete that folder if you no longer run a host yourself.\n";
    }
    out << kFirewall << "To stop it for good, and remove its program and state: corvane uninstall\n";
    set_up_microphone_cable(options.with_mic, *program_folder, out);
    if (ended) return fail("the service is installed, but its host does not start: {}", *ended);
    return {};
}

}  // namespace

Status install(Words args, std::optional<platform::ProcessId> spared, std::ostream& out) {
    const auto options = read_install_options(args);
    if (!options) return fail(options.error());
    if (options->user) return install_for_user(*options, out);
    return install_as_service(*options, spared, out);
}

}  // namespace corvane::host
