#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

struct _XDisplay;

namespace corvane::test {

// Another program on a test's X server that copies and pastes: it takes the CLIPBOARD selection
// with the targets it is given and answers requests for them from a thread of its own (in parts,
// the INCR way, when asked to), and it reads the CLIPBOARD as another program would.
class XClipboardPeer {
public:
    // A client of `display` (":N"), or a null pointer when it cannot connect.
    static std::unique_ptr<XClipboardPeer> open(const std::string& display);
    ~XClipboardPeer();
    XClipboardPeer(const XClipboardPeer&) = delete;
    XClipboardPeer& operator=(const XClipboardPeer&) = delete;

    // Takes the clipboard: each target's bytes are its answer, of the target's own type.
    // Returns once the server has made this program the owner.
    void copy(std::map<std::string, std::string> targets);
    void copy_text(const std::string& text) { copy({{"UTF8_STRING", text}}); }
    // Answers longer than `part` bytes go in parts of that size; 0 sends every answer whole.
    void set_part_size(std::size_t part);
    // Keeps the clipboard but answers no request (a program that hangs).
    void set_silent(bool silent);

    // The clipboard's content as `target` ("UTF8_STRING", "TARGETS" as names one per line),
    // read on a connection of its own; none when nobody answers.
    std::optional<std::string> paste(const std::string& target = "UTF8_STRING") const;

private:
    XClipboardPeer(::_XDisplay* display, int wake);
    void serve();

    ::_XDisplay* display_;
    std::string display_name_;
    int wake_;
    unsigned long window_ = 0;
    mutable std::mutex mutex_;
    std::map<std::string, std::string> targets_;
    std::size_t part_ = 0;
    bool silent_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace corvane::test
