#include "corvane/platform/elevator.hpp"

#include <chrono>

#include <unistd.h>

#include <fmt/format.h>

#include "corvane/platform/child_process.hpp"
#include "corvane/platform/command_line.hpp"
#include "corvane/platform/environment.hpp"
#include "corvane/platform/files.hpp"
#include "corvane/platform/known_folders.hpp"
#include "corvane/platform/system_error.hpp"

extern char** environ;

namespace corvane::platform {

namespace {

using namespace std::chrono_literals;

// pkexec's own exit codes: the person dismissed the prompt or was not allowed; no agent could
// ask or the start itself failed.
constexpr std::int32_t kPkexecRefused = 126;
constexpr std::int32_t kPkexecCouldNotAsk = 127;

constexpr const char* kPkexec = "/usr/bin/pkexec";
constexpr const char* kSystemBus = "/run/dbus/system_bus_socket";

// A copy that is not waited for is watched this long once it runs: a window that cannot reach
// its desktop has ended by then, and says so by its exit code.
constexpr auto kStartSettles = 2s;
// How long a person may take to answer the prompt before the start counts as made.
constexpr auto kPromptLimit = std::chrono::minutes(10);
constexpr auto kLook = 50ms;

// polkit's action for the installed program: an administrator's password, asked each time, and
// the desktop (DISPLAY, XAUTHORITY) kept for the program's windows, which pkexec clears for
// every program whose action does not allow a GUI.
constexpr std::string_view kActionId = "org.corvane.pkexec.run-corvane";
constexpr std::string_view kExecPathKey = "org.freedesktop.policykit.exec.path";
constexpr std::string_view kAllowGuiKey = "org.freedesktop.policykit.exec.allow_gui";

std::string xml_text(std::string_view text) {
    std::string escaped;
    for (const char c : text) {
        switch (c) {
            case '&': escaped += "&amp;"; break;
            case '<': escaped += "&lt;"; break;
            case '>': escaped += "&gt;"; break;
            case '"': escaped += "&quot;"; break;
            default: escaped += c;
        }
    }
    return escaped;
}

std::string annotation(std::string_view key, std::string_view value) {
    return fmt::format("    <annotate key=\"{}\">{}</annotate>\n", key, xml_text(value));
}

Result<std::filesystem::path> actions_folder() {
    auto root = system_root();
    if (!root) return root;
    return *root / "usr/share/polkit-1/actions";
}

std::filesystem::path action_file(const std::filesystem::path& folder) {
    return folder / fmt::format("{}.policy", kActionId);
}

// Whether one of polkit's actions lets pkexec run the program with its desktop.
bool gui_allowed(const std::filesystem::path& program) {
    const auto folder = actions_folder();
    if (!folder) return false;
    const auto path = annotation(kExecPathKey, program.string());
    const auto gui = annotation(kAllowGuiKey, "true");
    std::error_code code;
    for (const auto& entry : std::filesystem::directory_iterator(*folder, code)) {
        if (entry.path().extension() != ".policy") continue;
        const auto text = read_file_if_present(entry.path());
        if (!text || !*text) continue;
        std::string_view rest = **text;
        for (auto start = rest.find("<action "); start != std::string_view::npos; start = rest.find("<action ")) {
            const auto end = rest.find("</action>", start);
            const auto action = rest.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
            if (action.find(path) != std::string_view::npos && action.find(gui) != std::string_view::npos) return true;
            if (end == std::string_view::npos) break;
            rest = rest.substr(end);
        }
    }
    return false;
}

// The name the process runs under now, as the kernel keeps it (pkexec's, until it becomes the
// program it started).
std::string process_name(ProcessId pid) {
    auto text = read_file_if_present(fmt::format("/proc/{}/comm", pid));
    if (!text || !*text) return {};
    auto name = std::move(**text);
    if (name.ends_with('\n')) name.pop_back();
    return name;
}

// The start that is not waited for: it is made once the copy runs past its prompt and its first
// moments; a declined prompt, a refused one, or a copy that ended at its start says so instead.
Result<ElevatedOutcome> watch_start(const ChildProcess& child, bool through_pkexec) {
    const auto began = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> running_since;
    while (true) {
        if (const auto code = child.exit_code()) {
            if (!running_since && through_pkexec) {
                if (*code == kPkexecRefused) return elevated_outcome::Cancelled{};
                if (*code == kPkexecCouldNotAsk) {
                    return fail("polkit could not ask for an administrator's consent (pkexec ended with 127)");
                }
            }
            if (*code == 0) return elevated_outcome::Exited{0};
            return fail("it ended at its start with exit code {}", *code);
        }
        const auto now = std::chrono::steady_clock::now();
        // pkexec becomes the program itself once the person has said yes.
        if (!running_since && (!through_pkexec || process_name(child.id()) != "pkexec")) running_since = now;
        if (running_since && now - *running_since >= kStartSettles) return elevated_outcome::Started{};
        if (now - began >= kPromptLimit) return elevated_outcome::Started{};
        (void)child.wait_for_end(kLook);
    }
}

Result<ChildProcess> start_hidden(const std::filesystem::path& application, const std::vector<std::string>& words,
                                  std::optional<std::vector<std::string>> environment = std::nullopt) {
    return start_child(ChildStart{
        .application = application,
        .command_line = command_line(application, words),
        .environment = std::move(environment),
    });
}

Result<ElevatedOutcome> wait_for_end(const ChildProcess& child) {
    while (!child.wait_for_end(std::chrono::hours(1))) {
    }
    return elevated_outcome::Exited{child.exit_code().value_or(1)};
}

// polkit answers on the system bus; without the bus or pkexec nothing could ask anyone.
class PkexecElevator final : public Elevator {
public:
    Result<ElevatedOutcome> run_elevated(const std::filesystem::path& program, const std::vector<std::string>& words,
                                         bool wait) override {
        std::vector<std::string> args{program.string()};
        args.insert(args.end(), words.begin(), words.end());
        auto child = start_hidden(kPkexec, args);
        if (!child) return fail(std::move(child.error()));
        if (!wait) return watch_start(*child, true);
        // pkexec tells of the prompt's answer only by its own end.
        auto outcome = wait_for_end(*child);
        const auto code = std::get<elevated_outcome::Exited>(*outcome).code;
        if (code == kPkexecRefused) return elevated_outcome::Cancelled{};
        if (code == kPkexecCouldNotAsk) return fail("polkit could not ask for an administrator's consent (pkexec ended with 127)");
        return outcome;
    }
};

class AbsentElevator final : public Elevator {
public:
    Result<ElevatedOutcome> run_elevated(const std::filesystem::path&, const std::vector<std::string>&, bool) override {
        return fail("no polkit runs on this PC to ask for an administrator's consent");
    }
};

// pkexec's environment for the program, as the simulated elevator gives it: the person's
// language and this build's test settings, and the desktop only where polkit's action for the
// program allows a GUI.
std::vector<std::string> pkexec_environment(const std::filesystem::path& program) {
    const bool gui = gui_allowed(program);
    std::vector<std::string> kept;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const auto name = text.substr(0, text.find('='));
        const bool desktop = name == "DISPLAY" || name == "XAUTHORITY";
        if ((desktop && gui) || name == "PATH" || name == "HOME" || name == "USER" || name == "LOGNAME" ||
            name == "SHELL" || name == "LANG" || name == "LANGUAGE" || name.starts_with("LC_") || name == "TERM" ||
            name.starts_with("CORVANE_")) {
            kept.emplace_back(text);
        }
    }
    return kept;
}

// Runs the copy for real with this process's own rights and pkexec's environment.
class SimulatedElevator final : public Elevator {
public:
    Result<ElevatedOutcome> run_elevated(const std::filesystem::path& program, const std::vector<std::string>& words,
                                         bool wait) override {
        auto child = start_hidden(program, words, pkexec_environment(program));
        if (!child) return fail(std::move(child.error()));
        if (!wait) return watch_start(*child, false);
        return wait_for_end(*child);
    }
};

}  // namespace

