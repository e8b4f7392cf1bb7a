// A process at one end of a control pipe, as another user when asked:
//
//   pipe_peer [--user UID] [--groups GID,GID...] [--new-session] send PIPE-NAME REQUEST
//       sends the command REQUEST (its JSON) with send_control_command and prints
//       "reply <the reply's JSON>" or "error <the error's chain>";
//   pipe_peer [--user UID] listen PATH
//       listens on a Unix socket at PATH (mode 0777), prints "ready", takes one client, reads
//       its request and closes without an answer;
//   pipe_peer [--user UID] hold PATH COUNT
//       keeps COUNT connections to the Unix socket at PATH that each sent "{" and never a line
//       feed, connecting again whenever the server closes one; prints "holding" once all were
//       made (or after a second of trying) and ends when its standard input closes.
//
// --new-session starts a login session of its own (as a sign-in would) before dropping to
// the user; --groups are the process's groups, the first its primary one.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "control/control_client.hpp"

namespace {

struct Options {
    std::optional<uid_t> user;
    std::vector<gid_t> groups;
    bool new_session = false;
    std::vector<std::string> words;
};

Options read_options(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view word = argv[i];
        if (word == "--user" && i + 1 < argc) {
            options.user = static_cast<uid_t>(std::stoul(argv[++i]));
        } else if (word == "--groups" && i + 1 < argc) {
            std::string list = argv[++i];
            for (std::size_t start = 0; start < list.size();) {
                const auto end = std::min(list.find(',', start), list.size());
                options.groups.push_back(static_cast<gid_t>(std::stoul(list.substr(start, end - start))));
                start = end + 1;
            }
        } else if (word == "--new-session") {
            options.new_session = true;
        } else {
            options.words.emplace_back(word);
        }
    }
    return options;
}

[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "pipe_peer: %s: %s\n", what, std::strerror(errno));
    std::exit(2);
}

void become(const Options& options) {
    if (options.new_session) {
        // Writing the login uid is what a sign-in does; the kernel gives a new session id.
        std::ofstream("/proc/self/loginuid") << (options.user ? *options.user : 0);
    }
    if (!options.user) return;
    const gid_t primary = options.groups.empty() ? *options.user : options.groups.front();
    if (::setgroups(options.groups.size(), options.groups.data()) != 0) die("setgroups");
    if (::setgid(primary) != 0) die("setgid");
    if (::setuid(*options.user) != 0) die("setuid");
}

int send(const std::string& pipe, const std::string& request) {
    auto command = corvane::host::parse_command(request);
    if (!command) {
        std::printf("error %s\n", command.error().chain_text().c_str());
        return 2;
    }
    auto reply = corvane::host::send_control_command(pipe, *command);
    if (reply) {
        std::printf("reply %s\n", corvane::host::write_reply(*reply).c_str());
    } else {
        std::printf("error %s\n", reply.error().chain_text().c_str());
    }
    return 0;
}

int listen_once(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ::unlink(path.c_str());
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) die("bind");
    if (::chmod(path.c_str(), 0777) != 0) die("chmod");
    if (::listen(fd, 4) != 0) die("listen");
    std::printf("ready\n");
    std::fflush(stdout);
    const int client = ::accept(fd, nullptr, nullptr);
    char byte = 0;
    while (::read(client, &byte, 1) == 1 && byte != '\n') {
    }
    ::close(client);
    return 0;
}

// A connection that sent the start of a request, or -1 when the server took no one more yet.
int start_idle_request(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::send(fd, "{", 1, MSG_NOSIGNAL) != 1) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int hold(const std::string& path, std::size_t count) {
    std::vector<int> held;
    bool said = false;
    const auto started = std::chrono::steady_clock::now();
    for (;;) {
        while (held.size() < count) {
            const int fd = start_idle_request(path);
            if (fd == -1) break;
            held.push_back(fd);
        }
        // All held at once, or a second of trying against a server that keeps closing them.
        if (!said && (held.size() == count || std::chrono::steady_clock::now() - started > std::chrono::seconds(1))) {
            std::printf("holding\n");
            std::fflush(stdout);
            said = true;
        }
        std::vector<pollfd> watched{{STDIN_FILENO, POLLIN, 0}};
        for (const int fd : held) watched.push_back({fd, POLLIN, 0});
        ::poll(watched.data(), watched.size(), 50);
        if (watched[0].revents != 0) return 0;  // the test is done with it
        for (std::size_t i = 1; i < watched.size(); ++i) {
            if (watched[i].revents == 0) continue;
            ::close(watched[i].fd);
            held[i - 1] = -1;
        }
        std::erase(held, -1);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const auto options = read_options(argc, argv);
    become(options);
    const auto& words = options.words;
    if (words.size() == 3 && words[0] == "send") return send(words[1], words[2]);
    if (words.size() == 2 && words[0] == "listen") return listen_once(words[1]);
    if (words.size() == 3 && words[0] == "hold") return hold(words[1], std::stoul(words[2]));
    std::fprintf(stderr, "pipe_peer: send PIPE REQUEST | listen PATH | hold PATH COUNT\n");
    return 2;
}
