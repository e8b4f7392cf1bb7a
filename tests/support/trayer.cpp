#include "support/trayer.hpp"

#include <csignal>
#include <filesystem>
#include <thread>

#include <X11/Xlib.h>

namespace corvane::test {

namespace {

constexpr const char* kTrayer = "/usr/bin/trayer";

}  // namespace

Trayer::Trayer(std::string display_name, std::map<std::string, std::string> environment)
    : display_name_(std::move(display_name)), environment_(std::move(environment)) {}

std::unique_ptr<Trayer> Trayer::start(const std::string& display_name, const std::map<std::string, std::string>& environment,
                                      std::string& why) {
    if (!std::filesystem::exists(kTrayer)) {
        why = "trayer is not installed";
        return nullptr;
    }
    std::unique_ptr<Trayer> trayer(new Trayer(display_name, environment));
    trayer->display_ = XOpenDisplay(display_name.c_str());
    if (trayer->display_ == nullptr) {
        why = "cannot open the X display " + display_name;
        return nullptr;
    }
    if (!trayer->launch(why)) return nullptr;
    return trayer;
}

Trayer::~Trayer() {
    process_.reset();
    if (display_ != nullptr) XCloseDisplay(display_);
}

bool Trayer::selection_owned() const { return XGetSelectionOwner(display_, XInternAtom(display_, "_NET_SYSTEM_TRAY_S0", False)) != 0; }

bool Trayer::launch(std::string& why) {
    // A panel as desktops set it up: along the bottom edge, 26 pixels high.
    process_ = std::make_unique<BackgroundChild>(kTrayer, std::vector<std::string>{"--edge", "bottom", "--height", "26"}, environment_);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!selection_owned()) {
        if (std::chrono::steady_clock::now() > deadline) {
            why = "trayer did not take the system tray's selection";
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

void Trayer::kill() {
    if (!process_) return;
    process_->signal(SIGKILL);
    (void)process_->wait_for_exit();
    process_.reset();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (selection_owned() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

bool Trayer::restart(std::string& why) { return launch(why); }

}  // namespace corvane::test
