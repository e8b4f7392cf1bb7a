#include "linux/x11_connection.hpp"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "corvane/base/thread_name.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/Xge.h>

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

struct Opening;
// The opening the calling thread opens and sets up a display for.
thread_local Opening* opening_here = nullptr;
[[noreturn]] void give_up_opening(Opening& opening);

// A broken connection: Xlib calls this, then the display's exit handler, in place of exiting.
// A display that breaks while it opens or is set up is given up instead: inside XOpenDisplay it
// still has Xlib's own exit handler, which ends the process, and when the set-up's question to
// the generic event extension finds no answer, libXext frees the display's entry on its list
// and leaves it listed, for the next thread that walks the list to fall over.
int connection_broke(::Display*) {
    if (opening_here) give_up_opening(*opening_here);
    return 0;
}

void mark_lost(::Display*, void* loss) {
    auto* record = static_cast<Connection::Loss*>(loss);
    record->on.store(std::this_thread::get_id());
    record->lost.store(true);
}

// xcb writes to the server with writev, which raises SIGPIPE when the server went away just before
// (after xcb last looked for its end): by default that ends the process. Ignored, the write fails
// and the connection breaks as it does when a read finds the end. The programs this process
// starts get the default back.
void ignore_broken_pipes() {
    struct sigaction current {};
    if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        ::sigaction(SIGPIPE, &ignore, nullptr);
    }
}

void install_handlers() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Connections are used from the capture, input, cursor and clipboard threads.
        XInitThreads();
        XSetErrorHandler(record_error);
        XSetIOErrorHandler(connection_broke);
        ignore_broken_pipes();
    });
}

// The sockets of the open connections, for a cut, and whether it came; and whether a display's
// turn is taken. Never destroyed: a cut may come while the program's static objects go.
struct Registry {
    std::mutex mutex;
    std::condition_variable changed;  // an opening finished, the turn was given back, or the cut came
    std::set<int> sockets;
    bool cut = false;
    bool turn_taken = false;
};

Registry& registry() {
    static auto* const instance = new Registry;
    return *instance;
}

std::unexpected<Error> cut_off(const std::string& name) {
    return fail("the X display {} is no longer reached: the program is ending", name);
}

// Only the reading side is shut: every wait for the server (a reply, an event, room to write)
// also waits to read, and then finds the end of the connection; a write never meets a closed
// socket, which would raise SIGPIPE.
void cut_socket(int socket) { ::shutdown(socket, SHUT_RD); }

// One opening: XOpenDisplay waits for the server's greeting, for ever when the server does not
// answer, on a socket nobody else knows of yet. It runs on a thread of its own, which the caller
// waits for only until a cut; an opening left behind closes what it opened once it returns. The
// display is opened and set up in the process's turn, which the opening holds until it is done.
struct Opening {
    explicit Opening(DisplayTurn taken) : turn(std::move(taken)) {}

    DisplayTurn turn;
    std::unique_ptr<Connection::Loss> loss = std::make_unique<Connection::Loss>();
    ::Display* display = nullptr;
    bool done = false;
    bool left = false;      // its caller stopped waiting: the cut came
    bool given_up = false;  // the server went away while it opened: its thread never returns
};

// The server went away after its greeting, while Xlib or the set-up asked their first questions:
// nothing waits for the half-made display, and its thread sleeps for good on it, holding nothing
// another thread waits for. Once at most for each server that goes away, as openings take turns.
void give_up_opening(Opening& opening) {
    opening_here = nullptr;
    {
        auto& all = registry();
        const std::lock_guard lock(all.mutex);
        opening.given_up = true;
        opening.done = true;
        all.changed.notify_all();
    }
    opening.turn.give_back();
    for (;;) ::pause();
}

// The display, open and set up, or none.
::Display* open_and_set_up(Opening& opening, const std::string& name) {
    opening_here = &opening;
    ::Display* display = XOpenDisplay(name.c_str());
    if (display) {
        // Returning from this handler leaves the display dead rather than ending the process.
        XSetIOErrorExitHandler(display, mark_lost, opening.loss.get());
        set_up_display(display);
    }
    opening_here = nullptr;
    return display;
}

void open_here(Opening& opening, const std::string& name) {
    ::Display* display = open_and_set_up(opening, name);
    auto& all = registry();
    std::unique_lock lock(all.mutex);
    if (opening.left) {
        lock.unlock();
        if (display) XCloseDisplay(display);
    } else {
        opening.display = display;
        opening.done = true;
        all.changed.notify_all();
        lock.unlock();
    }
    opening.turn.give_back();
}

struct Opened {
    ::Display* display;
    std::unique_ptr<Connection::Loss> loss;
};

std::string seconds_text(std::chrono::milliseconds span) { return fmt::format("{:g} s", span.count() / 1000.0); }

