#pragma once

#include <memory>
#include <string>

struct _XDisplay;

namespace corvane::test {

// An X client that reads typed text the way ordinary programs do: a focused window over the whole
// screen, its own Xlib keymap (loaded when it opens, as a program loads it at start), refreshed
// only when a MappingNotify reaches it, and each key press looked up through that keymap. It
// sees what a real program would see when keycodes are remapped while it reads.
class XTextReader {
public:
    // Null with `why` set when the server cannot be reached.
    static std::unique_ptr<XTextReader> open(const std::string& display, std::string& why);
    ~XTextReader();
    XTextReader(const XTextReader&) = delete;
    XTextReader& operator=(const XTextReader&) = delete;

    // The text of the key presses that arrived since the last call (everything the server carried
    // out before this call), in order; a press that looks up to no character adds nothing.
    std::string take_text();
    // Reads whatever arrived by now, as take_text, but keeps it for the next take_text: a program
    // that reads as events come in rather than after the typing.
    void read_now();

    // Puts a keysym (VoidSymbol) on every keycode the server's keymap leaves empty but the `keep`
    // highest, as a fuller keyboard layout would: a typist then has only those to lend.
    void leave_empty_keycodes(std::size_t keep);

private:
    XTextReader(::_XDisplay* display, unsigned long window) : display_(display), window_(window) {}
    void read_pending();

    ::_XDisplay* display_;
    unsigned long window_;
    std::string text_;
};

}  // namespace corvane::test
