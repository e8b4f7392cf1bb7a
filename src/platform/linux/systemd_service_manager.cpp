/*
 * Installs, changes, queries and removes services by editing unit files and running systemctl. The
 * manager checks the name, the file and, where needed, the caller's rights, then hands out a
 * service object that holds just a name and a path. That object caches nothing: its queries ask
 * systemctl or read the file anew. A change of settings reads the unit, edits it in memory, writes
 * it back and then has systemd reload. Failures travel as a ServiceFault with an Error, so callers
 * can tell a missing service, an existing one and an absent systemd from other trouble.
 */
#include <algorithm>
#include <cctype>
#include <charconv>
#include <filesystem>

#include <fmt/format.h>

#include "corvane/platform/files.hpp"
#include "corvane/platform/known_folders.hpp"
#include "corvane/platform/process.hpp"
#include "corvane/platform/service_manager.hpp"
#include "corvane/platform/services.hpp"
#include "corvane/platform/system_error.hpp"
#include "corvane/platform/system_tools.hpp"
#include "linux/service_rights.hpp"
#include "linux/unit_file.hpp"

// The systemd back end: a service is its unit file <system root>/etc/systemd/system/<name>.service
// and systemctl does the rest: daemon-reload after each change of the file, enable for a service
// that starts with the system, start and stop without waiting (--no-block, as Windows' calls do
// not wait), and is-active for the status.
namespace corvane::platform {

namespace {

Result<std::filesystem::path> unit_folder() {
    auto root = system_root();
    if (!root) return root;
    // The right side has no leading slash on purpose: joining an absolute path would discard the
    // root. A root of /tmp/r gives /tmp/r/etc/systemd/system.
    return *root / "etc/systemd/system";
}

std::string unit_name(std::string_view service) { return fmt::format("{}.service", service); }

// A service name is a file name in the unit folder, never a path.
bool is_unit_service_name(std::string_view name) {
    // Taking each byte as unsigned char keeps std::isalnum defined for bytes above 127. Dots and
    // slashes fail the test, so "../x" and "a.service" are both turned down.
    return !name.empty() && std::ranges::all_of(name, [](unsigned char c) {
        return std::isalnum(c) != 0 || c == '-' || c == '_';
    });
}

std::string first_output_line(std::string_view text) {
    // Without a newline, find gives npos and substr takes the whole text. "active \r\n" comes out
    // as "active", and empty output as an empty string.
    auto line = text.substr(0, text.find('\n'));
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.remove_suffix(1);
    return std::string(line);
}

struct ToolAnswer {
    int exit_code = 0;
    std::string output;
};

// systemctl from the system's tool folder; its standard error comes with its output.
ServiceResult<ToolAnswer> run_systemctl(std::vector<std::string> args) {
    const auto tool = system_tool_folder() / executable_file_name("systemctl");
    auto ran = run_process_for_output(ProcessCommand{
        .program = tool,
        .args = args,
        .no_window = true,
        .errors_with_output = true,
    });
    // Only a run that failed altogether is a fault here. A non-zero exit code goes back to the
    // caller, because is-active ends that way for a service that is merely stopped.
    if (!ran) return service_failure(ServiceFault::Other, std::move(ran.error()));
    return ToolAnswer{ran->exit_code, ran->standard_output};
}

ServiceResult<void> systemctl(std::vector<std::string> args) {
    // Joined before args is moved away, since the error message below still needs the words.
    const auto words = fmt::format("{}", fmt::join(args, " "));
    auto answer = run_systemctl(std::move(args));
    if (!answer) return std::unexpected(std::move(answer.error()));
    if (answer->exit_code == 0) return {};
    const auto said = first_output_line(answer->output);
    auto error = Error(fmt::format("systemctl {} ended with exit code {}", words, answer->exit_code));
    // What systemctl printed first becomes the error, with the exit code sentence as its context;
    // if it printed nothing, that sentence stands alone.
    if (!said.empty()) error = Error(said).context(error.message());
    return service_failure(ServiceFault::Other, std::move(error));
}

Status write_unit(const std::filesystem::path& path, const UnitFile& unit) {
    auto temporary = path;
    // The temporary sits in the same folder, hence on the same file system, and its ending keeps
    // systemd from taking it for a unit: x.service gives x.service.tmp.
    temporary += ".tmp";
    if (auto written = replace_file(path, temporary, unit.text()); !written) return written;
    // systemd reads units as root; other users may see what the service runs.
    std::error_code code;
    std::filesystem::permissions(path, std::filesystem::perms(0644), code);
    if (code) return fail(system_error(code));
    return {};
}

ServiceResult<UnitFile> read_unit(const std::filesystem::path& path) {
    auto text = read_file_if_present(path);
    if (!text) return service_failure(ServiceFault::Other, std::move(text.error()));
    // Two layers: the outer result fails when reading fails, while an empty inner value means
    // there is no file, which callers get as DoesNotExist.
    if (!*text) {
        return service_failure(ServiceFault::DoesNotExist,
                               system_error(std::make_error_code(std::errc::no_such_file_or_directory)));
    }
    return UnitFile::parse(**text);
}

// The rights asked for are checked when the manager opens the service, not again in these methods.
class SystemdService final : public OpenedService {
public:
    SystemdService(std::string name, std::filesystem::path unit) : name_(std::move(name)), unit_(std::move(unit)) {}

