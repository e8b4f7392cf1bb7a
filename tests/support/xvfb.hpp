#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::test {

// An X server of the test's own: Xvfb on a display number it picks itself (-displayfd), so tests
// run in parallel and nothing has to run before them. -noreset keeps what was drawn, the root's
// colours and the carved monitors when the last client disconnects. The server is stopped with
// the object.
class Xvfb {
public:
    struct Options {
        int width = 1920;
        int height = 1080;
        int depth = 24;
        // A server as display managers start them (-auth): it refuses every client that does
        // not show the cookie of auth_file(), which XAUTHORITY names to Xlib.
        bool needs_cookie = false;
    };

    // The running server, or a null pointer with `why` set when Xvfb is not installed or does not
    // start (a test then skips with that reason).
    static std::unique_ptr<Xvfb> start(const Options& options, std::string& why);
    static std::unique_ptr<Xvfb> start(std::string& why) { return start(Options{}, why); }
    ~Xvfb();
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;

    // ":N", for DISPLAY or XOpenDisplay.
    const std::string& display() const { return display_; }
    // The cookie file of a server that needs one (for XAUTHORITY), else empty. It is removed
    // with the object.
    const std::string& auth_file() const { return auth_file_; }
    // The server's process (for its processor time), or -1 once it was killed.
    int pid() const { return pid_; }

    // Carves a RandR monitor out of the screen: geometry as "1280/340x720/190+0+0" (pixels, then
    // millimetres, then the offset); the first monitor takes the screen's one output ("screen"),
    // later ones none. Gives false with xrandr's words in `why` when it fails.
    bool set_monitor(std::string_view name, std::string_view geometry, std::string& why);
    bool delete_monitor(std::string_view name, std::string& why);

    // Ends the server now, as an X restart or a log-out would, and waits for it; its clients'
    // connections break. Later calls find no server. Until this object goes, its display number
    // stays taken (this process holds the server's socket name), so that a client that tries
    // again cannot reach another test's server started meanwhile on the same number.
    void kill_server();
    // Starts a server again on the killed one's display number, as an X server that restarts
    // comes back: clients that open the display anew reach the new one, with the same screen
    // and no monitors carved yet. False with `why` set when it does not start.
    bool restart_server(std::string& why);

    // Runs an X client (xrandr, xsetroot, openbox, ...) against this server (with its cookie)
    // and waits for it: its exit code, with standard output and standard error in `output`.
    int run(const std::string& program, const std::vector<std::string>& words, std::string& output) const;

private:
    Xvfb(int pid, std::string display, Options options, std::string auth_file)
        : pid_(pid), display_(std::move(display)), options_(options), auth_file_(std::move(auth_file)) {}

    int pid_;  // -1 once the server was killed
    std::string display_;
    Options options_;
    std::string auth_file_;
    int held_socket_ = -1;  // the server's socket name, held after kill_server
    bool first_monitor_ = true;
};

}  // namespace corvane::test
