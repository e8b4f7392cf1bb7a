// A program with one window, for the window tests: plays a well-behaved program, one that asks
// something before it closes, and one that hangs.
//
//   x_test_window --title TEXT [--at X,Y] [--size WxH] [--colour RRGGBB] [--class NAME] [--ask | --hung]
//                 [--tool] [--noise]
//
// It prints "window 0x..." once its window shows and is drawn, "dialog 0x..." when it shows its
// question, and "closing" before it ends on a close request. On standard input it takes
// "paint RRGGBB" (answered "painted") and "quit".
//   --ask   a close request shows a modal dialog "Save changes?" instead of closing
//   --hung  answers neither pings nor close requests
//   --tool  a utility window (a palette), never one of the program windows
//   --noise random pixels instead of one colour (a picture JPEG cannot make small)
//   --class the window class (WM_CLASS), "XTestWindow" by default

#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

struct Options {
    std::string title;
    int x = 100;
    int y = 100;
    unsigned width = 320;
    unsigned height = 200;
    unsigned long colour = 0x3366CC;
    std::string class_name = "XTestWindow";
    bool ask = false;
    bool hung = false;
    bool tool = false;
    bool noise = false;
};

[[noreturn]] void usage(const char* why) {
    std::fprintf(stderr, "x_test_window: %s\n", why);
    std::exit(2);
}

Options read_options(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage("a value is missing");
            return argv[++i];
        };
        if (word == "--title") {
            options.title = value();
        } else if (word == "--at") {
            if (std::sscanf(value().c_str(), "%d,%d", &options.x, &options.y) != 2) usage("--at X,Y");
        } else if (word == "--size") {
            if (std::sscanf(value().c_str(), "%ux%u", &options.width, &options.height) != 2) usage("--size WxH");
        } else if (word == "--colour") {
            options.colour = std::strtoul(value().c_str(), nullptr, 16);
        } else if (word == "--class") {
            options.class_name = value();
        } else if (word == "--ask") {
            options.ask = true;
        } else if (word == "--hung") {
            options.hung = true;
        } else if (word == "--tool") {
            options.tool = true;
        } else if (word == "--noise") {
            options.noise = true;
        } else {
            usage("unknown option");
        }
    }
    if (options.title.empty()) usage("--title is needed");
    return options;
}

Atom atom(Display* display, const char* name) { return XInternAtom(display, name, False); }

void set_atoms(Display* display, Window window, const char* property, const char* value) {
    const Atom item = atom(display, value);
    XChangeProperty(display, window, atom(display, property), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&item), 1);
}

// A window the window manager places where asked, without a frame, so that its contents lie
// exactly at its requested rectangle.
Window make_window(Display* display, const std::string& title, const std::string& class_name, int x, int y,
                   unsigned width, unsigned height, unsigned long colour, bool ping) {
    const Window root = DefaultRootWindow(display);
    const Window window = XCreateSimpleWindow(display, root, x, y, width, height, 0, 0, colour);
    XSelectInput(display, window, ExposureMask | StructureNotifyMask | PropertyChangeMask);
    XStoreName(display, window, title.c_str());
    XChangeProperty(display, window, atom(display, "_NET_WM_NAME"), atom(display, "UTF8_STRING"), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
    const long pid = getpid();
    XChangeProperty(display, window, atom(display, "_NET_WM_PID"), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pid), 1);
    Atom protocols[2] = {atom(display, "WM_DELETE_WINDOW"), atom(display, "_NET_WM_PING")};
    XSetWMProtocols(display, window, protocols, ping ? 2 : 1);
    XSizeHints hints{};
    hints.flags = USPosition | USSize;
    hints.x = x;
    hints.y = y;
    hints.width = static_cast<int>(width);
    hints.height = static_cast<int>(height);
    XSetWMNormalHints(display, window, &hints);
    XClassHint class_hint{const_cast<char*>("x_test_window"), const_cast<char*>(class_name.c_str())};
    XSetClassHint(display, window, &class_hint);
    const long motif[5] = {2, 0, 0, 0, 0};  // decorations: none
    XChangeProperty(display, window, atom(display, "_MOTIF_WM_HINTS"), atom(display, "_MOTIF_WM_HINTS"), 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(motif), 5);
    return window;
}

bool has_window_manager(Display* display) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    XGetWindowProperty(display, DefaultRootWindow(display), atom(display, "_NET_SUPPORTING_WM_CHECK"), 0, 1, False,
                       XA_WINDOW, &type, &format, &count, &after, &data);
    if (data) XFree(data);
    return count > 0;
}

