/*
 * Plays the part of another clipboard program on an X server, as owner and as reader. The test's
 * thread stores the answers and takes the selection, while a second thread loops in serve() and
 * answers requests over the same connection. The two share the targets, the part size and the
 * flags under one mutex, and an eventfd wakes the loop when the test's thread has changed
 * something it must notice. Reading the clipboard goes through a separate short-lived connection,
 * so its events never mix with those the loop consumes.
 */
#include "support/x_clipboard_peer.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include "corvane/base/thread_name.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace corvane::test {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Only a guard against a hang: a live owner answers at once.
constexpr auto kLongestWait = std::chrono::seconds(5);

std::string atom_name(::Display* display, ::Atom atom) {
    char* name = XGetAtomName(display, atom);
    if (!name) return {};
    std::string text(name);
    XFree(name);
    return text;
}

// Events of other types or windows are taken off the queue and dropped, which suits a connection
// opened for a single paste. The queue is drained before each poll, because events Xlib has
// already read no longer show on the socket.
bool wait_for(::Display* display, ::Window window, int type, XEvent& found) {
    const auto deadline = SteadyClock::now() + kLongestWait;
    for (;;) {
        while (XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type == type && event.xany.window == window) {
                found = event;
                return true;
            }
        }
        // The cast rounds down, so with 2.7 ms left this gives 2 and the poll below waits up to 3
        // ms rather than waking early.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
        if (left.count() <= 0) return false;
        pollfd ready{ConnectionNumber(display), POLLIN, 0};
        ::poll(&ready, 1, int(left.count()) + 1);
    }
}

// An answer still going out in parts.
struct Transfer {
    ::Window requestor;
    ::Atom property;
    ::Atom type;
    // A copy of its own, so a later copy() cannot change an answer already partly sent.
    std::string bytes;
    std::size_t sent = 0;
};

}  // namespace

std::unique_ptr<XClipboardPeer> XClipboardPeer::open(const std::string& display) {
    // The test's thread and the peer's own both use the connection; Xlib locks only
    // connections opened after this call.
    XInitThreads();
    ::Display* opened = XOpenDisplay(display.c_str());
    if (!opened) return nullptr;
    // Non-blocking because serve() reads it after every wake-up, including those caused by the X
    // socket alone, when the counter is zero and a blocking read would hang.
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    auto peer = std::unique_ptr<XClipboardPeer>(new XClipboardPeer(opened, wake));
    peer->display_name_ = display;
    return peer;
}

XClipboardPeer::XClipboardPeer(::Display* display, int wake) : display_(display), wake_(wake) {
    // The window must exist before the thread starts, since copy() names it as the selection's
    // owner.
    window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
    XSync(display_, False);
    thread_ = std::thread([this] {
        set_thread_name("clipboard-peer");
        serve();
    });
}

XClipboardPeer::~XClipboardPeer() {
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    const std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    // The thread uses both the eventfd and the display, so neither may be closed before it has
    // ended.
    thread_.join();
    ::close(wake_);
    XCloseDisplay(display_);
}

void XClipboardPeer::copy(std::map<std::string, std::string> targets) {
    {
        const std::lock_guard lock(mutex_);
        // Stored before the selection is taken, so the first request after the change of owner
        // already finds the new answers.
        targets_ = std::move(targets);
    }
    XSetSelectionOwner(display_, XInternAtom(display_, "CLIPBOARD", False), window_, CurrentTime);
    XSync(display_, False);
    // The XSync above may read a request from the socket into Xlib's queue, where the thread's
    // poll cannot see it; this wake makes the thread look there.
    const std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
}

void XClipboardPeer::set_part_size(std::size_t part) {
    const std::lock_guard lock(mutex_);
    part_ = part;
}

void XClipboardPeer::set_silent(bool silent) {
    const std::lock_guard lock(mutex_);
    silent_ = silent;
}

