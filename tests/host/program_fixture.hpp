#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "support/child_process.hpp"

namespace corvane::test {

// Runs build/corvane in a world of its own: user folders and the per-machine root inside a
// temporary folder, no colours, no filter variable unless a test sets them.
class ProgramFixture : public ::testing::Test {
protected:
    // The child's environment; `extra` adds or replaces variables, "<unset>" removes one.
    std::map<std::string, std::string> environment(const std::map<std::string, std::string>& extra = {}) const {
        std::map<std::string, std::string> variables{
            {"PATH", "/usr/bin:/bin"},
            {"HOME", (temp_.path() / "home").string()},
            {"APPDATA", (temp_.path() / "appdata").string()},
            {"LOCALAPPDATA", (temp_.path() / "localappdata").string()},
            {"CORVANE_SYSTEM_ROOT", (temp_.path() / "root").string()},
            {"NO_COLOR", "1"},
        };
        for (const auto& [name, value] : extra) variables[name] = value;
        for (auto it = variables.begin(); it != variables.end();) {
            it = it->second == "<unset>" ? variables.erase(it) : std::next(it);
        }
        return variables;
    }

    ChildResult run(const std::vector<std::string>& words, const std::map<std::string, std::string>& extra = {}) const {
        return run_child(corvane_program(), words, environment(extra));
    }

    // The host state folder this process's account gets without --state (no service here).
    std::filesystem::path host_folder() const {
        if (::geteuid() == 0) return temp_.path() / "root/opt/Corvane/state/host";
        return temp_.path() / "appdata/Corvane/host";
    }

    const std::filesystem::path& temp() const { return temp_.path(); }

private:
    TempFolder temp_;
};

}  // namespace corvane::test
