#include "linux/x11_connection.hpp"

#include <unistd.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <X11/Xlib.h>

namespace corvane::platform::x11 {
namespace {

// Xlib has one error handler per process; it records the first error of each trapped display.
struct Traps {
    std::mutex mutex;
    std::map<::Display*, std::optional<std::string>> first_error;  // trapped displays only
};

Traps& traps() {
    static Traps instance;
    return instance;
}

int record_error(::Display* display, XErrorEvent* event) {
    char text[256] = {};
    XGetErrorText(display, event->error_code, text, sizeof text);
    auto& all = traps();
    std::lock_guard lock(all.mutex);
    const auto found = all.first_error.find(display);
    // An error outside any trap is dropped: the request that caused it already failed on its own.
    if (found != all.first_error.end() && !found->second) found->second = std::string(text);
    return 0;
}

// A broken connection: Xlib calls this, then the display's exit handler, in place of exiting.
int connection_broke(::Display*) { return 0; }

void mark_lost(::Display*, void* loss) {
    auto* record = static_cast<Connection::Loss*>(loss);
    record->on.store(std::this_thread::get_id());
    record->lost.store(true);
}

void install_handlers() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Connections are used from the capture, input, cursor and clipboard threads.
        XInitThreads();
        XSetErrorHandler(record_error);
        XSetIOErrorHandler(connection_broke);
    });
}

}  // namespace

Result<std::unique_ptr<Connection>> Connection::open(std::string_view name) {
    install_handlers();
    std::string display_name(name);
    if (display_name.empty()) {
        const char* from_environment = std::getenv("DISPLAY");
        if (!from_environment || !*from_environment) return fail("no X display: DISPLAY is not set");
        display_name = from_environment;
    }
    ::Display* display = XOpenDisplay(display_name.c_str());
    if (!display) return fail("the X display {} could not be opened", display_name);
    auto loss = std::make_unique<Loss>();
    // Returning from this handler leaves the display dead rather than ending the process.
    XSetIOErrorExitHandler(display, mark_lost, loss.get());
    return std::unique_ptr<Connection>(new Connection(display, display_name, std::move(loss)));
}

Connection::~Connection() {
    // Closing a broken connection takes its lock, which Xlib keeps for the thread that saw it
    // break: anywhere else XCloseDisplay would wait for ever. There only the socket is closed,
    // and the display's memory stays behind, once for each broken connection.
    if (loss_->lost.load() && loss_->on.load() != std::this_thread::get_id()) {
        ::close(ConnectionNumber(display_));
        return;
    }
    XCloseDisplay(display_);
}

unsigned long Connection::root() const { return DefaultRootWindow(display_); }

std::optional<std::pair<int, int>> Connection::pointer_position() const {
    ::Window root_return = 0;
    ::Window child = 0;
    int root_x = 0;
    int root_y = 0;
    int window_x = 0;
    int window_y = 0;
    unsigned buttons = 0;
    if (!XQueryPointer(display_, root(), &root_return, &child, &root_x, &root_y, &window_x, &window_y, &buttons)) {
        return std::nullopt;
    }
    return std::pair{root_x, root_y};
}

bool Connection::events_waiting() const {
    if (lost()) return false;
    XFlush(display_);
    return XQLength(display_) > 0;
}

ErrorTrap::ErrorTrap(::Display* display) : display_(display) {
    install_handlers();
    auto& all = traps();
    std::lock_guard lock(all.mutex);
    all.first_error[display_] = std::nullopt;
}

ErrorTrap::~ErrorTrap() {
    XSync(display_, False);
    auto& all = traps();
    std::lock_guard lock(all.mutex);
    all.first_error.erase(display_);
}

std::optional<std::string> ErrorTrap::error() {
    XSync(display_, False);
    auto& all = traps();
    std::lock_guard lock(all.mutex);
    return all.first_error[display_];
}

}  // namespace corvane::platform::x11