// Maps the window and waits until it is drawn and, under a window manager, managed. Says on
// standard error what it still waits for every ten seconds, for a test that gives up on it.
void show(Display* display, Window window) {
    XMapWindow(display, window);
    XFlush(display);
    const Atom wm_state = atom(display, "WM_STATE");
    bool exposed = false;
    bool managed = !has_window_manager(display);
    while (!exposed || !managed) {
        XEvent event{};
        if (XCheckWindowEvent(display, window, ExposureMask | PropertyChangeMask, &event)) {
            if (event.type == Expose) exposed = true;
            if (event.type == PropertyNotify && event.xproperty.atom == wm_state) managed = true;
            continue;
        }
        pollfd readable{ConnectionNumber(display), POLLIN, 0};
        if (::poll(&readable, 1, 10000) == 0)
            std::fprintf(stderr, "x_test_window: 0x%lx still waits:%s%s\n", window, exposed ? "" : " exposed",
                         managed ? "" : " managed");
        XEventsQueued(display, QueuedAfterReading);
    }
    XClearWindow(display, window);
    XSync(display, False);
}

// Random pixels over the whole window, drawn once: the window keeps them off-screen (the host
// redirects windows through Composite) and a covered part comes back as it was.
void draw_noise(Display* display, Window window, unsigned width, unsigned height) {
    Visual* visual = DefaultVisual(display, DefaultScreen(display));
    const int depth = DefaultDepth(display, DefaultScreen(display));
    auto* pixels = static_cast<char*>(std::malloc(std::size_t(width) * height * 4));
    unsigned state = 12345;
    for (std::size_t i = 0; i < std::size_t(width) * height * 4; ++i) {
        state = state * 1103515245u + 12345u;
        pixels[i] = static_cast<char>(state >> 16);
    }
    XImage* image = XCreateImage(display, visual, static_cast<unsigned>(depth), ZPixmap, 0, pixels, width, height, 32, 0);
    const Pixmap pixmap = XCreatePixmap(display, window, width, height, static_cast<unsigned>(depth));
    GC gc = XCreateGC(display, pixmap, 0, nullptr);
    XPutImage(display, pixmap, gc, image, 0, 0, 0, 0, width, height);
    // As the background, the server repaints it whenever the window is exposed.
    XSetWindowBackgroundPixmap(display, window, pixmap);
    XClearWindow(display, window);
    XFreeGC(display, gc);
    XFreePixmap(display, pixmap);
    XDestroyImage(image);
    XSync(display, False);
}

void say(const char* format, unsigned long value) {
    std::printf(format, value);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = read_options(argc, argv);
    Display* display = XOpenDisplay(nullptr);
    if (!display) usage("no X display");
    const Window root = DefaultRootWindow(display);
    const Atom wm_protocols = atom(display, "WM_PROTOCOLS");
    const Atom delete_window = atom(display, "WM_DELETE_WINDOW");
    const Atom ping = atom(display, "_NET_WM_PING");

    const Window window = make_window(display, options.title, options.class_name, options.x, options.y, options.width, options.height,
                                      options.colour, true);
    if (options.tool) set_atoms(display, window, "_NET_WM_WINDOW_TYPE", "_NET_WM_WINDOW_TYPE_UTILITY");
    show(display, window);
    if (options.noise) draw_noise(display, window, options.width, options.height);
    say("window 0x%lx\n", window);

    Window dialog = 0;
    std::string input;
    while (true) {
        while (XPending(display) > 0) {
            XEvent event{};
            XNextEvent(display, &event);
            if (event.type != ClientMessage || event.xclient.message_type != wm_protocols) continue;
            const auto kind = static_cast<Atom>(event.xclient.data.l[0]);
            if (options.hung) continue;
            if (kind == ping) {
                event.xclient.window = root;
                XSendEvent(display, root, False, SubstructureNotifyMask | SubstructureRedirectMask, &event);
                XFlush(display);
            } else if (kind == delete_window && event.xclient.window == window) {
                if (!options.ask) {
                    say("closing\n", 0);
                    XDestroyWindow(display, window);
                    XCloseDisplay(display);
                    return 0;
                }
                if (dialog == 0) {
                    dialog = make_window(display, "Save changes?", "XTestWindow", options.x + 20, options.y + 20, 200, 100, 0xC0C0C0,
                                         true);
                    XSetTransientForHint(display, dialog, window);
                    set_atoms(display, dialog, "_NET_WM_WINDOW_TYPE", "_NET_WM_WINDOW_TYPE_DIALOG");
                    set_atoms(display, dialog, "_NET_WM_STATE", "_NET_WM_STATE_MODAL");
                    show(display, dialog);
                    say("dialog 0x%lx\n", dialog);
                }
            }
        }
        pollfd sources[2] = {{ConnectionNumber(display), POLLIN, 0}, {0, POLLIN, 0}};
        if (::poll(sources, 2, -1) < 0) continue;
        if (!(sources[1].revents & (POLLIN | POLLHUP))) continue;
        char buffer[256];
        const auto got = ::read(0, buffer, sizeof buffer);
        if (got <= 0) return 0;
        input.append(buffer, static_cast<std::size_t>(got));
        for (auto end = input.find('\n'); end != std::string::npos; end = input.find('\n')) {
            const std::string line = input.substr(0, end);
            input.erase(0, end + 1);
            if (line == "quit") return 0;
            if (line.rfind("paint ", 0) == 0) {
                XSetWindowBackground(display, window, std::strtoul(line.c_str() + 6, nullptr, 16));
                XClearWindow(display, window);
                XSync(display, False);
                say("painted\n", 0);
            }
        }
    }
}
