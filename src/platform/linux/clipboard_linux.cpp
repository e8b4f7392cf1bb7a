#include "corvane/platform/clipboard.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "corvane/base/text.hpp"
#include "corvane/base/utf8.hpp"
#include "corvane/base/thread_name.hpp"
#include "linux/x11_connection.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

namespace corvane::platform {
namespace {

using SteadyClock = std::chrono::steady_clock;

// The longest wait for another program to answer a request for its clipboard content: an owner
// that hangs must not hold up the caller for long.
constexpr auto kAnswerTime = std::chrono::seconds(1);

// The target a password manager offers beside its text, asking clipboard watchers to leave the
// content alone (KeePassXC and KDE's Klipper agree on it).
constexpr const char* kWatchersKeepOut = "x-kde-passwordManagerHint";

struct Atoms {
    ::Atom clipboard = 0;
    ::Atom utf8_string = 0;
    ::Atom targets = 0;
    ::Atom incr = 0;
    ::Atom keep_out = 0;
    ::Atom property = 0;  // where answers are delivered to us

    static Atoms intern(::Display* display) {
        Atoms atoms;
        atoms.clipboard = XInternAtom(display, "CLIPBOARD", False);
        atoms.utf8_string = XInternAtom(display, "UTF8_STRING", False);
        atoms.targets = XInternAtom(display, "TARGETS", False);
        atoms.incr = XInternAtom(display, "INCR", False);
        atoms.keep_out = XInternAtom(display, kWatchersKeepOut, False);
        atoms.property = XInternAtom(display, "CORVANE_SELECTION", False);
        return atoms;
    }
};

// Waits for an event of that type for that window on a connection that nothing else reads.
bool wait_for_event(::Display* display, ::Window window, int type, XEvent& found, SteadyClock::time_point deadline) {
    for (;;) {
        while (XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type == type && event.xany.window == window) {
                found = event;
                return true;
            }
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
        if (left.count() <= 0) return false;
        pollfd ready{ConnectionNumber(display), POLLIN, 0};
        ::poll(&ready, 1, int(std::min<std::int64_t>(left.count() + 1, 1000)));
    }
}

class X11Clipboard final : public Clipboard {
public:
    static Result<std::unique_ptr<X11Clipboard>> connect() {
        auto owner = x11::Connection::open();
        if (!owner) return std::unexpected(owner.error());
        auto* display = (*owner)->get();
        int event_base = 0;
        int error_base = 0;
        if (!XFixesQueryExtension(display, &event_base, &error_base))
            return fail("the X display {} has no XFixes extension", (*owner)->name());
        int major = 5;
        int minor = 0;
        XFixesQueryVersion(display, &major, &minor);
        const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wake < 0) return fail("no event for the clipboard's thread");
        return std::unique_ptr<X11Clipboard>(new X11Clipboard(std::move(*owner), event_base, wake));
    }

    ~X11Clipboard() override {
        stopping_ = true;
        wake();
        thread_.join();
        ::close(wake_);
        if (!owner_->lost()) XDestroyWindow(owner_->get(), window_);
        if (reader_ && !reader_->lost()) XDestroyWindow(reader_->get(), reader_window_);
    }

    // Whether the server went away: then this clipboard serves no more.
    bool gone() const { return owner_->lost(); }

    std::uint32_t sequence_number() override {
        {
            const std::lock_guard owner(owner_mutex_);
            if (owner_->lost()) return sequence_;
            // Every change made before this call has its event in our queue once the server has
            // answered; the thread counts it before we read the number.
            XSync(owner_->get(), False);
            // The thread handles what it takes from the queue while holding this lock, so an
            // empty queue now means every change before the answer is counted already: the
            // common case, asked once a frame, needs no hand-over.
            if (XQLength(owner_->get()) == 0) return sequence_;
        }
        std::unique_lock lock(sync_mutex_);
        const auto ticket = ++sync_asked_;
        wake();
        synced_.wait_for(lock, kAnswerTime, [&] { return sync_done_ >= ticket || stopping_; });
        return sequence_;
    }

    // The thread counts each change as the server's news of it arrives; a call that read the
    // connection itself wakes the thread for what it took into the queue.
    std::uint32_t sequence_number_heard() override { return sequence_; }

