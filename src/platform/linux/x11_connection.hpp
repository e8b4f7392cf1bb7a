#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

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
    // The server named by `name` (":1"), or by DISPLAY when `name` is empty.
    static Result<std::unique_ptr<Connection>> open(std::string_view name = {});
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    ::_XDisplay* get() const { return display_; }
    // Whether the connection to the server broke (the server ended or the socket failed). Xlib
    // would end the process; here the connection goes dead instead: later requests do nothing
    // and their replies read as failures, so its user notices and gives up the connection.
    bool lost() const { return lost_->load(); }
    // The root window of the default screen.
    unsigned long root() const;
    const std::string& name() const { return name_; }

private:
    Connection(::_XDisplay* display, std::string name, std::unique_ptr<std::atomic<bool>> lost)
        : display_(display), name_(std::move(name)), lost_(std::move(lost)) {}

    ::_XDisplay* display_;
    std::string name_;
    std::unique_ptr<std::atomic<bool>> lost_;  // where Xlib's exit handler reports it
};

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
