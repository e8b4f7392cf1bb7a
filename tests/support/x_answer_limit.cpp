#include "support/x_answer_limit.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <utility>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <X11/Xlib.h>

namespace corvane::test {

namespace {

std::string seconds_text(std::chrono::milliseconds limit) { return fmt::format("{:g} s", limit.count() / 1000.0); }

// An opening the test stopped waiting for: whoever finishes last closes what was opened.
struct Opening {
    std::mutex mutex;
    std::condition_variable done_changed;
    Display* display = nullptr;
    bool done = false;
    bool abandoned = false;
};

// Says what broke and returns: the display's exit handler then leaves it dead.
int report_broken_connection(Display* display) {
    std::fprintf(stderr, "The test's connection to the X server %s broke.\n", DisplayString(display));
    return 0;
}

// Xlib's own handler of a broken connection ends the process: where no other handler is set
// (the program's X layer sets one that returns), one that returns is.
void keep_the_test_alive_when_a_connection_breaks() {
    static std::once_flag once;
    std::call_once(once, [] {
        const auto current = XSetIOErrorHandler(nullptr);
        const auto xlibs_own = XSetIOErrorHandler(current);
        if (current == xlibs_own) XSetIOErrorHandler(report_broken_connection);
    });
}

}  // namespace

std::unique_ptr<LimitedXDisplay> LimitedXDisplay::open(const std::string& name, std::string& why,
                                                       std::chrono::milliseconds limit) {
    keep_the_test_alive_when_a_connection_breaks();
    // XOpenDisplay waits for the server's greeting without a limit of its own.
    auto opening = std::make_shared<Opening>();
    std::thread([opening, name] {
        Display* display = XOpenDisplay(name.c_str());
        const std::lock_guard lock(opening->mutex);
        if (opening->abandoned) {
            if (display != nullptr) XCloseDisplay(display);
            return;
        }
        opening->display = display;
        opening->done = true;
        opening->done_changed.notify_all();
    }).detach();
    std::unique_lock lock(opening->mutex);
    if (!opening->done_changed.wait_for(lock, limit, [&] { return opening->done; })) {
        opening->abandoned = true;
        why = fmt::format("the X server {} did not greet the test within {}", name, seconds_text(limit));
        return nullptr;
    }
    if (opening->display == nullptr) {
        why = "cannot open the X display " + name;
        return nullptr;
    }
    return std::unique_ptr<LimitedXDisplay>(new LimitedXDisplay(opening->display, name, limit));
}

LimitedXDisplay::LimitedXDisplay(Display* display, std::string name, std::chrono::milliseconds limit)
    : display_(display), name_(std::move(name)), limit_(limit) {
    // Returning from this handler leaves the connection dead instead of ending the test program.
    XSetIOErrorExitHandler(display_, &LimitedXDisplay::connection_broke, this);
    watcher_ = std::thread([this] { watch(); });
}

LimitedXDisplay::~LimitedXDisplay() {
    {
        // What is still to be sent goes first, within the limit: the close then waits for nothing.
        const auto closing = waiting("the test's last requests");
        XSync(display_, False);
    }
    XCloseDisplay(display_);
    {
        const std::lock_guard lock(mutex_);
        ending_ = true;
    }
    changed_.notify_all();
    watcher_.join();
}

bool LimitedXDisplay::lost() const {
    const std::lock_guard lock(mutex_);
    return lost_;
}

void LimitedXDisplay::connection_broke(Display*, void* self) {
    auto* display = static_cast<LimitedXDisplay*>(self);
    const std::lock_guard lock(display->mutex_);
    display->lost_ = true;
}

void LimitedXDisplay::watch() {
    // A look a few times a second, rather than a wake-up at each call: the test's calls come
    // often and the limit is long.
    constexpr std::chrono::milliseconds kLook{100};
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait_for(lock, std::min(kLook, limit_), [&] { return ending_; });
        if (ending_) return;
        if (!waiting_for_ || std::chrono::steady_clock::now() < deadline_) continue;
        // Said at once: the test may be held by something else afterwards.
        cut_for_ = *waiting_for_;
        std::fprintf(stderr, "The X server %s did not answer %s within %s: the test cuts its connection to it.\n",
                     name_.c_str(), waiting_for_->c_str(), seconds_text(limit_).c_str());
        ::shutdown(ConnectionNumber(display_), SHUT_RDWR);
        waiting_for_.reset();
    }
}

LimitedXDisplay::Waiting::Waiting(LimitedXDisplay& display, std::string what) : display_(display) {
    {
        const std::lock_guard lock(display_.mutex_);
        // Calls within a wait already limited stay within the outer one.
        if (display_.depth_++ > 0) return;
        display_.waiting_for_ = std::move(what);
        display_.deadline_ = std::chrono::steady_clock::now() + display_.limit_;
    }
}

LimitedXDisplay::Waiting::~Waiting() {
    std::optional<std::string> cut;
    {
        const std::lock_guard lock(display_.mutex_);
        if (--display_.depth_ > 0) return;
        display_.waiting_for_.reset();
        cut = std::exchange(display_.cut_for_, std::nullopt);
    }
    if (cut) {
        ADD_FAILURE() << "the X server " << display_.name_ << " did not answer " << *cut << " within "
                      << seconds_text(display_.limit_) << ": the test cut its connection to it";
    }
}

}  // namespace corvane::test