    ServiceResult<ServiceStatusReport> query_status() override {
        auto answer = run_systemctl({"is-active", unit_name(name_)});
        if (!answer) return std::unexpected(std::move(answer.error()));
        // The printed word decides, not the exit code, which is non-zero for an inactive or failed
        // unit as well as for real trouble.
        const auto state = first_output_line(answer->output);
        using service_controls::kAcceptShutdown;
        using service_controls::kAcceptStop;
        if (state == "active" || state == "reloading") {
            return ServiceStatusReport{.state = ServiceState::Running, .controls_accepted = kAcceptStop | kAcceptShutdown};
        }
        if (state == "activating") return ServiceStatusReport{.state = ServiceState::StartPending};
        if (state == "deactivating") return ServiceStatusReport{.state = ServiceState::StopPending};
        // systemd keeps a unit that ended badly as "failed"; its process is gone, so callers see
        // it as stopped.
        if (state == "inactive" || state == "failed") return ServiceStatusReport{.state = ServiceState::Stopped};
        return service_failure(ServiceFault::Other, Error(fmt::format("systemctl says the service is {:?}", state)));
    }

    // Success means systemd accepted the job, not that the service is up; query_status shows how
    // far it got.
    ServiceResult<void> start() override { return systemctl({"start", "--no-block", unit_name(name_)}); }

    ServiceResult<void> stop() override { return systemctl({"stop", "--no-block", unit_name(name_)}); }

    // The unit's main process; systemd says 0 while there is none.
    ServiceResult<std::optional<std::uint32_t>> query_process_id() override {
        auto answer = run_systemctl({"show", "--property=MainPID", "--value", unit_name(name_)});
        if (!answer) return std::unexpected(std::move(answer.error()));
        const auto text = first_output_line(answer->output);
        std::uint32_t pid = 0;
        // from_chars stops at the first non-digit, so "12x" is caught by comparing end with the
        // end of the text, and 4294967296 sets error because it doesn't fit 32 bits.
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), pid);
        if (answer->exit_code != 0 || text.empty() || error != std::errc() || end != text.data() + text.size()) {
            return service_failure(ServiceFault::Other, Error(fmt::format("systemctl says the service's process is {:?}", text)));
        }
        if (pid == 0) return std::optional<std::uint32_t>();
        return std::optional(pid);
    }

    ServiceResult<std::string> query_command_line() override {
        auto unit = read_unit(unit_);
        if (!unit) return std::unexpected(std::move(unit.error()));
        // This comes from the unit file, so it shows what is written there, whatever a running
        // process was started with.
        auto line = unit_command_line(*unit);
        if (!line) return service_failure(ServiceFault::Other, std::move(line.error()));
        return std::move(*line);
    }

