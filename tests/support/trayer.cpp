/*
 * Runs the trayer program as a child process and watches it from outside through an X connection
 * of the test's own. Starting and killing both wait on the system tray's selection: a launch is
 * done once the selection has an owner, and a kill waits for it to become free so that the next
 * launch does not take the old owner for the new one. Looking for docked icons takes two walks of
 * the window tree, first for the windows of trayer's process and then for shown windows of the
 * wanted class below them.
 */
#include "support/trayer.hpp"

#include <csignal>
#include <filesystem>
#include <thread>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace corvane::test {

namespace {

constexpr const char* kTrayer = "/usr/bin/trayer";
// A window manager's frame and a toolkit's sockets lie between the root and a docked icon.
constexpr int kDeepestDocking = 8;

// An empty list means either no children or a window that could not be queried, for example one
// that has just gone. Xlib's array is copied and freed here, so callers have nothing to release.
std::vector<Window> children_of(Display* display, Window window) {
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (XQueryTree(display, window, &root, &parent, &children, &count) == 0) return {};
    std::vector<Window> list(children, children + count);
    if (children != nullptr) XFree(children);
    return list;
}

// Compares as WM_CLASS's first part, res_name; res_class is fetched with it and has to be freed as
// well. Empty when the window has no class.
std::string class_name_of(Display* display, Window window) {
    XClassHint hint{};
    if (XGetClassHint(display, window, &hint) == 0) return {};
    std::string name = hint.res_name != nullptr ? hint.res_name : "";
    if (hint.res_name != nullptr) XFree(hint.res_name);
    if (hint.res_class != nullptr) XFree(hint.res_class);
    return name;
}

// IsViewable needs the window and all its ancestors to be mapped, so an icon inside a hidden frame
// does not count.
bool viewable(Display* display, Window window) {
    XWindowAttributes attributes{};
    return XGetWindowAttributes(display, window, &attributes) != 0 && attributes.map_state == IsViewable;
}

// Shown windows of the class at or below `window`.
void shown_of_class(Display* display, Window window, const std::string& class_name, int depth, std::vector<unsigned long>& found) {
    for (const auto child : children_of(display, window)) {
        if (class_name_of(display, child) == class_name && viewable(display, child)) found.push_back(child);
        // Depth starts at 0, so the walk reaches eight levels down. A window that matched is
        // searched too, since another match may lie inside it.
        if (depth + 1 < kDeepestDocking) shown_of_class(display, child, class_name, depth + 1, found);
    }
}

// The windows at or below `window` that trayer's process made (its panel), by _NET_WM_PID.
void windows_of_process(Display* display, Window window, long pid, int depth, std::vector<Window>& found) {
    for (const auto child : children_of(display, window)) {
        Atom type = 0;
        int format = 0;
        unsigned long count = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        bool ours = false;
        if (XGetWindowProperty(display, child, XInternAtom(display, "_NET_WM_PID", False), 0, 1, False, XA_CARDINAL, &type,
                               &format, &count, &after, &data) == Success &&
            data != nullptr && format == 32 && count == 1) {
            // Xlib hands over format 32 items as an array of long, even where long has 64 bits, so
            // the cast must be to long.
            ours = *reinterpret_cast<const long*>(data) == pid;
        }
        if (data != nullptr) XFree(data);
        if (ours) {
            // The walk stops at a window of the process: shown_of_class searches everything below
            // it later, and listing an inner window as well would count its icons twice.
            found.push_back(child);
        } else if (depth + 1 < kDeepestDocking) {
            windows_of_process(display, child, pid, depth + 1, found);
        }
    }
}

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
    trayer->connection_ = LimitedXDisplay::open(display_name, why);
    // launch asks through connection_, so it must not run without one.
    if (!trayer->connection_) return nullptr;
    if (!trayer->launch(why)) return nullptr;
    return trayer;
}

Trayer::~Trayer() { process_.reset(); }

bool Trayer::selection_owned() const {
    const auto waiting = connection_->waiting("the test looking at the system tray's selection");
    Display* display = connection_->get();
    // Tells that some client owns the tray selection of screen 0, not which one.
    return XGetSelectionOwner(display, XInternAtom(display, "_NET_SYSTEM_TRAY_S0", False)) != 0;
}

bool Trayer::launch(std::string& why) {
    // A panel as desktops set it up: along the bottom edge, 26 pixels high.
    process_ = std::make_unique<BackgroundChild>(kTrayer, std::vector<std::string>{"--edge", "bottom", "--height", "26"}, environment_);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!selection_owned()) {
        // A lost connection ends the wait early, as the selection can no longer be seen.
        if (std::chrono::steady_clock::now() > deadline || connection_->lost()) {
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
    // The server frees the selection when it closes the dead client's connection, which may come a
    // little after the process has gone.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (selection_owned() && std::chrono::steady_clock::now() < deadline && !connection_->lost()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

bool Trayer::restart(std::string& why) { return launch(why); }

std::vector<unsigned long> Trayer::docked(const std::string& class_name) const {
    std::vector<unsigned long> found;
    if (!process_) return found;
    const auto waiting = connection_->waiting("the test looking for the icons docked in trayer");
    Display* display = connection_->get();
    std::vector<Window> panels;
    windows_of_process(display, DefaultRootWindow(display), process_->pid(), 0, panels);
    for (const auto panel : panels) shown_of_class(display, panel, class_name, 0, found);
    return found;
}

}  // namespace corvane::test
