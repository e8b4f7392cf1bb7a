#pragma once

// Starting a `corvane run --pair` host for a benchmark: as nobody when the benchmark runs as root,
// as a user's own host would run, and reading the pairing link it prints.

#include <unistd.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/child_process.hpp"

namespace corvane::bench {

struct PairingHost {
    std::unique_ptr<test::BackgroundChild> host;
    std::string link;  // corvane://pair?…
};

// `run` is the program followed by its words; nothing when the host prints no pairing link.
inline std::optional<PairingHost> start_pairing_host(std::vector<std::string> run,
                                                     const std::map<std::string, std::string>& environment) {
    PairingHost started;
    if (::geteuid() == 0) {
        run.insert(run.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups"});
        started.host = std::make_unique<test::BackgroundChild>("/usr/bin/setpriv", run, environment);
    } else {
        const auto program = run.front();
        run.erase(run.begin());
        started.host = std::make_unique<test::BackgroundChild>(program, run, environment);
    }
    for (int lines = 0; lines < 200 && started.link.empty(); ++lines) {
        const auto line = started.host->read_line();
        if (line.starts_with("corvane://pair?")) started.link = line;
    }
    if (started.link.empty()) return std::nullopt;
    return started;
}

}  // namespace corvane::bench
