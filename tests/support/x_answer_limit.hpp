#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

struct _XDisplay;

// A test's own connection to its X server whose waits for the server have a limit. Xlib waits for
// ever for a server that does not answer (stopped, hung, or held by another client's grab), and a
// test that waits so prints nothing until ctest ends it. Here a wait that passes the limit cuts the
// connection: the call returns as if the server had gone, every later call on the connection fails
// at once, and the test fails saying what waited for how long.
namespace corvane::test {

class LimitedXDisplay {
public:
    static constexpr std::chrono::milliseconds kAnswerLimit{30000};

    // The display, once the server has greeted it within the limit; null with `why` set.
    static std::unique_ptr<LimitedXDisplay> open(const std::string& name, std::string& why,
                                                 std::chrono::milliseconds limit = kAnswerLimit);
    // Closes the connection; a server that does not take the close within the limit is left.
    ~LimitedXDisplay();
    LimitedXDisplay(const LimitedXDisplay&) = delete;
    LimitedXDisplay& operator=(const LimitedXDisplay&) = delete;

    ::_XDisplay* get() const { return display_; }
    const std::string& name() const { return name_; }
    // Whether the connection was cut (or broke): its calls do nothing any more.
    bool lost() const;

    // Holds the limit over the calls made while it lives, which wait for the server; `what` says
    // what they ask for in the failure's words.
    class Waiting {
    public:
        Waiting(LimitedXDisplay& display, std::string what);
        ~Waiting();
        Waiting(const Waiting&) = delete;
        Waiting& operator=(const Waiting&) = delete;

    private:
        LimitedXDisplay& display_;
    };
    Waiting waiting(std::string what) { return Waiting(*this, std::move(what)); }

private:
    LimitedXDisplay(::_XDisplay* display, std::string name, std::chrono::milliseconds limit);
    void watch();
    static void connection_broke(::_XDisplay* display, void* self);

    ::_XDisplay* display_;
    const std::string name_;
    const std::chrono::milliseconds limit_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    // All guarded by mutex_: the wait under way (the outermost of those nested), what waited in
    // vain, whether the connection is dead, and whether the object goes.
    std::optional<std::string> waiting_for_;
    std::chrono::steady_clock::time_point deadline_{};
    int depth_ = 0;
    std::optional<std::string> cut_for_;
    bool lost_ = false;
    bool ending_ = false;
    std::thread watcher_;
};

}  // namespace corvane::test