    std::optional<std::string> read_text(std::size_t limit) override {
        const std::lock_guard lock(reader_mutex_);
        if (!open_reader()) return std::nullopt;
        auto* display = reader_->get();
        if (XGetSelectionOwner(display, atoms_.clipboard) == None) return std::nullopt;
        const auto targets = convert(atoms_.targets, 64 * 1024);
        if (!targets) renew_reader_window();
        if (!targets || targets->type != XA_ATOM) return std::nullopt;
        const auto* offered = reinterpret_cast<const ::Atom*>(targets->bytes.data());
        const std::span<const ::Atom> names(offered, targets->bytes.size() / sizeof(::Atom));
        if (std::find(names.begin(), names.end(), atoms_.utf8_string) == names.end()) return std::nullopt;
        if (std::find(names.begin(), names.end(), atoms_.keep_out) != names.end()) return std::nullopt;

        // A closing NUL is allowed beyond the limit.
        const auto text = convert(atoms_.utf8_string, limit + 1);
        if (!text || text->type != atoms_.utf8_string || text->too_long) {
            // An owner still answering, or still sending parts, writes into the window we asked
            // with: the next read asks with a new one so no late part lands in its answer.
            if (!text || text->too_long) renew_reader_window();
            return std::nullopt;
        }
        std::string_view bytes(reinterpret_cast<const char*>(text->bytes.data()), text->bytes.size());
        bytes = bytes.substr(0, bytes.find('\0'));
        // Each bad sequence becomes one U+FFFD, so what is shared is always text.
        auto result = utf8_lossy(bytes);
        if (result.size() > limit) return std::nullopt;
        return result;
    }

    Result<std::uint32_t> write_text(std::string_view text) override {
        // One write at a time: the n-th owner change to our window is the n-th write's.
        const std::lock_guard writing(write_mutex_);
        {
            const std::lock_guard lock(text_mutex_);
            text_ = std::string(text);
        }
        std::uint64_t ticket = 0;
        ::Window now_owner = None;
        {
            const std::lock_guard owner(owner_mutex_);
            if (owner_->lost()) return fail("the X display {} is gone", owner_->name());
            {
                const std::lock_guard lock(sync_mutex_);
                ticket = ++own_changes_asked_;
            }
            auto* display = owner_->get();
            // Taking the selection at CurrentTime always succeeds, and the server reports it.
            XSetSelectionOwner(display, atoms_.clipboard, window_, CurrentTime);
            now_owner = XGetSelectionOwner(display, atoms_.clipboard);
        }
        // The round trip may have read events the thread has not seen.
        wake();
        std::uint32_t number = 0;
        {
            std::unique_lock lock(sync_mutex_);
            const bool counted = synced_.wait_for(
                lock, kAnswerTime, [&] { return own_changes_seen_ >= ticket || stopping_ || owner_->lost(); });
            number = counted && own_changes_seen_ >= ticket ? own_change_number_ : sequence_.load();
        }
        if (now_owner != window_) {
            const std::lock_guard lock(text_mutex_);
            text_.reset();
            return fail("the clipboard did not take the text");
        }
        return number;
    }

private:
    X11Clipboard(std::unique_ptr<x11::Connection> owner, int event_base, int wake)
        : owner_(std::move(owner)), event_base_(event_base), wake_(wake) {
        auto* display = owner_->get();
        atoms_ = Atoms::intern(display);
        window_ = XCreateSimpleWindow(display, owner_->root(), 0, 0, 1, 1, 0, 0, 0);
        XFixesSelectSelectionInput(display, owner_->root(), atoms_.clipboard,
                                   XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                       XFixesSelectionClientCloseNotifyMask);
        XSync(display, False);
        thread_ = start_thread("corvane-x-clipboard", [this] { serve(); });
    }

    void wake() {
        const std::uint64_t one = 1;
        (void)!::write(wake_, &one, sizeof one);
    }

    // The owner's thread: answers requests for our text, notes when another program takes the
    // clipboard, and counts every owner change.
    void serve() {
        auto* display = owner_->get();
        while (!stopping_ && !owner_->lost()) {
            pollfd ready[2] = {{ConnectionNumber(display), POLLIN, 0}, {wake_, POLLIN, 0}};
            ::poll(ready, 2, -1);
            std::uint64_t count = 0;
            (void)!::read(wake_, &count, sizeof count);
            std::uint64_t asked = 0;
            {
                const std::lock_guard lock(sync_mutex_);
                asked = sync_asked_;
            }
            // XPending sends what the answers wrote; nothing may come after it before the poll,
            // as XFlush would move events that arrived meanwhile into the queue, unseen by poll.
            {
                const std::lock_guard owner(owner_mutex_);
                while (!owner_->lost() && XPending(display) > 0) {
                    XEvent event;
                    XNextEvent(display, &event);
                    handle(event);
                }
            }
            const std::lock_guard lock(sync_mutex_);
            sync_done_ = asked;
            synced_.notify_all();
        }
        const std::lock_guard lock(sync_mutex_);
        synced_.notify_all();
    }

