#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/child_process.hpp"
#include "support/x_answer_limit.hpp"

// trayer, a system tray from Debian that people run on a plain desktop, on a server of the test's
// own: a panel along the screen's bottom edge that docks icons into it (XEmbed) at the size it
// chooses: their width from their size hints, its own height. A test ends it as a crashing panel
// ends, and starts it again. What the test asks the X server waits at most LimitedXDisplay's limit.
namespace corvane::test {

class Trayer {
public:
    // trayer on the display, once it holds "_NET_SYSTEM_TRAY_S0"; null with `why` set when it
    // is not installed or does not take the selection within 30 s.
    static std::unique_ptr<Trayer> start(const std::string& display_name, const std::map<std::string, std::string>& environment,
                                         std::string& why);
    ~Trayer();
    Trayer(const Trayer&) = delete;
    Trayer& operator=(const Trayer&) = delete;

    // Ends it at once (SIGKILL) and waits until the selection is free.
    void kill();
    // Starts it again after `kill`; false with `why` set when it does not take the selection.
    bool restart(std::string& why);

    // The icons docked in it now, as a person counts them on the panel: shown windows inside
    // trayer's own whose class (WM_CLASS's name) is the one given.
    std::vector<unsigned long> docked(const std::string& class_name) const;

private:
    Trayer(std::string display_name, std::map<std::string, std::string> environment);
    bool launch(std::string& why);
    bool selection_owned() const;

    std::string display_name_;
    std::map<std::string, std::string> environment_;
    std::unique_ptr<LimitedXDisplay> connection_;  // only to look at the selection and the icons
    std::unique_ptr<BackgroundChild> process_;
};

}  // namespace corvane::test
