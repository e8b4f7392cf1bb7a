#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/base/error.hpp"
#include "corvane/platform/service_manager.hpp"

// systemd's unit files as the service manager's systemd back end writes and changes them.
namespace corvane::platform {

// A unit file's lines, kept as they are, with settings changed in place: a setting keeps its
// place among its section's lines, a new one goes at the end of its section.
class UnitFile {
public:
    static UnitFile parse(std::string_view text);

    // Every line of the key in the section is replaced by one with the value.
    void set(std::string_view section, std::string_view key, std::string_view value);
    void erase(std::string_view section, std::string_view key);
    std::optional<std::string> get(std::string_view section, std::string_view key) const;

    std::string text() const;

private:
    struct Section {
        std::string name;
        std::vector<std::string> lines;
    };
    Section& section(std::string_view name);

    std::vector<std::string> preamble_;
    std::vector<Section> sections_;
};

// One word of an ExecStart= line: between double quotes, with backslashes, double quotes and
// control characters escaped in C's way, and "%" and "$" doubled so that neither a specifier nor
// a variable is expanded.
std::string exec_word(std::string_view word);

// The words of an ExecStart= line that exec_word wrote; an error for anything else.
Result<std::vector<std::string>> exec_words(std::string_view line);

// The unit of a service as systemd runs it: notified of its readiness, root's for the
// LocalSystem account, wanted by the multi-user target when it starts with the system, and
// stopped by a stop to its main process only (the trays it started keep running).
Result<UnitFile> service_unit(const ServiceConfig& config);

// The command line of the unit's ExecStart=, in the form `command_line` writes; an error for a
// unit without one, or with one that exec_word did not write.
Result<std::string> unit_command_line(const UnitFile& unit);

// Points the unit at the configuration, its description left as it is.
Status change_service_unit(UnitFile& unit, const ServiceConfig& config);

// systemd 252 restarts a failed service after one fixed delay and can only stop restarting
// (a start limit), never slow down: the first delay becomes RestartSec=, and when later
// failures wait longer, the starts that come before that longer wait become the start limit
// within an interval of that wait. So 5 s, 5 s, then 60 s allows three starts a minute, as
// Windows does in the first minute; where Windows then goes on once a minute, systemd gives up
// until the service is started again, and it keeps no day-long reset period.
void set_failure_actions(UnitFile& unit, const FailureActions& actions);

}  // namespace corvane::platform
