/*
 * Plays the system tray of a desktop for a test: it owns the tray selection, accepts icons that
 * ask to dock, and reads or drives their windows. start connects and calls take_selection, which
 * creates the manager window that dock requests are addressed to. Events are handled only inside
 * pump, so docked_ changes when a method that pumps is called and not in between. stop gives up
 * the selection but keeps the connection, and restart takes the selection again with a new window.
 */
#include "support/x_tray_manager.hpp"

#include <algorithm>
#include <cstring>
#include <thread>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace corvane::test {

namespace {

// The value of data.l[1] in a tray message that asks for docking; pump drops messages with another
// value.
constexpr long kRequestDock = 0;

Atom atom(Display* display, const char* name) { return XInternAtom(display, name, False); }

// A window that went away between the request and its answer is no failure of the test's tray.
int ignore_errors(Display*, XErrorEvent*) { return 0; }

}  // namespace

std::unique_ptr<XTrayManager> XTrayManager::start(const std::string& display_name, std::string& why, Announcing announcing) {
    auto connection = LimitedXDisplay::open(display_name, why);
    if (!connection) return nullptr;
    // Xlib's default handler ends the process on an error, which an icon closing at the wrong
    // moment would cause. The handler applies to the whole process and stays installed after start
    // returns.
    XSetErrorHandler(ignore_errors);
    auto manager = std::unique_ptr<XTrayManager>(new XTrayManager(std::move(connection)));
    const auto waiting = manager->connection_->waiting("the test's tray taking the system tray's selection");
    XVisualInfo argb{};
    // Looks for a 32-bit visual, which leaves room for an alpha channel. Without one visual_id_ is
    // not set here, and take_selection publishes no visual while it is 0.
    if (XMatchVisualInfo(manager->display_, DefaultScreen(manager->display_), 32, TrueColor, &argb) != 0) {
        manager->visual_id_ = argb.visualid;
    }
    manager->take_selection(announcing);
    return manager;
}

// display_ is read out of connection_, so connection_ has to be initialised first.
XTrayManager::XTrayManager(std::unique_ptr<LimitedXDisplay> display)
    : connection_(std::move(display)), display_(connection_->get()) {}

void XTrayManager::take_selection(Announcing announcing) {
    const auto waiting = connection_->waiting("the test's tray taking the system tray's selection");
    const Window root = DefaultRootWindow(display_);
    // This window is never mapped: it serves as the selection's owner and as the address for dock
    // requests.
    manager_ = XCreateSimpleWindow(display_, root, 0, 0, 1, 1, 0, 0, 0);
    if (visual_id_ != 0) {
        // Xlib reads 32-bit property data as an array of longs, so the id is passed from an
        // unsigned long even where that is 64 bits wide.
        const unsigned long id = visual_id_;
        XChangeProperty(display_, manager_, atom(display_, "_NET_SYSTEM_TRAY_VISUAL"), XA_VISUALID, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&id), 1);
    }
    // The visual is published before the selection is taken, so a client that finds the owner can
    // already read it.
    XSetSelectionOwner(display_, atom(display_, "_NET_SYSTEM_TRAY_S0"), manager_, CurrentTime);
    XSync(display_, False);
    if (announcing == Announcing::AtOnce) announce();
}

// Needs the window from take_selection, since the message carries manager_. It goes to the root
// window and reaches the clients that selected StructureNotifyMask there, which is how a program
// already running learns of a new tray.
void XTrayManager::announce() {
    const auto waiting = connection_->waiting("the test's tray announcing itself");
    const Window root = DefaultRootWindow(display_);
    XEvent announce{};
    announce.xclient.type = ClientMessage;
    announce.xclient.window = root;
    announce.xclient.message_type = atom(display_, "MANAGER");
    announce.xclient.format = 32;
    announce.xclient.data.l[0] = CurrentTime;
    announce.xclient.data.l[1] = static_cast<long>(atom(display_, "_NET_SYSTEM_TRAY_S0"));
    announce.xclient.data.l[2] = static_cast<long>(manager_);
    XSendEvent(display_, root, False, StructureNotifyMask, &announce);
    XSync(display_, False);
}

void XTrayManager::pump() {
    const auto waiting = connection_->waiting("the test's tray handling its events");
    XSync(display_, False);
    const Atom opcode = atom(display_, "_NET_SYSTEM_TRAY_OPCODE");
    while (XPending(display_) > 0) {
        XEvent event{};
        XNextEvent(display_, &event);
        if (event.type == ClientMessage && event.xclient.window == manager_ && event.xclient.message_type == opcode &&
            event.xclient.data.l[1] == kRequestDock) {
            const auto icon = static_cast<Window>(event.xclient.data.l[2]);
            // The order matters: events are selected before the window is looked up below, so an
            // icon that passes the lookup and is destroyed later is sure to send a DestroyNotify.
            XSelectInput(display_, icon, StructureNotifyMask);
            XMapWindow(display_, icon);
            // A window destroyed before the tray looked at it sends the tray no word of its end:
            // it is not listed. One still there now tells its end later.
            XWindowAttributes attributes{};
            if (XGetWindowAttributes(display_, icon, &attributes) != 0) docked_.push_back(icon);
        } else if (event.type == DestroyNotify) {
            std::erase(docked_, event.xdestroywindow.window);
        }
    }
    XSync(display_, False);
}

