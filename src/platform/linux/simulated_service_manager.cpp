#include <algorithm>
#include <cctype>
#include <charconv>
#include <cerrno>
#include <climits>
#include <csignal>
#include <filesystem>
#include <optional>
#include <utility>

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "corvane/platform/child_process.hpp"
#include "corvane/platform/command_line.hpp"
#include "corvane/platform/environment.hpp"
#include "corvane/platform/file_lock.hpp"
#include "corvane/platform/files.hpp"
#include "corvane/platform/known_folders.hpp"
#include "corvane/platform/service_manager.hpp"
#include "corvane/platform/system_error.hpp"
#include "linux/service_rights.hpp"
#include "linux/simulated_services.hpp"

// A service manager kept in files, for machines where systemd does not run: each service is one
// JSON record in <system root>/var/lib/corvane-services (how it runs, its failure actions, the
// status its process last reported, and that process), changed under the folder's lock file by
// whichever process acts. Starting runs the service's command line as a process of its own (a
// new session, outside the starter's family, its output appended to <name>.output beside the
// record) with CORVANE_SIMULATED_SERVICE set to its name, and recorded before it runs anything,
// so that one process at most runs the service whatever happens to its starter; what is to run
// before each start runs first in that process's place, to its end, its failure ignored (as
// systemd's "ExecStartPre=-"), but one that takes longer than a start may (systemd's 90 s) is ended
// and the start fails without running the service, as systemd's time-out fails it; the stop
// control is SIGTERM to that process, as systemd sends; the process reports its status into the
// record. A process that
// ended without reporting that it stopped counts as stopped with the exit code of an aborted
// process. Failure actions are kept but not acted on: nothing watches a service between calls.
namespace corvane::platform {

namespace {

using RecordJson = nlohmann::json;

Result<std::filesystem::path> services_folder() {
    auto root = system_root();
    if (!root) return root;
    return *root / "var/lib/corvane-services";
}

bool is_record_name(std::string_view name) {
    return !name.empty() && std::ranges::all_of(name, [](unsigned char c) {
        return std::isalnum(c) != 0 || c == '-' || c == '_';
    });
}

std::string_view state_name(ServiceState state) {
    switch (state) {
        case ServiceState::Stopped: return "stopped";
        case ServiceState::StartPending: return "start-pending";
        case ServiceState::StopPending: return "stop-pending";
        case ServiceState::Running: return "running";
    }
    return "stopped";
}

ServiceState state_from_name(std::string_view name) {
    for (const auto state : {ServiceState::StartPending, ServiceState::StopPending, ServiceState::Running}) {
        if (state_name(state) == name) return state;
    }
    return ServiceState::Stopped;
}

// The kernel's start time of a process (in clock ticks since boot): with the process id, what
// tells a process from a later one that got the same number. None for a process that is gone
// or has ended.
std::optional<std::string> process_start_time(int pid) {
    auto text = read_file_if_present(fmt::format("/proc/{}/stat", pid));
    if (!text || !*text) return std::nullopt;
    const std::string_view stat = **text;
    // The command name in parentheses may hold anything; the fields follow its last ")".
    const auto close = stat.rfind(')');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view rest = stat.substr(close + 1);
    // Field 3 is the state, field 22 the start time.
    std::vector<std::string_view> fields;
    while (!rest.empty() && fields.size() < 20) {
        while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
        const auto end = rest.find(' ');
        fields.push_back(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    }
    if (fields.size() < 20 || fields[0] == "Z" || fields[0] == "X") return std::nullopt;
    return std::string(fields[19]);
}

struct Record {
    ServiceConfig config{};
    std::optional<FailureActions> failure_actions{};
    ServiceStatusReport status{};
    std::optional<int> pid{};
    std::string start_time{};

    // The status with the process's end taken into account.
    ServiceStatusReport current_status() const {
        if (status.state == ServiceState::Stopped) return status;
        if (pid && process_start_time(*pid) == start_time) return status;
        return ServiceStatusReport{.state = ServiceState::Stopped, .exit_code = service_exit_codes::kProcessAborted};
    }
};

RecordJson record_json(const Record& record) {
    RecordJson json{
        {"display_name", record.config.display_name},
        {"command_line", record.config.command_line},
        {"automatic_start", record.config.automatic_start},
        {"account", record.config.account},
        {"start_first", record.config.start_first},
        {"status",
         {{"state", state_name(record.status.state)},
          {"controls_accepted", record.status.controls_accepted},
          {"exit_code", record.status.exit_code},
          {"service_exit_code", record.status.service_exit_code},
          {"wait_hint_ms", record.status.wait_hint_ms}}},
        {"failure_actions", nullptr},
        {"process", nullptr},
    };
    if (record.failure_actions) {
        RecordJson delays = RecordJson::array();
        for (const auto delay : record.failure_actions->restart_delays) delays.push_back(delay.count());
        json["failure_actions"] = {{"reset_period_s", record.failure_actions->reset_period.count()},
                                   {"restart_delays_ms", delays}};
    }
    if (record.pid) json["process"] = {{"pid", *record.pid}, {"start_time", record.start_time}};
    return json;
}

Record record_from_json(const RecordJson& json) {
    Record record;
    record.config = ServiceConfig{
        .display_name = json.at("display_name").get<std::string>(),
        .command_line = json.at("command_line").get<std::string>(),
        .automatic_start = json.at("automatic_start").get<bool>(),
        .account = json.at("account").get<std::string>(),
    };
    // A record written before services had anything to run first has none.
    if (const auto first = json.find("start_first"); first != json.end()) record.config.start_first = first->get<std::string>();
    const auto& status = json.at("status");
    record.status = ServiceStatusReport{
        .state = state_from_name(status.at("state").get<std::string>()),
        .controls_accepted = status.at("controls_accepted").get<std::uint32_t>(),
        .exit_code = status.at("exit_code").get<std::uint32_t>(),
        .service_exit_code = status.at("service_exit_code").get<std::uint32_t>(),
        .wait_hint_ms = status.at("wait_hint_ms").get<std::uint32_t>(),
    };
    if (const auto& actions = json.at("failure_actions"); !actions.is_null()) {
        FailureActions kept{.reset_period = std::chrono::seconds(actions.at("reset_period_s").get<std::int64_t>())};
        for (const auto& delay : actions.at("restart_delays_ms")) {
            kept.restart_delays.emplace_back(delay.get<std::int64_t>());
        }
        record.failure_actions = std::move(kept);
    }
    if (const auto& process = json.at("process"); !process.is_null()) {
        record.pid = process.at("pid").get<int>();
        record.start_time = process.at("start_time").get<std::string>();
    }
    return record;
}

ServiceResult<std::optional<Record>> read_record(const std::filesystem::path& path) {
    auto text = read_file_if_present(path);
    if (!text) return service_failure(ServiceFault::Other, std::move(text.error()));
    if (!*text) return std::optional<Record>();
    try {
        return std::optional<Record>(record_from_json(RecordJson::parse(**text)));
    } catch (const std::exception& error) {
        return service_failure(ServiceFault::Other, Error(fmt::format("{} cannot be read: {}", path.string(), error.what())));
    }
}

ServiceResult<void> write_record(const std::filesystem::path& path, const Record& record) {
    auto temporary = path;
    temporary += ".tmp";
    // Anyone may ask for a service's status: the record is readable the moment it replaces the
    // last one, or another user asking in between would find no service.
    if (auto written = replace_file(path, temporary, record_json(record).dump(2) + "\n", std::filesystem::perms(0644));
        !written) {
        return service_failure(ServiceFault::Other, std::move(written.error()));
    }
    return {};
}

ServiceFailure no_such_service() {
    return ServiceFailure{ServiceFault::DoesNotExist, system_error(std::make_error_code(std::errc::no_such_file_or_directory))};
}

// A record read and written back under the folder's lock.
class LockedRecord {
public:
    static ServiceResult<LockedRecord> open(const std::filesystem::path& folder, std::string_view name) {
        auto lock = FileLock::lock(folder / "manager.lock");
        if (!lock) return service_failure(ServiceFault::Other, std::move(lock.error()));
        const auto path = folder / fmt::format("{}.json", name);
        auto record = read_record(path);
        if (!record) return std::unexpected(std::move(record.error()));
        return LockedRecord(std::move(*lock), path, std::move(*record));
    }

    std::optional<Record>& record() { return record_; }
    const std::filesystem::path& path() const { return path_; }
    ServiceResult<void> save() { return write_record(path_, *record_); }

private:
    LockedRecord(FileLock lock, std::filesystem::path path, std::optional<Record> record)
        : lock_(std::move(lock)), path_(std::move(path)), record_(std::move(record)) {}

    FileLock lock_;
    std::filesystem::path path_;
    std::optional<Record> record_;
};

[[noreturn]] void detached_start_fails(int report, int error) {
    (void)!::write(report, &error, sizeof error);
    ::_exit(127);
}

// Closes every descriptor from 3 up but the two given, in the child of a fork: what it waits
// with must not hold anything of the starter's (a lock above all) while it waits.
bool close_all_but(int keep, int also_keep) {
    const auto [low, high] = std::minmax(keep, also_keep);
    const auto close_from_to = [](int first, int last) {
        return first > last || ::syscall(SYS_close_range, static_cast<unsigned>(first), static_cast<unsigned>(last), 0U) == 0;
    };
    return close_from_to(3, low - 1) && close_from_to(low + 1, high - 1) && close_from_to(high + 1, INT_MAX);
}

void close_quietly(int& descriptor) {
    if (descriptor != -1) ::close(descriptor);
    descriptor = -1;
}

// The service's process, started outside this process's family (a double fork, so that neither
// this process nor its end touches it) but held before it runs the service's program until the
// starter has recorded it: a starter that ends in between (killed, crashed) lets a process go
// that has run nothing, never one that runs unrecorded beside the one the record names.
class HeldStart {
public:
    static Result<HeldStart> start(const std::filesystem::path& application, std::vector<std::string> words,
                                   std::vector<std::string> first_words, std::vector<std::string> environment,
                                   const std::filesystem::path& output) {
        std::vector<char*> argv;
        for (auto& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        std::vector<char*> first_argv;
        for (auto& word : first_words) first_argv.push_back(word.data());
        first_argv.push_back(nullptr);
        std::vector<char*> envp;
        for (auto& entry : environment) envp.push_back(entry.data());
        envp.push_back(nullptr);

        const int first_limit_ticks = first_run_limit_ticks();
        int report[2];
        int go[2];
        if (::pipe2(report, O_CLOEXEC) == -1) return fail(last_system_error());
        if (::pipe2(go, O_CLOEXEC) == -1) {
            const auto error = last_system_error();
            ::close(report[0]);
            ::close(report[1]);
            return fail(error);
        }
        const pid_t first = ::fork();
        if (first == 0) {
            ::close(report[0]);
            ::close(go[1]);
            if (::setsid() == -1) detached_start_fails(report[1], errno);
            const pid_t service = ::fork();
            if (service != 0) {
                // The service's id first, then (from the service) an exec failure or nothing.
                const int id = service;
                (void)!::write(report[1], &id, sizeof id);
                ::_exit(service == -1 ? 127 : 0);
            }
            const int null = ::open("/dev/null", O_RDONLY);
            const int log = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            if (null == -1 || log == -1 || ::dup2(null, 0) == -1 || ::dup2(log, 1) == -1 || ::dup2(log, 2) == -1) {
                detached_start_fails(report[1], errno);
            }
            // As systemd starts a service: with its standard streams and nothing else of the starter's.
            if (!close_all_but(report[1], go[0])) detached_start_fails(report[1], errno);
            char said = 0;
            ssize_t got = 0;
            do {
                got = ::read(go[0], &said, 1);
            } while (got == -1 && errno == EINTR);
            if (got != 1) ::_exit(0);
            sigset_t none;
            ::sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            if (!first_words.empty() && !run_first(first_argv, envp, first_limit_ticks)) {
                detached_start_fails(report[1], ETIMEDOUT);
            }
            ::execve(application.c_str(), argv.data(), envp.data());
            detached_start_fails(report[1], errno);
        }
        const int fork_error = errno;
        ::close(report[1]);
        ::close(go[0]);
        HeldStart held(report[0], go[1]);
        if (first == -1) return fail(system_error(std::error_code(fork_error, std::system_category())));
        while (::waitpid(first, nullptr, 0) == -1 && errno == EINTR) {
        }
        int id = -1;
        if (!read_int(held.report_, id) || id == -1) {
            return fail(system_error(std::make_error_code(std::errc::resource_unavailable_try_again)));
        }
        held.pid_ = id;
        return held;
    }

    HeldStart(HeldStart&& other) noexcept
        : report_(std::exchange(other.report_, -1)), go_(std::exchange(other.go_, -1)), pid_(other.pid_) {}
    HeldStart& operator=(HeldStart&&) = delete;
    HeldStart(const HeldStart&) = delete;
    HeldStart& operator=(const HeldStart&) = delete;
    // Unreleased, the held process ends without running anything.
    ~HeldStart() {
        close_quietly(go_);
        close_quietly(report_);
    }

    int pid() const { return pid_; }

    // Lets the process run the service's program: nothing, or the reason it did not start.
    Status release() {
        constexpr char kGo = 'g';
        const bool told = ::write(go_, &kGo, 1) == 1;
        close_quietly(go_);
        if (!told) return fail(last_system_error());
        // The report pipe closes at a successful exec; an errno on it is the exec's failure.
        int error = 0;
        const bool failed = read_int(report_, error);
        close_quietly(report_);
        if (failed && error == ETIMEDOUT) return fail("what runs before the service did not end in the time a start has");
        if (failed) return fail(system_error(std::error_code(error, std::system_category())));
        return {};
    }

private:
    HeldStart(int report, int go) : report_(report), go_(go) {}

    // How long what runs first may take, in ticks of 20 ms: as long as systemd gives a start
    // (90 s), or CORVANE_TEST_START_LIMIT_MS (from 100 ms to 90 s) for a test that waits less.
    static int first_run_limit_ticks() {
        constexpr int kTick = 20;
        constexpr int kMost = 90'000;
        int limit = kMost;
        if (const auto text = environment_text("CORVANE_TEST_START_LIMIT_MS")) {
            int asked = 0;
            const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), asked);
            if (error == std::errc() && end == text->data() + text->size() && asked >= 100 && asked <= kMost) limit = asked;
        }
        return limit / kTick;
    }

    // What runs before the service, to its end, in a process of its own (the report pipe closes
    // at its exec); its failure does not keep the service from running next. One that has not
    // ended within the limit is ended, and the start fails (false): the starter waits for the
    // service's exec, holding the manager's lock.
    static bool run_first(std::vector<char*>& argv, std::vector<char*>& envp, int limit_ticks) {
        const pid_t first = ::fork();
        if (first == 0) {
            ::execve(argv.front(), argv.data(), envp.data());
            ::_exit(127);
        }
        if (first == -1) return true;
        for (int tick = 0; tick < limit_ticks; ++tick) {
            const pid_t ended = ::waitpid(first, nullptr, WNOHANG);
            if (ended == first || (ended == -1 && errno != EINTR)) return true;
            ::usleep(20'000);
        }
        ::kill(first, SIGKILL);
        while (::waitpid(first, nullptr, 0) == -1 && errno == EINTR) {
        }
        return false;
    }

    // One int whole from the pipe; false at its end first.
    static bool read_int(int descriptor, int& value) {
        std::size_t got = 0;
        while (got < sizeof value) {
            const auto n = ::read(descriptor, reinterpret_cast<char*>(&value) + got, sizeof value - got);
            if (n > 0) {
                got += static_cast<std::size_t>(n);
            } else if (n == 0 || errno != EINTR) {
                return false;
            }
        }
        return true;
    }

    int report_ = -1;
    int go_ = -1;
    int pid_ = -1;
};

class SimulatedService final : public OpenedService {
public:
    SimulatedService(std::filesystem::path folder, std::string name) : folder_(std::move(folder)), name_(std::move(name)) {}

    ServiceResult<ServiceStatusReport> query_status() override {
        auto record = read_record(folder_ / fmt::format("{}.json", name_));
        if (!record) return std::unexpected(std::move(record.error()));
        if (!*record) return std::unexpected(no_such_service());
        return (*record)->current_status();
    }

    ServiceResult<void> start() override {
        auto locked = open_locked();
        if (!locked) return std::unexpected(std::move(locked.error()));
        auto& record = *locked->record();
        if (record.current_status().state != ServiceState::Stopped) {
            return service_failure(ServiceFault::AlreadyRunning, Error("the service is running already"));
        }
        auto words = split_command_line(record.config.command_line);
        if (words.empty() || !words.front().starts_with('/')) {
            return service_failure(ServiceFault::Other, system_error(std::make_error_code(std::errc::no_such_file_or_directory)));
        }
        const std::filesystem::path application = words.front();
        auto first_words = split_command_line(record.config.start_first);
        // Only a program named by its full path runs first, as systemd's unit has it.
        if (!first_words.empty() && !first_words.front().starts_with('/')) first_words.clear();
        auto held = HeldStart::start(application, std::move(words), std::move(first_words),
                                     own_environment_with({fmt::format("{}={}", kSimulatedServiceVariable, name_)}),
                                     folder_ / fmt::format("{}.output", name_));
        if (!held) return service_failure(ServiceFault::Other, std::move(held.error()));
        // The process is recorded before it runs: the record names every process that runs the
        // service, so one more start is refused while it runs.
        const Record before = record;
        record.pid = held->pid();
        // Read while the new process cannot have reported yet: the lock is held.
        record.start_time = process_start_time(held->pid()).value_or("");
        record.status = ServiceStatusReport{.state = ServiceState::StartPending};
        if (auto saved = locked->save(); !saved) return saved;
        if (auto ran = held->release(); !ran) {
            record = before;
            (void)locked->save();
            return service_failure(ServiceFault::Other, std::move(ran.error()));
        }
        return {};
    }

    ServiceResult<void> stop() override {
        auto locked = open_locked();
        if (!locked) return std::unexpected(std::move(locked.error()));
        const auto& record = *locked->record();
        const auto status = record.current_status();
        if (status.state == ServiceState::Stopped) {
            return service_failure(ServiceFault::NotActive, Error("the service is not running"));
        }
        if ((status.controls_accepted & service_controls::kAcceptStop) == 0) {
            return service_failure(ServiceFault::CannotAcceptControl, Error("the service takes no stop now"));
        }
        if (::kill(*record.pid, SIGTERM) == -1) return service_failure(ServiceFault::Other, last_system_error());
        return {};
    }

    ServiceResult<std::optional<std::uint32_t>> query_process_id() override {
        auto record = read_record(folder_ / fmt::format("{}.json", name_));
        if (!record) return std::unexpected(std::move(record.error()));
        if (!*record) return std::unexpected(no_such_service());
        const auto& kept = **record;
        if (kept.current_status().state == ServiceState::Stopped || !kept.pid) return std::optional<std::uint32_t>();
        return std::optional(static_cast<std::uint32_t>(*kept.pid));
    }

    ServiceResult<std::string> query_command_line() override {
        auto record = read_record(folder_ / fmt::format("{}.json", name_));
        if (!record) return std::unexpected(std::move(record.error()));
        if (!*record) return std::unexpected(no_such_service());
        return (*record)->config.command_line;
    }

    ServiceResult<void> change_config(const ServiceConfig& config) override {
        auto locked = open_locked();
        if (!locked) return std::unexpected(std::move(locked.error()));
        auto& record = *locked->record();
        const auto display_name = record.config.display_name;
        record.config = config;
        record.config.display_name = display_name;
        return locked->save();
    }

    ServiceResult<void> set_failure_actions(const FailureActions& actions) override {
        auto locked = open_locked();
        if (!locked) return std::unexpected(std::move(locked.error()));
        locked->record()->failure_actions = actions;
        return locked->save();
    }

    ServiceResult<void> remove() override {
        auto locked = open_locked();
        if (!locked) return std::unexpected(std::move(locked.error()));
        std::error_code code;
        if (!std::filesystem::remove(locked->path(), code) && code) {
            return service_failure(ServiceFault::Other, system_error(code));
        }
        // What the service wrote goes with its record: nothing of a removed service stays (an
        // output file that cannot go is left).
        std::filesystem::remove(folder_ / fmt::format("{}.output", name_), code);
        return {};
    }

private:
    ServiceResult<LockedRecord> open_locked() {
        auto locked = LockedRecord::open(folder_, name_);
        if (!locked) return locked;
        if (!locked->record()) return std::unexpected(no_such_service());
        return locked;
    }

    const std::filesystem::path folder_;
    const std::string name_;
};

class SimulatedServiceManager final : public ServiceManager {
public:
    // Nothing of it runs between this program's calls: no start of the system starts a service,
    // and no command but this program's own starts or stops one. Its record says how the
    // service is and which process runs it.
    ServiceStarting starting(std::string_view name) const override {
        auto folder = folder_for(name);
        return ServiceStarting{
            .manager = "the simulated service manager",
            .with_the_system = false,
            .record = folder ? std::optional(*folder / fmt::format("{}.json", name)) : std::nullopt,
        };
    }

    ServiceResult<void> connect(std::uint32_t manager_rights) override {
        if ((manager_rights & service_access::kManagerCreateService) == 0) return {};
        auto folder = writable_folder();
        if (!folder) return std::unexpected(std::move(folder.error()));
        return {};
    }

    ServiceResult<std::unique_ptr<OpenedService>> open_service(std::string_view name, std::uint32_t rights) override {
        auto folder = folder_for(name);
        if (!folder) return std::unexpected(std::move(folder.error()));
        auto record = read_record(*folder / fmt::format("{}.json", name));
        if (!record) return std::unexpected(std::move(record.error()));
        if (!*record) return std::unexpected(no_such_service());
        if (changes_anything(rights)) {
            if (auto allowed = may_change(*folder); !allowed) return std::unexpected(std::move(allowed.error()));
        }
        return std::make_unique<SimulatedService>(*folder, std::string(name));
    }

    ServiceResult<std::unique_ptr<OpenedService>> create_service(std::string_view name, const ServiceConfig& config,
                                                                 std::uint32_t) override {
        if (!is_record_name(name)) {
            return service_failure(ServiceFault::Other, system_error(std::make_error_code(std::errc::invalid_argument)));
        }
        auto folder = writable_folder();
        if (!folder) return std::unexpected(std::move(folder.error()));
        auto locked = LockedRecord::open(*folder, name);
        if (!locked) return std::unexpected(std::move(locked.error()));
        if (locked->record()) {
            return service_failure(ServiceFault::Exists, system_error(std::make_error_code(std::errc::file_exists)));
        }
        locked->record() = Record{.config = config};
        if (auto saved = locked->save(); !saved) return std::unexpected(std::move(saved.error()));
        return std::make_unique<SimulatedService>(*folder, std::string(name));
    }

private:
    static ServiceResult<std::filesystem::path> folder_for(std::string_view name) {
        if (!is_record_name(name)) {
            return service_failure(ServiceFault::Other, system_error(std::make_error_code(std::errc::invalid_argument)));
        }
        auto folder = services_folder();
        if (!folder) return service_failure(ServiceFault::Other, std::move(folder.error()));
        return *folder;
    }

    // The folder, made by the first administrator who needs it.
    static ServiceResult<std::filesystem::path> writable_folder() {
        auto folder = services_folder();
        if (!folder) return service_failure(ServiceFault::Other, std::move(folder.error()));
        std::error_code code;
        std::filesystem::create_directories(*folder, code);
        if (code == std::errc::permission_denied || code == std::errc::operation_not_permitted ||
            code == std::errc::read_only_file_system) {
            return service_failure(ServiceFault::AccessDenied, system_error(code));
        }
        if (auto allowed = may_change(*folder); !allowed) return std::unexpected(std::move(allowed.error()));
        return *folder;
    }
};

}  // namespace

bool simulated_services_chosen() { return environment_text("CORVANE_SERVICE_MANAGER") == "simulated"; }

Status report_simulated_status(std::string_view name, const ServiceStatusReport& report) {
    auto folder = services_folder();
    if (!folder) return std::unexpected(std::move(folder.error()));
    auto locked = LockedRecord::open(*folder, name);
    if (!locked) return fail(std::move(locked.error().error));
    auto& record = locked->record();
    if (!record) return fail("the service {} is not installed", name);
    if (record->pid != static_cast<int>(::getpid())) return fail("this process is not the one the manager started");
    record->status = report;
    if (report.state == ServiceState::Stopped) {
        record->pid.reset();
        record->start_time.clear();
    }
    if (auto saved = locked->save(); !saved) return fail(std::move(saved.error().error));
    return {};
}

std::unique_ptr<ServiceManager> make_simulated_service_manager() { return std::make_unique<SimulatedServiceManager>(); }

ServiceManager& system_service_manager() {
    static const auto systemd = make_systemd_service_manager();
    static const auto simulated = make_simulated_service_manager();
    return simulated_services_chosen() ? *simulated : *systemd;
}

}  // namespace corvane::platform