std::shared_ptr<Elevator> system_elevator() {
    if (environment_text("CORVANE_TEST_ELEVATE") == "run") return std::make_shared<SimulatedElevator>();
    if (::access(kPkexec, X_OK) == 0 && ::access(kSystemBus, F_OK) == 0) return std::make_shared<PkexecElevator>();
    return std::make_shared<AbsentElevator>();
}

std::string_view installed_program_name() { return "corvane"; }

Status allow_elevated_windows(const std::filesystem::path& program) {
    const auto folder = actions_folder();
    if (!folder) return std::unexpected(folder.error());
    std::error_code code;
    // Without polkit there is no pkexec to tell.
    if (!std::filesystem::is_directory(*folder, code)) return {};
    const auto text = fmt::format(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE policyconfig PUBLIC \"-//freedesktop//DTD PolicyKit Policy Configuration 1.0//EN\"\n"
        " \"http://www.freedesktop.org/standards/PolicyKit/1/policyconfig.dtd\">\n"
        "<policyconfig>\n"
        "  <vendor>Corvane</vendor>\n"
        "  <action id=\"{}\">\n"
        "    <description>Change the Corvane host of this computer</description>\n"
        "    <message>Authentication is needed to change the Corvane host of this computer</message>\n"
        "    <defaults>\n"
        "      <allow_any>auth_admin</allow_any>\n"
        "      <allow_inactive>auth_admin</allow_inactive>\n"
        "      <allow_active>auth_admin</allow_active>\n"
        "    </defaults>\n"
        "{}{}"
        "  </action>\n"
        "</policyconfig>\n",
        kActionId, annotation(kExecPathKey, program.string()), annotation(kAllowGuiKey, "true"));
    auto temporary = action_file(*folder);
    temporary += ".tmp";
    if (auto written = replace_file(action_file(*folder), temporary, text); !written) return written;
    // polkit reads its actions as the user it runs as.
    std::filesystem::permissions(action_file(*folder), std::filesystem::perms(0644), code);
    if (code) return fail(system_error(code));
    return {};
}

Status remove_elevated_windows() {
    const auto folder = actions_folder();
    if (!folder) return std::unexpected(folder.error());
    std::error_code code;
    std::filesystem::remove(action_file(*folder), code);
    if (code) return fail(system_error(code));
    return {};
}

}  // namespace corvane::platform