    void handle(XEvent& event) {
        auto* display = owner_->get();
        if (event.type == event_base_ + XFixesSelectionNotify) {
            const auto& change = reinterpret_cast<const XFixesSelectionNotifyEvent&>(event);
            if (change.selection != atoms_.clipboard) return;
            const std::uint32_t number = sequence_ += 1;
            if (change.subtype == XFixesSetSelectionOwnerNotify && change.owner == window_) {
                const std::lock_guard lock(sync_mutex_);
                own_changes_seen_ += 1;
                own_change_number_ = number;
                synced_.notify_all();
            }
            return;
        }
        if (event.type == SelectionClear) {
            // A clear from an earlier loss may come after we took the clipboard again.
            if (event.xselectionclear.selection == atoms_.clipboard &&
                XGetSelectionOwner(display, atoms_.clipboard) != window_) {
                const std::lock_guard lock(text_mutex_);
                text_.reset();
            }
            return;
        }
        if (event.type == SelectionRequest) answer(event.xselectionrequest);
    }

    void answer(const XSelectionRequestEvent& request) {
        auto* display = owner_->get();
        XSelectionEvent reply{};
        reply.type = SelectionNotify;
        reply.display = display;
        reply.requestor = request.requestor;
        reply.selection = request.selection;
        reply.target = request.target;
        reply.time = request.time;
        reply.property = None;
        // Clients from before the conventions name no property: the target serves as one.
        const ::Atom property = request.property != None ? request.property : request.target;
        std::optional<std::string> text;
        {
            const std::lock_guard lock(text_mutex_);
            text = text_;
        }
        if (request.selection == atoms_.clipboard && text) {
            if (request.target == atoms_.targets) {
                const ::Atom offered[] = {atoms_.targets, atoms_.utf8_string};
                XChangeProperty(display, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(offered), 2);
                reply.property = property;
            } else if (request.target == atoms_.utf8_string) {
                XChangeProperty(display, request.requestor, property, atoms_.utf8_string, 8, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(text->data()), int(text->size()));
                reply.property = property;
            }
        }
        XSendEvent(display, request.requestor, False, 0, reinterpret_cast<XEvent*>(&reply));
    }

    void renew_reader_window() {
        if (!reader_ || reader_->lost()) return;
        XDestroyWindow(reader_->get(), reader_window_);
        make_reader_window();
    }

    void make_reader_window() {
        reader_window_ = XCreateSimpleWindow(reader_->get(), reader_->root(), 0, 0, 1, 1, 0, 0, 0);
        // Large answers come in parts, each announced by a change of our property.
        XSelectInput(reader_->get(), reader_window_, PropertyChangeMask);
    }

    bool open_reader() {
        if (reader_ && reader_->lost()) reader_.reset();
        if (reader_) return true;
        auto opened = x11::Connection::open(owner_->name());
        if (!opened) return false;
        reader_ = std::move(*opened);
        make_reader_window();
        return true;
    }

    struct Answer {
        ::Atom type = None;
        std::vector<unsigned char> bytes;
        bool too_long = false;
    };

    // Reads and deletes our property: at most `limit` bytes, `too_long` when it holds more.
    std::optional<Answer> take_property(std::size_t limit) {
        auto* display = reader_->get();
        ::Atom type = None;
        int format = 0;
        unsigned long count = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        const long units = long(limit / 4 + 1);
        if (XGetWindowProperty(display, reader_window_, atoms_.property, 0, units, True, AnyPropertyType, &type,
                               &format, &count, &after, &data) != Success)
            return std::nullopt;
        Answer answer;
        answer.type = type;
        // Xlib hands 32-bit items as longs.
        const std::size_t item = format == 32 ? sizeof(long) : format == 16 ? sizeof(short) : 1;
        if (data) answer.bytes.assign(data, data + count * item);
        answer.too_long = after > 0 || (format == 8 && count > limit);
        if (data) XFree(data);
        if (after > 0) XDeleteProperty(display, reader_window_, atoms_.property);
        return answer;
    }

    std::optional<Answer> convert(::Atom target, std::size_t limit) {
        auto* display = reader_->get();
        XConvertSelection(display, atoms_.clipboard, target, atoms_.property, reader_window_, CurrentTime);
        XFlush(display);
        XEvent event;
        if (!wait_for_event(display, reader_window_, SelectionNotify, event, SteadyClock::now() + kAnswerTime))
            return std::nullopt;
        if (event.xselection.property == None) return std::nullopt;
        auto answer = take_property(limit);
        if (!answer || answer->type != atoms_.incr) return answer;
        return incremental(limit);
    }