void XClipboardPeer::serve() {
    const ::Atom targets_atom = XInternAtom(display_, "TARGETS", False);
    const ::Atom incr = XInternAtom(display_, "INCR", False);
    std::vector<Transfer> transfers;
    for (;;) {
        pollfd ready[2] = {{ConnectionNumber(display_), POLLIN, 0}, {wake_, POLLIN, 0}};
        ::poll(ready, 2, -1);
        // Reading sets the counter back to zero; otherwise the next poll would return at once,
        // again and again.
        std::uint64_t count = 0;
        (void)!::read(wake_, &count, sizeof count);
        {
            const std::lock_guard lock(mutex_);
            if (stopping_) return;
        }
        // XPending sends the answers; no XFlush after it, which would read events into the
        // queue where the poll cannot see them.
        while (XPending(display_) > 0) {
            XEvent event;
            XNextEvent(display_, &event);
            // A requestor deletes the property once it has read a part, which is the signal to
            // write the next one.
            if (event.type == PropertyNotify && event.xproperty.state == PropertyDelete) {
                std::size_t part_size = 0;
                {
                    const std::lock_guard lock(mutex_);
                    part_size = part_;
                }
                for (auto it = transfers.begin(); it != transfers.end(); ++it) {
                    if (it->requestor != event.xproperty.window || it->property != event.xproperty.atom) continue;
                    // With 10 bytes and a part size of 4, successive deletions send 4, 4, 2 and
                    // then 0 bytes; the empty part tells the requestor that the answer is
                    // complete.
                    const std::size_t part = std::min(part_size, it->bytes.size() - it->sent);
                    XChangeProperty(display_, it->requestor, it->property, it->type, 8, PropModeReplace,
                                    reinterpret_cast<const unsigned char*>(it->bytes.data() + it->sent), int(part));
                    it->sent += part;
                    // The empty part that ends the answer has gone too.
                    if (part == 0) transfers.erase(it);
                    // Leaving the loop here also keeps the iterator from being used after the
                    // erase.
                    break;
                }
                continue;
            }
            if (event.type != SelectionRequest) continue;
            const auto& request = event.xselectionrequest;
            // Copied under the lock and used after it, so the test's thread is not held up while
            // the X calls below run.
            std::map<std::string, std::string> targets;
            std::size_t part = 0;
            {
                const std::lock_guard lock(mutex_);
                // No SelectionNotify goes out at all, not even a refusal, so the requestor is left
                // waiting. Transfers already under way still continue.
                if (silent_) continue;
                targets = targets_;
                part = part_;
            }
            XSelectionEvent reply{};
            reply.type = SelectionNotify;
            reply.display = display_;
            reply.requestor = request.requestor;
            reply.selection = request.selection;
            reply.target = request.target;
            reply.time = request.time;
            // None means refusal, and stays so unless one of the branches below has written an
            // answer.
            reply.property = None;
            const auto name = atom_name(display_, request.target);
            if (request.target == targets_atom) {
                std::vector<::Atom> offered{targets_atom};
                for (const auto& [target, bytes] : targets) offered.push_back(XInternAtom(display_, target.c_str(), False));
                // Xlib takes 32-bit format data as an array of longs, whatever their size in
                // memory, and an Atom has that size.
                XChangeProperty(display_, request.requestor, request.property, XA_ATOM, 32, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(offered.data()), int(offered.size()));
                reply.property = request.property;
            } else if (const auto found = targets.find(name); found != targets.end()) {
                const auto& bytes = found->second;
                if (part > 0 && bytes.size() > part) {
                    // Selected before the INCR property is written, so that the requestor's first
                    // deletion is not missed. Without it no PropertyNotify would arrive and the
                    // transfer would never advance.
                    XSelectInput(display_, request.requestor, PropertyChangeMask);
                    const long size = long(bytes.size());
                    XChangeProperty(display_, request.requestor, request.property, incr, 32, PropModeReplace,
                                    reinterpret_cast<const unsigned char*>(&size), 1);
                    transfers.push_back({request.requestor, request.property, request.target, bytes, 0});
                } else {
                    XChangeProperty(display_, request.requestor, request.property, request.target, 8, PropModeReplace,
                                    reinterpret_cast<const unsigned char*>(bytes.data()), int(bytes.size()));
                }
                reply.property = request.property;
            }
            // Sent after the property is written, because the requestor reads it as soon as this
            // event arrives.
            XSendEvent(display_, request.requestor, False, 0, reinterpret_cast<XEvent*>(&reply));
        }
    }
}

std::optional<std::string> XClipboardPeer::paste(const std::string& target) const {
    ::Display* display = XOpenDisplay(display_name_.c_str());
    if (!display) return std::nullopt;
    const ::Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
    const ::Atom property = XInternAtom(display, "PEER_PASTE", False);
    XConvertSelection(display, XInternAtom(display, "CLIPBOARD", False), XInternAtom(display, target.c_str(), False),
                      property, window, CurrentTime);
    XFlush(display);
    std::optional<std::string> text;
    XEvent event;
    // A refusal, like a wait that runs out, leaves the result empty.
    if (wait_for(display, window, SelectionNotify, event) && event.xselection.property != None) {
        ::Atom type = None;
        int format = 0;
        unsigned long count = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        // Passing True deletes the property once it has been read to its end.
        if (XGetWindowProperty(display, window, property, 0, 1 << 24, True, AnyPropertyType, &type, &format, &count,
                               &after, &data) == Success) {
            // A list of atoms, as TARGETS gives, becomes one name per line; other types are
            // returned as raw bytes.
            if (type == XA_ATOM) {
                std::string names;
                for (unsigned long i = 0; i < count; ++i)
                    names += atom_name(display, reinterpret_cast<const ::Atom*>(data)[i]) + "\n";
                text = names;
            } else if (data) {
                text = std::string(reinterpret_cast<const char*>(data), count);
            }
            if (data) XFree(data);
        }
    }
    XCloseDisplay(display);
    return text;
}

}  // namespace corvane::test