    ServiceResult<void> change_config(const ServiceConfig& config) override {
        auto unit = read_unit(unit_);
        if (!unit) return std::unexpected(std::move(unit.error()));
        if (auto changed = change_service_unit(*unit, config); !changed) {
            return service_failure(ServiceFault::Other, std::move(changed.error()));
        }
        if (auto written = write_unit(unit_, *unit); !written) {
            return service_failure(ServiceFault::Other, std::move(written.error()));
        }
        // Until it reloads, systemd goes on with the unit as it last loaded it.
        if (auto reloaded = systemctl({"daemon-reload"}); !reloaded) return reloaded;
        // One of the two is sent every time, whatever the setting was before; repeating a setting
        // the unit already has does no harm.
        return systemctl({config.automatic_start ? "enable" : "disable", unit_name(name_)});
    }

    ServiceResult<void> set_failure_actions(const FailureActions& actions) override {
        auto unit = read_unit(unit_);
        if (!unit) return std::unexpected(std::move(unit.error()));
        // The qualifier is needed: inside this class the plain name finds the member function,
        // which hides the free one.
        platform::set_failure_actions(*unit, actions);
        if (auto written = write_unit(unit_, *unit); !written) {
            return service_failure(ServiceFault::Other, std::move(written.error()));
        }
        return systemctl({"daemon-reload"});
    }

    ServiceResult<void> remove() override {
        // Disabling comes first, while the unit file is still there, so the links that start it
        // with the system go before the file they point to. Nothing here stops a running service.
        if (auto disabled = systemctl({"disable", unit_name(name_)}); !disabled) return disabled;
        std::error_code code;
        // remove returns false both for a missing file and for a failure, but only a failure sets
        // code. A file that is already gone therefore counts as removed.
        if (!std::filesystem::remove(unit_, code) && code) {
            return service_failure(ServiceFault::Other, system_error(code));
        }
        return systemctl({"daemon-reload"});
    }

private:
    const std::string name_;
    const std::filesystem::path unit_;
};

// systemd's own test of whether it booted the machine (sd_booted): its runtime folder.
ServiceResult<void> systemd_runs() {
    auto root = system_root();
    if (!root) return service_failure(ServiceFault::Other, std::move(root.error()));
    const auto folder = *root / "run/systemd/system";
    std::error_code code;
    if (std::filesystem::is_directory(folder, code)) return {};
    return service_failure(ServiceFault::ManagerAbsent,
                           Error(fmt::format("there is no {}; on a machine without it, CORVANE_SERVICE_MANAGER=simulated "
                                             "keeps the service in files instead (see the README)",
                                             folder.string()))
                               .context("systemd is not running here"));
}

class SystemdServiceManager final : public ServiceManager {
public:
    // The unit is wanted by the multi-user target, so the system's start starts it.
    ServiceStarting starting(std::string_view name) const override {
        return ServiceStarting{
            .manager = "systemd",
            .with_the_system = true,
            .command = fmt::format("systemctl start {}", name),
            .stop_command = fmt::format("systemctl stop {}", name),
            .status_command = fmt::format("systemctl status {}", name),
        };
    }

    ServiceResult<void> connect(std::uint32_t manager_rights) override {
        // Only the right to create services is checked at this point; open_service checks rights
        // for a single service itself.
        if ((manager_rights & service_access::kManagerCreateService) == 0) return {};
        auto folder = unit_folder();
        if (!folder) return service_failure(ServiceFault::Other, std::move(folder.error()));
        auto allowed = may_change(*folder);
        // No folder for units: most likely no systemd at all, which is what to say then.
        std::error_code code;
        if (!allowed && !std::filesystem::exists(*folder, code)) {
            if (auto running = systemd_runs(); !running) return running;
        }
        // Either success or the refusal from may_change, when the folder exists or systemd runs
        // without it.
        return allowed;
    }