Result<Opened> open_display(const std::string& name, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    DisplayTurn turn(deadline);
    auto& all = registry();
    {
        const std::lock_guard lock(all.mutex);
        if (all.cut) return cut_off(name);
    }
    // Held by an opening whose own server has not greeted it (another server's, it may be).
    if (!turn.taken()) {
        return fail("the X display {} could not be opened: an earlier opening in this program has waited for its X "
                    "server's greeting for longer than {}",
                    name, seconds_text(limit));
    }
    auto opening = std::make_shared<Opening>(std::move(turn));
    std::thread opener;
    try {
        opener = start_thread("corvane-x-open", [opening, name] { open_here(*opening, name); });
    } catch (const std::system_error& error) {
        return fail(Error(fmt::format("the X display {} could not be opened", name), {error.what()}));
    }
    std::unique_lock lock(all.mutex);
    all.changed.wait_until(lock, deadline, [&] { return opening->done || all.cut; });
    if (!opening->done) {
        opening->left = true;
        const bool cut = all.cut;
        lock.unlock();
        opener.detach();
        if (cut) return cut_off(name);
        return fail("the X display {} did not answer within {}: its X server may be stopped or hung", name,
                    seconds_text(limit));
    }
    lock.unlock();
    if (opening->given_up) {
        opener.detach();
        return fail("the X display {} went away while it was opened", name);
    }
    opener.join();
    if (!opening->display) return fail("the X display {} could not be opened", name);
    return Opened{opening->display, std::move(opening->loss)};
}

}  // namespace

Result<std::unique_ptr<Connection>> Connection::open(std::string_view name, std::chrono::milliseconds greeting_limit) {
    install_handlers();
    std::string display_name(name);
    if (display_name.empty()) {
        const char* from_environment = std::getenv("DISPLAY");
        if (!from_environment || !*from_environment) return fail("no X display: DISPLAY is not set");
        display_name = from_environment;
    }
    auto opened = open_display(display_name, greeting_limit);
    if (!opened) return std::unexpected(std::move(opened.error()));
    ::Display* display = opened->display;
    std::unique_ptr<Connection> connection(new Connection(display, display_name, std::move(opened->loss)));
    auto& all = registry();
    {
        const std::lock_guard lock(all.mutex);
        if (!all.cut) {
            all.sockets.insert(ConnectionNumber(display));
            return connection;
        }
    }
    // Cut while it opened: it goes at once, without waiting for the server.
    cut_socket(ConnectionNumber(display));
    return cut_off(display_name);
}

void cut_connections() {
    auto& all = registry();
    const std::lock_guard lock(all.mutex);
    all.cut = true;
    for (const int socket : all.sockets) cut_socket(socket);
    all.changed.notify_all();
}

Connection::~Connection() {
    // What is still to be sent goes while a cut can reach the socket: XCloseDisplay waits for the
    // server to take it, and one that does not answer (stopped, hung) would hold the close for as
    // long as it does, past the program's end. The close's own wait then finds nothing to send.
    if (!loss_->lost.load()) XSync(display_, False);
    {
        // Out of the cut's reach before its socket closes, so that a cut never meets another
        // file under the same number.
        auto& all = registry();
        const std::lock_guard lock(all.mutex);
        all.sockets.erase(ConnectionNumber(display_));
    }
    // Closing a broken connection takes its lock, which Xlib keeps for the thread that saw it
    // break: anywhere else XCloseDisplay would wait for ever.
    if (loss_->lost.load() && loss_->on.load() != std::this_thread::get_id()) {
        leave_behind();
        return;
    }
    // After a cut, or past the limit, the turn may be held by a close or an opening that waits for
    // a server that does not answer, and the program's end does not wait for it.
    const DisplayTurn turn(std::chrono::steady_clock::now() + kGreetingLimit);
    if (!turn.taken()) {
        leave_behind();
        return;
    }
    XCloseDisplay(display_);
}

// The display's memory stays behind, once for each connection left so, and with it the record its
// exit handler writes to: the handler stays set on the display.
void Connection::leave_behind() {
    ::close(ConnectionNumber(display_));
    static_cast<void>(loss_.release());
}

DisplayTurn::DisplayTurn() : DisplayTurn(std::chrono::steady_clock::time_point::max()) {}

DisplayTurn::DisplayTurn(std::chrono::steady_clock::time_point deadline) {
    auto& all = registry();
    std::unique_lock lock(all.mutex);
    const auto free = [&] { return !all.turn_taken || all.cut; };
    if (deadline == std::chrono::steady_clock::time_point::max()) {
        all.changed.wait(lock, free);
    } else {
        all.changed.wait_until(lock, deadline, free);
    }
    if (all.turn_taken) return;
    all.turn_taken = true;
    taken_ = true;
}

DisplayTurn::DisplayTurn(DisplayTurn&& other) noexcept : taken_(std::exchange(other.taken_, false)) {}

void DisplayTurn::give_back() {
    if (!std::exchange(taken_, false)) return;
    auto& all = registry();
    const std::lock_guard lock(all.mutex);
    all.turn_taken = false;
    all.changed.notify_all();
}

// libXext's list of the displays that use the generic event extension is the record it frees when
// its last display closes: every other extension of libXext's kind (XTest, RandR, MIT-SHM, the
// screen saver's) joins it on a display's first use, from whichever thread makes that use, and a
// close on another thread could free the list under that join. A display on the list from its
// opening to its closing, both in turn, keeps it alive while the display may join anything, so
// the list is made and freed only in turn. The display's one question to the extension, asked
// as it joins, is asked here too, where an opening whose server does not answer it is given up.
void set_up_display(::Display* display) {
    int event_base = 0;
    int error_base = 0;
    XGEQueryExtension(display, &event_base, &error_base);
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
