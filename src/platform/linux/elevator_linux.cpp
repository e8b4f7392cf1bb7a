#include "corvane/platform/elevator.hpp"

#include <unistd.h>

#include "corvane/platform/environment.hpp"
#include "corvane/platform/process.hpp"

namespace corvane::platform {

namespace {

// pkexec's own exit codes: the person dismissed the prompt or was not allowed; no agent could
// ask or the start itself failed.
constexpr std::int32_t kPkexecRefused = 126;
constexpr std::int32_t kPkexecCouldNotAsk = 127;

constexpr const char* kPkexec = "/usr/bin/pkexec";
constexpr const char* kSystemBus = "/run/dbus/system_bus_socket";

ProcessCommand hidden_command(std::filesystem::path program, std::vector<std::string> words) {
    return ProcessCommand{
        .program = std::move(program),
        .args = std::move(words),
        .no_window = true,
        .null_stdio = true,
    };
}

Result<ElevatedOutcome> run_hidden(const ProcessCommand& command, bool wait) {
    if (!wait) {
        auto started = start_process(command);
        if (!started) return fail(std::move(started.error()));
        return elevated_outcome::Started{};
    }
    auto code = run_process(command);
    if (!code) return fail(std::move(code.error()));
    return elevated_outcome::Exited{static_cast<std::uint32_t>(*code)};
}

// polkit answers on the system bus; without the bus or pkexec nothing could ask anyone.
class PkexecElevator final : public Elevator {
public:
    Result<ElevatedOutcome> run_elevated(const std::filesystem::path& program, const std::vector<std::string>& words,
                                         bool wait) override {
        std::vector<std::string> args{program.string()};
        args.insert(args.end(), words.begin(), words.end());
        const auto command = hidden_command(kPkexec, std::move(args));
        // pkexec tells of the prompt's answer only by its own end, so a start that is not
        // waited for is simply Started, as Windows says when it gives no process to wait on.
        auto outcome = run_hidden(command, wait);
        if (!outcome || !wait) return outcome;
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

class SimulatedElevator final : public Elevator {
public:
    Result<ElevatedOutcome> run_elevated(const std::filesystem::path& program, const std::vector<std::string>& words,
                                         bool wait) override {
        return run_hidden(hidden_command(program, words), wait);
    }
};

}  // namespace

std::shared_ptr<Elevator> system_elevator() {
    if (environment_text("CORVANE_TEST_ELEVATE") == "run") return std::make_shared<SimulatedElevator>();
    if (::access(kPkexec, X_OK) == 0 && ::access(kSystemBus, F_OK) == 0) return std::make_shared<PkexecElevator>();
    return std::make_shared<AbsentElevator>();
}

std::string_view installed_program_name() { return "corvane"; }

}  // namespace corvane::platform
