#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "corvane/base/error.hpp"

// Xlib's own header defines macros (Status, Bool, None, Success) that clash with ordinary names,
// so headers only name its two types; sources include <X11/Xlib.h> after every other header.
struct _XDisplay;

// What every X11-backed part of the Linux layer shares: a connection to the X server that stands
// for the Windows desktop (displays, capture, input, cursor, clipboard), and protocol errors
// turned into results instead of Xlib's default, which ends the process.
namespace corvane::platform::x11 {

class Connection {
public:
    // How long an opening waits for its server's greeting (and for the process's turn to open).
    static constexpr std::chrono::milliseconds kGreetingLimit{30000};

    // The server named by `name` (":1"), or by DISPLAY when `name` is empty. A server that does not
    // greet within the limit fails the opening with words that say so; the opening left behind
    // closes what it opened if its server ever greets.
    static Result<std::unique_ptr<Connection>> open(std::string_view name = {},
                                                    std::chrono::milliseconds greeting_limit = kGreetingLimit);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    ::_XDisplay* get() const { return display_; }
    // Whether the connection to the server broke (the server ended or the socket failed). Xlib
    // would end the process; here the connection goes dead instead: later requests on the thread
    // that saw it break do nothing and their replies read as failures. On any other thread Xlib
    // waits for ever for the broken connection's lock, so its user looks here before each use
    // and, once it is lost, makes no call on it again: it drops it and opens another.
    bool lost() const { return loss_->lost.load(); }
    // The root window of the default screen.
    unsigned long root() const;
    // The pointer's place on the root window, or nothing when it is on another screen or the
    // request failed.
    std::optional<std::pair<int, int>> pointer_position() const;
    // Sends what was asked so far and tells whether events wait in Xlib's own queue (read while
    // it waited for a reply, so that the connection's descriptor no longer shows them); false
    // once the server is lost.
    bool events_waiting() const;
    const std::string& name() const { return name_; }

    // Where Xlib's exit handler reports the break, and on which thread Xlib saw it.
    struct Loss {
        std::atomic<std::thread::id> on{};
        std::atomic<bool> lost{false};
    };

private:
    Connection(::_XDisplay* display, std::string name, std::unique_ptr<Loss> loss)
        : display_(display), name_(std::move(name)), loss_(std::move(loss)) {}
    // Closes the socket alone, where XCloseDisplay would wait for ever.
    void leave_behind();

    ::_XDisplay* display_;
    std::string name_;
    std::unique_ptr<Loss> loss_;
};

// The process's turn to open, set up or close an X display, held while the object lives. Xlib's
// extension libraries keep process-wide records of the displays that use them, which a display's
// first use of an extension joins, and some free a record whenever its last display closes, while
// another thread may be reading it: taken in turn, these steps never meet. Every `Connection`
// opens and closes in turn, and a display opened elsewhere (a toolkit's own) must too. Waits for
// the turn; after a cut only while nobody holds it, and then `taken()` is false.
class DisplayTurn {
public:
    DisplayTurn();
    // Waits at most until the deadline: then, as after a cut, `taken()` is false.
    explicit DisplayTurn(std::chrono::steady_clock::time_point deadline);
    ~DisplayTurn() { give_back(); }
    DisplayTurn(DisplayTurn&& other) noexcept;
    DisplayTurn(const DisplayTurn&) = delete;
    DisplayTurn& operator=(const DisplayTurn&) = delete;
    DisplayTurn& operator=(DisplayTurn&&) = delete;

    bool taken() const { return taken_; }
    void give_back();

private:
    bool taken_ = false;
};

// What a display is given in its turn as it opens, for the records above: a display opened
// elsewhere is given it too.
void set_up_display(::_XDisplay* display);

// Cuts every connection of this process to an X server, as if its server had gone away, and
// refuses every later `Connection::open`. A server that stops answering (hung, or stopped) holds
// each call that waits for its answer for as long as it does, and an opening for as long as it
// does not greet: the cut ends those waits at once, each call then failing as it does when the
// server ends, so that the program's end need not wait for its X server. For the program's end
// only: nothing undoes it.
void cut_connections();

// Collects the protocol errors the server reports for requests made on `display` while the trap
// lives. `error()` waits for the server to answer everything sent so far, then gives the first
// error's text ("BadWindow (invalid Window parameter)") or none.
class ErrorTrap {
public:
    explicit ErrorTrap(::_XDisplay* display);
    ~ErrorTrap();
    ErrorTrap(const ErrorTrap&) = delete;
    ErrorTrap& operator=(const ErrorTrap&) = delete;

    std::optional<std::string> error();

private:
    ::_XDisplay* display_;
};

}  // namespace corvane::platform::x11