std::vector<unsigned long> XTrayManager::docked() {
    pump();
    return docked_;
}

// Looks every 20 ms and returns the icon docked last, at once if one is listed already. A limit of
// zero gives nullopt without looking, and a lost connection ends the wait early.
std::optional<unsigned long> XTrayManager::wait_for_icon(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end && !connection_->lost()) {
        if (const auto now = docked(); !now.empty()) return now.back();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
}

// Returns four bytes per pixel, row by row from the top, lowest byte of the pixel value first. At
// depth 32 the pixel 0x80FF0000 becomes 00 00 FF 80; at other depths the fourth byte is FF, fully
// opaque.
std::vector<std::uint8_t> XTrayManager::pixels(unsigned long window) {
    pump();
    const auto waiting = connection_->waiting("the test's tray reading an icon's pixels");
    XWindowAttributes attributes{};
    // XGetImage fails on a window that is not viewable, so an icon that is gone or not shown gives
    // an empty result here.
    if (XGetWindowAttributes(display_, window, &attributes) == 0 || attributes.map_state != IsViewable) return {};
    XImage* image = XGetImage(display_, window, 0, 0, static_cast<unsigned>(attributes.width),
                              static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
    if (image == nullptr) return {};
    std::vector<std::uint8_t> bytes;
    for (int y = 0; y < attributes.height; ++y) {
        for (int x = 0; x < attributes.width; ++x) {
            const unsigned long pixel = XGetPixel(image, x, y);
            bytes.push_back(static_cast<std::uint8_t>(pixel & 0xFF));
            bytes.push_back(static_cast<std::uint8_t>((pixel >> 8) & 0xFF));
            bytes.push_back(static_cast<std::uint8_t>((pixel >> 16) & 0xFF));
            bytes.push_back(attributes.depth == 32 ? static_cast<std::uint8_t>((pixel >> 24) & 0xFF) : 0xFF);
        }
    }
    XDestroyImage(image);
    return bytes;
}

std::string XTrayManager::name(unsigned long window) {
    pump();
    const auto waiting = connection_->waiting("the test's tray reading an icon's name");
    Atom type = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    std::string text;
    // The length is counted in units of 32 bits, so 4096 reads up to 16384 bytes of the name. A
    // window without the property leaves the text empty.
    if (XGetWindowProperty(display_, window, atom(display_, "_NET_WM_NAME"), 0, 4096, False,
                           atom(display_, "UTF8_STRING"), &type, &format, &count, &after, &data) == Success &&
        data != nullptr) {
        text.assign(reinterpret_cast<const char*>(data), count);
    }
    if (data != nullptr) XFree(data);
    return text;
}

// Gives 0 for a window that no longer exists. Unlike pixels and name, it does not pump first.
std::uint32_t XTrayManager::width(unsigned long window) {
    const auto waiting = connection_->waiting("the test's tray reading an icon's size");
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(display_, window, &attributes) == 0) return 0;
    return static_cast<std::uint32_t>(attributes.width);
}

void XTrayManager::resize(unsigned long window, std::uint32_t side) {
    const auto waiting = connection_->waiting("the test's tray resizing an icon");
    XResizeWindow(display_, window, side, side);
    XSync(display_, False);
}

// Sends a press straight to the window without moving the pointer, and no release follows. It
// reaches clients that selected ButtonPressMask on the window, and arrives marked as sent by
// another client.
void XTrayManager::click(unsigned long window, unsigned button) {
    const auto waiting = connection_->waiting("the test's tray clicking an icon");
    XEvent press{};
    press.xbutton.type = ButtonPress;
    press.xbutton.window = window;
    press.xbutton.button = button;
    press.xbutton.same_screen = True;
    XSendEvent(display_, window, False, ButtonPressMask, &press);
    XSync(display_, False);
}

void XTrayManager::destroy(unsigned long window) {
    const auto waiting = connection_->waiting("the test's tray destroying an icon");
    XDestroyWindow(display_, window);
    XSync(display_, False);
}

void XTrayManager::stop() {
    pump();
    const auto waiting = connection_->waiting("the test's tray ending");
    // Destroying the owner window makes the server clear the selection, so clients see that the
    // tray has gone. The icons' own windows are left alone and only dropped from the list.
    XDestroyWindow(display_, manager_);
    manager_ = 0;
    docked_.clear();
    XSync(display_, False);
}

// Meant to follow stop, because take_selection overwrites manager_ without destroying the window
// it named. visual_id_ is still the one start found, and icons have to ask again to be listed.
void XTrayManager::restart(Announcing announcing) { take_selection(announcing); }

}  // namespace corvane::test