    // An owner with a large text hands it over in parts: each part is a new value of our
    // property, taken by deleting it; an empty part ends the text.
    std::optional<Answer> incremental(std::size_t limit) {
        auto* display = reader_->get();
        XFlush(display);
        Answer whole;
        for (;;) {
            XEvent event;
            bool changed = false;
            const auto deadline = SteadyClock::now() + kAnswerTime;
            while (!changed) {
                if (!wait_for_event(display, reader_window_, PropertyNotify, event, deadline)) return std::nullopt;
                changed = event.xproperty.atom == atoms_.property && event.xproperty.state == PropertyNewValue;
            }
            const auto part = take_property(limit + 1 - std::min(limit, whole.bytes.size()));
            XFlush(display);
            if (!part) return std::nullopt;
            if (part->bytes.empty()) return whole;
            whole.type = part->type;
            whole.bytes.insert(whole.bytes.end(), part->bytes.begin(), part->bytes.end());
            // Too long already: the rest is not waited for.
            if (part->too_long || whole.bytes.size() > limit) {
                whole.too_long = true;
                return whole;
            }
        }
    }

    // The owner's connection is used by its thread and by callers, one at a time: once Xlib has
    // seen it break on one thread, a call on another waits for ever, so each first looks whether
    // it was lost, under this lock.
    std::mutex owner_mutex_;
    const std::unique_ptr<x11::Connection> owner_;
    const int event_base_;
    const int wake_;
    Atoms atoms_;
    ::Window window_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<std::uint32_t> sequence_{0};

    std::mutex text_mutex_;  // held only to copy or replace the text
    std::optional<std::string> text_;  // ours while we own the clipboard

    std::mutex sync_mutex_;
    std::condition_variable synced_;
    std::uint64_t sync_asked_ = 0;
    std::uint64_t sync_done_ = 0;
    // Our own writes' owner changes: how many were made and counted, and the last one's number.
    std::uint64_t own_changes_asked_ = 0;
    std::uint64_t own_changes_seen_ = 0;
    std::uint32_t own_change_number_ = 0;

    std::mutex write_mutex_;

    std::mutex reader_mutex_;  // one read at a time, on a connection of its own
    std::unique_ptr<x11::Connection> reader_;
    ::Window reader_window_ = 0;

    std::thread thread_;
};

// The desktop's clipboard across restarts of its X server: a clipboard whose server went away
// is replaced on the next use by one on the server DISPLAY names then. The sequence number goes
// on from where the old one stood, one further, since the new server's clipboard is another.
class DesktopClipboard final : public Clipboard {
public:
    explicit DesktopClipboard(std::unique_ptr<X11Clipboard> first) : clipboard_(std::move(first)) {}

    std::uint32_t sequence_number() override {
        std::uint32_t base = 0;
        const auto clipboard = current(base);
        if (!clipboard) return base;
        return base + clipboard->sequence_number();
    }

    std::uint32_t sequence_number_heard() override {
        std::uint32_t base = 0;
        const auto clipboard = current(base);
        if (!clipboard) return base;
        return base + clipboard->sequence_number_heard();
    }

    std::optional<std::string> read_text(std::size_t limit) override {
        std::uint32_t base = 0;
        const auto clipboard = current(base);
        if (!clipboard) return std::nullopt;
        return clipboard->read_text(limit);
    }

    Result<std::uint32_t> write_text(std::string_view text) override {
        std::uint32_t base = 0;
        const auto clipboard = current(base);
        if (!clipboard) return fail("the clipboard's X server is gone");
        auto number = clipboard->write_text(text);
        if (!number) return std::unexpected(number.error());
        return base + *number;
    }

private:
    // The clipboard to use now, none while no server can be reached; `base` is what its
    // sequence numbers start from. A call still running on one that was replaced keeps it alive.
    std::shared_ptr<X11Clipboard> current(std::uint32_t& base) {
        const std::lock_guard lock(mutex_);
        if (clipboard_ && clipboard_->gone()) {
            base_ += clipboard_->sequence_number() + 1;
            clipboard_.reset();
        }
        if (!clipboard_) {
            auto connected = X11Clipboard::connect();
            if (connected) clipboard_ = std::move(*connected);
        }
        base = base_;
        return clipboard_;
    }

    std::mutex mutex_;
    std::shared_ptr<X11Clipboard> clipboard_;
    std::uint32_t base_ = 0;
};

}  // namespace

Result<std::unique_ptr<Clipboard>> connect_clipboard() {
    auto first = X11Clipboard::connect();
    if (!first) return std::unexpected(std::move(first.error()));
    return std::make_unique<DesktopClipboard>(std::move(*first));
}

}  // namespace corvane::platform