    ServiceResult<std::unique_ptr<OpenedService>> open_service(std::string_view name, std::uint32_t rights) override {
        auto unit = unit_path(name);
        if (!unit) return std::unexpected(std::move(unit.error()));
        std::error_code code;
        // Existence is checked before rights, so a missing service is reported as missing even to
        // a caller who may change nothing.
        if (!std::filesystem::is_regular_file(*unit, code)) {
            // code can be empty although the check said no, for instance when the path is a
            // folder; the fallback keeps the error from reading as success.
            return service_failure(ServiceFault::DoesNotExist,
                                   system_error(code ? code : std::make_error_code(std::errc::no_such_file_or_directory)));
        }
        if (changes_anything(rights)) {
            // The folder is what matters, because replacing or removing a file needs write access
            // to its folder. Opening without rights that change anything skips this.
            if (auto allowed = may_change(unit->parent_path()); !allowed) return std::unexpected(std::move(allowed.error()));
        }
        return std::make_unique<SystemdService>(std::string(name), *unit);
    }

    ServiceResult<std::unique_ptr<OpenedService>> create_service(std::string_view name, const ServiceConfig& config,
                                                                 std::uint32_t) override {
        // A unit nothing would ever run is no installation.
        if (auto running = systemd_runs(); !running) return std::unexpected(std::move(running.error()));
        auto unit_file = unit_path(name);
        if (!unit_file) return std::unexpected(std::move(unit_file.error()));
        std::error_code code;
        // Anything already at that path counts, not just a regular file, so creating never
        // overwrites an existing unit.
        if (std::filesystem::exists(*unit_file, code)) {
            return service_failure(ServiceFault::Exists, system_error(std::make_error_code(std::errc::file_exists)));
        }
        if (auto allowed = may_change(unit_file->parent_path()); !allowed) return std::unexpected(std::move(allowed.error()));
        // Built before anything is written, so a config that cannot become a unit leaves no file
        // behind.
        auto unit = service_unit(config);
        if (!unit) return service_failure(ServiceFault::Other, std::move(unit.error()));
        if (auto written = write_unit(*unit_file, *unit); !written) {
            return service_failure(ServiceFault::Other, std::move(written.error()));
        }
        // All or nothing: a unit that systemd did not take in is not left behind as installed.
        auto loaded = systemctl({"daemon-reload"});
        // Both steps share one result, so either failure leads to the same undo. If enable fails
        // after a good reload, the file is removed, systemd reloads to forget it, and the error
        // from enable is returned; the second reload's own result is dropped so it can't replace
        // that error.
        if (loaded && config.automatic_start) loaded = systemctl({"enable", unit_name(name)});
        if (!loaded) {
            std::filesystem::remove(*unit_file, code);
            (void)systemctl({"daemon-reload"});
            return std::unexpected(std::move(loaded.error()));
        }
        return std::make_unique<SystemdService>(std::string(name), *unit_file);
    }

private:
    // Opening and creating both get their path here, so no unchecked name reaches the file system:
    // "../x" ends as invalid_argument before a path is built.
    static ServiceResult<std::filesystem::path> unit_path(std::string_view name) {
        if (!is_unit_service_name(name)) {
            return service_failure(ServiceFault::Other, system_error(std::make_error_code(std::errc::invalid_argument)));
        }
        auto folder = unit_folder();
        if (!folder) return service_failure(ServiceFault::Other, std::move(folder.error()));
        return *folder / unit_name(name);
    }
};

}  // namespace

Result<std::filesystem::path> service_unit_path() {
    auto folder = unit_folder();
    if (!folder) return folder;
    return *folder / unit_name(kServiceName);
}

// Making the manager runs nothing and touches no files; a missing systemd shows up later, in
// connect or create_service.
std::unique_ptr<ServiceManager> make_systemd_service_manager() { return std::make_unique<SystemdServiceManager>(); }

}  // namespace corvane::platform
