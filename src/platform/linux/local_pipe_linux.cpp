/*
 * Carries local pipes over Unix domain sockets, for both the server and the client. An address
 * becomes a socket path in the machine's or the user's pipe folder, with a lock file beside it
 * that tells whether a server is there. A server prepares the folder, takes the lock, and only
 * then replaces the socket and listens; accepted connections are read and written as coroutines,
 * while the client blocks. Who is at the other end is asked of the kernel through the socket, not
 * of the peer. The lock file also serves those who do not connect: its holder is the serving
 * process, and its modification time says when the pipe last served.
 */
#include "corvane/platform/local_pipe.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "corvane/platform/accounts.hpp"
#include "corvane/platform/console_session.hpp"
#include "corvane/platform/environment.hpp"
#include "corvane/platform/folder_security.hpp"
#include "corvane/platform/known_folders.hpp"
#include "corvane/platform/system_error.hpp"

#include "linux/owned_descriptor.hpp"

namespace corvane::platform {

namespace {

using Socket = asio::local::stream_protocol::socket;
using Acceptor = asio::local::stream_protocol::acceptor;

constexpr std::size_t kClientReadSize = 8192;

// For a code chosen by the caller, where the current errno would say something else.
Error errno_error(int code) { return system_error(std::error_code(code, std::system_category())); }

// A pipe's name becomes one file name in its folder, never a path of its own.
Status check_name(std::string_view name) {
    // The view is given its length of 2 so that the NUL is searched for too; made from the bare
    // literal it would end before it, and a name with a NUL in it would be cut short in the system
    // calls.
    if (name.empty() || name == "." || name == ".." || name.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos) {
        return fail("{:?} cannot name a pipe", name);
    }
    return {};
}

// The path must be shorter than sun_path, which local_pipe_path sees to; nothing is checked here.
// The zeroed address supplies the terminating NUL.
sockaddr_un socket_address(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.native().size());
    return address;
}

// The user's pipe folder: made when missing, and only ever used when it is a real folder of
// this user that nobody else may enter.
Status prepare_user_folder(const std::filesystem::path& folder) {
    if (auto made = create_private_folders(folder); !made) return made;
    // The folder is held open so that the owner check and the change of mode act on the same
    // folder; a link in its place fails to open.
    const OwnedDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat facts {};
    if (fd.get() == -1 || ::fstat(fd.get(), &facts) == -1) return fail(last_system_error());
    if (facts.st_uid != ::geteuid()) return fail("{} is another user's folder", folder.string());
    // A folder with mode 0755 has 055 left after the mask and is narrowed to 0700 rather than
    // refused; one with 0700 is left alone.
    if ((facts.st_mode & 077) != 0 && ::fchmod(fd.get(), 0700) == -1) return fail(last_system_error());
    return {};
}

Status prepare_folder(const std::filesystem::path& folder, PipeScope scope) {
    return scope == PipeScope::Machine ? create_system_folder(folder) : prepare_user_folder(folder);
}

// The server's claim on the name, held as long as it serves.
// The file a server of the pipe holds locked while it serves it, beside the socket.
std::filesystem::path lock_path_of(const std::filesystem::path& path) {
    // `+=` adds to the file name, where `/` would make a folder of it: run/corvane/host gives
    // run/corvane/host.lock.
    auto lock_path = path;
    lock_path += ".lock";
    return lock_path;
}

// The claim lasts as long as the returned descriptor: the kernel drops an flock when its open file
// is closed, also when the process dies, so a lock file left behind blocks nobody.
Result<OwnedDescriptor> lock_name(const std::filesystem::path& path) {
    const auto lock_path = lock_path_of(path);
    // O_CLOEXEC matters for the lock as well: a started program that inherited the descriptor
    // would keep the name locked after this server ended.
    OwnedDescriptor lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (lock.get() == -1) return fail(last_system_error());
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) == -1) {
        // A name already served is reported as an address in use, the error a second bind would
        // give.
        return fail(errno == EWOULDBLOCK ? errno_error(EADDRINUSE) : last_system_error());
    }
    return lock;
}

// Binds and listens. The mode is set before listening, so nobody connects while it is wider.
// A backlog of N lets N + 1 clients wait to be accepted; others get EAGAIN: busy.
Result<OwnedDescriptor> listen_at(const std::filesystem::path& path, PipeAudience audience, std::size_t waiting) {
    // bind fails on a path that exists, so a socket left by an earlier server has to go first. The
    // caller must hold the name's lock, or this would take away a running server's socket.
    if (::unlink(path.c_str()) == -1 && errno != ENOENT) return fail(last_system_error());
    // Not blocking, since accept() tries first and waits only when the kernel answers EAGAIN.
    OwnedDescriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.get() == -1) return fail(last_system_error());
    const auto address = socket_address(path);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == -1) return fail(last_system_error());
    if (::chmod(path.c_str(), audience == PipeAudience::LocalUsers ? 0666 : 0600) == -1) return fail(last_system_error());
    // Capped before the cast, so a very large count cannot become a negative int.
    const int backlog = static_cast<int>(std::min<std::size_t>(waiting, SOMAXCONN));
    if (::listen(fd.get(), backlog) == -1) return fail(last_system_error());
    return fd;
}

// Works from either end. The kernel recorded these facts when the client connected or the server
// began to listen, so they do not follow a later change of user in that process.
Result<ProcessCredentials> peer_credentials(int fd) {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) == -1) return fail(last_system_error());
    std::vector<gid_t> groups(32);
    // When the groups do not fit, the kernel answers ERANGE and puts the size needed in `bytes`.
    // With 40 groups the first try offers 128 bytes and is told 160, the list grows to 41 entries,
    // and the second try succeeds and is cut to 40.
    for (;;) {
        socklen_t bytes = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &bytes) == 0) {
            groups.resize(bytes / sizeof(gid_t));
            break;
        }
        if (errno != ERANGE) return fail(last_system_error());
        groups.resize(bytes / sizeof(gid_t) + 1);
    }
    // The peer's main group comes first, then its supplementary ones; a group in both is listed
    // twice.
    ProcessCredentials result{.user = credentials.uid, .groups = {credentials.gid}, .process = static_cast<ProcessId>(credentials.pid)};
    result.groups.insert(result.groups.end(), groups.begin(), groups.end());
    return result;
}

}  // namespace

Result<std::filesystem::path> machine_pipe_folder() {
    auto root = system_root();
    if (!root) return root;
    return *root / "run" / "corvane";
}

// Server and client each work this out from their own environment, so they meet only when both see
// the same XDG_RUNTIME_DIR or the same fallback.
Result<std::filesystem::path> user_pipe_folder() {
    if (auto runtime = environment_path("XDG_RUNTIME_DIR"); runtime && runtime->is_absolute()) return *runtime / "corvane";
    auto local = known_folder(KnownFolder::LocalAppData);
    if (!local) return std::unexpected(std::move(local.error()));
    return *local / "Corvane" / "run";
}

Result<std::filesystem::path> local_pipe_path(const PipeAddress& address) {
    if (auto valid = check_name(address.name); !valid) return std::unexpected(std::move(valid.error()));
    auto folder = address.scope == PipeScope::Machine ? machine_pipe_folder() : user_pipe_folder();
    if (!folder) return folder;
    auto path = *folder / address.name;
    // An equal length is refused too, as the terminating NUL needs a byte: with the 108 bytes of
    // Linux, a path may have at most 107.
    if (path.native().size() >= sizeof(sockaddr_un::sun_path)) return fail("the pipe's path is too long: {}", path.string());
    return path;
}

// --- server -------------------------------------------------------------------------------

struct PipeConnection::State {
    Socket socket;
};

PipeConnection::PipeConnection(std::unique_ptr<State> state) : state_(std::move(state)) {}
PipeConnection::PipeConnection(PipeConnection&&) noexcept = default;
PipeConnection& PipeConnection::operator=(PipeConnection&&) noexcept = default;
PipeConnection::~PipeConnection() = default;

// Gives what has arrived, which may be less than the buffer holds. The buffer must stay valid
// until the coroutine ends.
asio::awaitable<Result<std::size_t>> PipeConnection::read_some(std::span<char> buffer) {
    error_code code;
    const auto count = co_await state_->socket.async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                                               asio::redirect_error(asio::use_awaitable, code));
    // The peer's orderly end is no error but a count of 0, which callers must take as the end.
    if (code == asio::error::eof) co_return 0;
    if (code) co_return fail(system_error(code));
    co_return count;
}

// async_write goes on until all bytes are sent. The view is not copied, so its bytes must outlive
// the wait, and a second write must not start before this one ends, or the two could mix.
asio::awaitable<Status> PipeConnection::write_all(std::string_view bytes) {
    error_code code;
    co_await asio::async_write(state_->socket, asio::buffer(bytes.data(), bytes.size()),
                               asio::redirect_error(asio::use_awaitable, code));
    if (code) co_return fail(system_error(code));
    co_return Status{};
}

// The two answers rest on the same kernel credentials: the user is compared directly, the session
// through the caller's process.
Result<PipeCaller> PipeConnection::identify_caller() const {
    auto caller = peer_credentials(state_->socket.native_handle());
    if (!caller) return std::unexpected(std::move(caller.error()));
    const bool same_user = caller->user == own_credentials().user;
    // The caller is known by its credentials and what the system keeps of its process, never by
    // anything it says; a server in no session it can tell has its own user's callers in it.
    bool same_session = same_user;
    if (const auto session = own_session()) {
        const SessionCaller asking{.user = caller->user, .session = login_session(caller->process, caller->user)};
        // The console session is looked up only for a caller whose login session is not known.
        same_session = is_in_session(asking, *session, asking.session ? std::nullopt : console_session());
    }
    return PipeCaller{.same_user = same_user, .same_session = same_session, .is_admin = is_administrator(*caller)};
}

// The name is the numeric user, such as "uid 1000"; no account database is asked here.
Result<PipeConnection::Account> PipeConnection::caller_account() const {
    auto caller = peer_credentials(state_->socket.native_handle());
    if (!caller) return std::unexpected(std::move(caller.error()));
    return Account{.name = fmt::format("uid {}", caller->user), .is_admin = is_administrator(*caller)};
}

// The destructor's body runs before the members are destroyed, so the acceptor closes and the
// socket file goes while the lock is still held. Releasing the lock earlier would let a new server
// bind, and its socket would then be removed. The lock file itself stays.
struct PipeListener::State {
    Acceptor acceptor;
    std::filesystem::path path;
    OwnedDescriptor lock;

    ~State() {
        error_code ignored;
        acceptor.close(ignored);
        // Still under the lock, so the socket removed is this server's own.
        ::unlink(path.c_str());
    }
};

PipeServingMark::PipeServingMark(PipeServingMark&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

// Swapping hands the old descriptor to `other`, whose destructor closes it; assigning a mark to
// itself does no harm.
PipeServingMark& PipeServingMark::operator=(PipeServingMark&& other) noexcept {
    std::swap(handle_, other.handle_);
    return *this;
}

PipeServingMark::~PipeServingMark() {
    if (handle_ != -1) ::close(static_cast<int>(handle_));
}

// A null time sets the file's times to the present, which pipe_last_served reads back. A failure
// is ignored: the mark only informs.
void PipeServingMark::now() const {
    if (handle_ != -1) (void)::futimens(static_cast<int>(handle_), nullptr);
}

namespace {

// The pipe's lock file, when it is the one its server makes: a regular file of the system's for a
// pipe of the machine's, of this user's for the user's own.
std::optional<struct stat> server_lock_facts(const PipeAddress& address) {
    // lstat does not follow a link, so a link in the lock file's place fails the test for a
    // regular file.
    const auto path = local_pipe_path(address);
    if (!path) return std::nullopt;
    struct stat facts {};
    if (::lstat(lock_path_of(*path).c_str(), &facts) == -1 || !S_ISREG(facts.st_mode)) return std::nullopt;
    const uid_t server = address.scope == PipeScope::Machine ? 0 : ::geteuid();
    if (facts.st_uid != server) return std::nullopt;
    return facts;
}

}  // namespace

// Finds the holder without touching the lock. Trying the lock instead would briefly take a free
// one, and a server starting at that moment would be told the name is in use.
std::optional<ProcessId> pipe_server_process(const PipeAddress& address) {
    const auto facts = server_lock_facts(address);
    if (!facts) return std::nullopt;
    // "1: FLOCK  ADVISORY  WRITE 4094 fe:00:10954093 0 EOF": the holder's process and the file by
    // its device (hexadecimal major and minor) and inode; a waiter's line has "->" after the number.
    const auto file = fmt::format("{:02x}:{:02x}:{}", major(facts->st_dev), minor(facts->st_dev), facts->st_ino);
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line)) {
        std::istringstream fields(line);
        std::string number, kind, mode, access, place;
        ProcessId process = 0;
        // A waiter's line fails here: "->" is read as the kind, each later word moves one place
        // on, and "WRITE" does not parse as a process number. Only holders get to the comparison.
        if (!(fields >> number >> kind >> mode >> access >> process >> place)) continue;
        if (kind == "FLOCK" && place == file) return process;
    }
    return std::nullopt;
}

// The time of the last mark, not proof of a running server: the lock file and its time outlive the
// listener until remove_stale_pipe deletes them.
std::optional<std::chrono::system_clock::time_point> pipe_last_served(const PipeAddress& address) {
    const auto facts = server_lock_facts(address);
    if (!facts) return std::nullopt;
    const auto since_epoch = std::chrono::seconds(facts->st_mtim.tv_sec) + std::chrono::nanoseconds(facts->st_mtim.tv_nsec);
    return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch));
}

PipeListener::PipeListener(std::unique_ptr<State> state) : state_(std::move(state)) {}
PipeListener::PipeListener(PipeListener&&) noexcept = default;
PipeListener& PipeListener::operator=(PipeListener&&) noexcept = default;
PipeListener::~PipeListener() = default;

// Removes what a server that has gone left behind. The lock decides: if it cannot be taken, a
// server is serving and everything stays.
void remove_stale_pipe(const PipeAddress& address) {
    const auto path = local_pipe_path(address);
    if (!path) return;
    const auto lock_path = lock_path_of(*path);
    // No O_CREAT: cleaning up must not make a lock file. If none exists, just the socket is
    // removed; after any other failure to open it, both files are left.
    const OwnedDescriptor lock(::open(lock_path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    if (lock.get() != -1) {
        if (::flock(lock.get(), LOCK_EX | LOCK_NB) == -1) return;
        // Under the lock: a server that comes now makes both anew.
        ::unlink(path->c_str());
        ::unlink(lock_path.c_str());
    } else if (errno == ENOENT) {
        ::unlink(path->c_str());
    }
    // rmdir fails on a folder that is not empty, so it goes only when no other pipe's files are in
    // it.
    if (address.scope == PipeScope::Machine) ::rmdir(path->parent_path().c_str());
}

void remove_stale_user_pipes() {
    const auto folder = user_pipe_folder();
    if (!folder) return;
    // Only the user's own folder, as a server of the user's pipes takes it: nothing is removed
    // through a link to somewhere else.
    struct stat facts {};
    if (::lstat(folder->c_str(), &facts) == -1 || !S_ISDIR(facts.st_mode) || facts.st_uid != ::geteuid()) return;
    // The names are gathered before anything is removed, as deleting entries during the walk could
    // change what it returns.
    std::vector<std::string> names;
    std::error_code code;
    for (std::filesystem::directory_iterator entries(*folder, code), end; !code && entries != end; entries.increment(code)) {
        std::string name = entries->path().filename().string();
        std::error_code ignored;
        if (name.ends_with(".lock")) {
            // "host.lock" becomes "host", the pipe's own name. A file called just ".lock" leaves
            // an empty name, which check_name refuses, so it is not touched.
            name.resize(name.size() - std::string_view(".lock").size());
        } else if (!entries->is_socket(ignored)) {
            continue;
        }
        // A pipe usually has two entries, "host" and "host.lock", which both give "host"; it is
        // kept once.
        if (std::ranges::find(names, name) == names.end()) names.push_back(std::move(name));
    }
    // Each name goes through the lock test, so pipes still being served survive, and their files
    // then keep the folder from being removed.
    for (auto& name : names) remove_stale_pipe(PipeAddress{.name = std::move(name), .scope = PipeScope::User});
    ::rmdir(folder->c_str());
}

// The order matters: the folder must exist for the lock file, and the lock must be held before
// listen_at removes an old socket. Should a step fail, the descriptors taken so far close
// themselves.
Result<PipeListener> PipeListener::create(const asio::any_io_executor& executor, const PipeAddress& address,
                                          PipeAudience audience, std::size_t waiting) {
    auto path = local_pipe_path(address);
    if (!path) return std::unexpected(std::move(path.error()));
    if (auto ready = prepare_folder(path->parent_path(), address.scope); !ready) return std::unexpected(std::move(ready.error()));
    auto lock = lock_name(*path);
    if (!lock) return std::unexpected(std::move(lock.error()));
    auto listening = listen_at(*path, audience, waiting);
    if (!listening) return std::unexpected(std::move(listening.error()));

    Acceptor acceptor(executor);
    error_code code;
    acceptor.assign(asio::local::stream_protocol(), listening->get(), code);
    // There is no State yet to remove the socket file, so it is done here, with the lock still
    // held.
    if (code) {
        ::unlink(path->c_str());
        return fail(system_error(code));
    }
    // The acceptor owns the descriptor from here; without the release it would be closed twice.
    listening->release();
    return PipeListener(std::make_unique<State>(std::move(acceptor), std::move(*path), std::move(*lock)));
}

// The mark has a descriptor of its own and may outlive the listener. It is stamped once at once,
// so the pipe counts as served from its making.
Result<PipeServingMark> PipeListener::serving_mark() const {
    // A file opened anew, not a copy of the lock's: the mark must not keep the name locked once
    // the listener has gone.
    const int file = ::open(lock_path_of(state_->path).c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (file == -1) return fail(last_system_error());
    PipeServingMark mark(file);
    mark.now();
    return mark;
}

// Tries to accept first and waits only when nobody is there; after a wait it tries again, since
// the client may have gone meanwhile. The listener may be moved during the wait, as its state
// stays in place, but not destroyed.
asio::awaitable<Result<PipeConnection>> PipeListener::accept() {
    auto& acceptor = state_->acceptor;
    for (;;) {
        // accept4 rather than the acceptor's own accept: the connection must not be inherited
        // by programs this process starts.
        const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd != -1) {
            Socket socket(acceptor.get_executor());
            error_code code;
            socket.assign(asio::local::stream_protocol(), fd, code);
            if (code) {
                ::close(fd);
                co_return fail(system_error(code));
            }
            co_return PipeConnection(std::make_unique<PipeConnection::State>(std::move(socket)));
        }
        // A signal or a client that gave up before it was accepted says nothing against the
        // listener, so the next one is tried.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) co_return fail(last_system_error());
        error_code code;
        co_await acceptor.async_wait(Acceptor::wait_read, asio::redirect_error(asio::use_awaitable, code));
        if (code) co_return fail(system_error(code));
    }
}

// --- client -------------------------------------------------------------------------------

PipeClient::PipeClient(PipeClient&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), path_(std::move(other.path_)) {}

PipeClient& PipeClient::operator=(PipeClient&& other) noexcept {
    std::swap(handle_, other.handle_);
    std::swap(path_, other.path_);
    return *this;
}

PipeClient::~PipeClient() {
    if (handle_ != -1) ::close(static_cast<int>(handle_));
}

// Does not wait for a server: a missing socket, a refusal or a full backlog returns at once, and
// only the full backlog is marked busy, which a caller may try again.
std::expected<PipeClient, PipeOpenError> PipeClient::open(const PipeAddress& address) {
    auto path = local_pipe_path(address);
    if (!path) return std::unexpected(PipeOpenError{.error = std::move(path.error())});
    // Not blocking while connecting: a server with no room left answers EAGAIN at once
    // instead of holding the caller until it has.
    OwnedDescriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.get() == -1) return std::unexpected(PipeOpenError{.error = last_system_error()});
    const auto socket_path = socket_address(*path);
    int result = 0;
    do {
        result = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&socket_path), sizeof socket_path);
    } while (result == -1 && errno == EINTR);
    if (result == -1) {
        // Read from errno before any other call can change it.
        const bool busy = errno == EAGAIN || errno == EWOULDBLOCK;
        // The socket's path tells a person which host was looked for.
        return std::unexpected(PipeOpenError{
            .busy = busy, .error = last_system_error().context(fmt::format("could not connect to {}", path->string()))});
    }
    // Back to blocking: write_all and read_line count on send and recv to wait, and would report
    // EAGAIN as a failure.
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags == -1 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) == -1) {
        return std::unexpected(PipeOpenError{.error = last_system_error()});
    }
    return PipeClient(fd.release(), std::move(*path));
}

// Compares the socket file's owner with the user of the process that listens.
Result<PipeOwner> PipeClient::owner() const {
    struct stat facts {};
    if (::lstat(path_.c_str(), &facts) == -1) return fail(last_system_error());
    auto server = peer_credentials(static_cast<int>(handle_));
    if (!server) return std::unexpected(std::move(server.error()));
    // Both must agree: a file of user 1000 with a server of user 1001 behind it is someone else's.
    // The test for user 0 comes before that for this user, so a client run by root gets System,
    // not ThisUser.
    if (!S_ISSOCK(facts.st_mode) || facts.st_uid != server->user) return PipeOwner::SomeoneElse;
    if (server->user == 0) return PipeOwner::System;
    return server->user == ::geteuid() ? PipeOwner::ThisUser : PipeOwner::SomeoneElse;
}

Result<ProcessId> PipeClient::server_process() const {
    auto server = peer_credentials(static_cast<int>(handle_));
    if (!server) return std::unexpected(std::move(server.error()));
    return server->process;
}

Status PipeClient::write_all(std::string_view bytes) {
    while (!bytes.empty()) {
        // With MSG_NOSIGNAL a server that has gone gives EPIPE as an error here; otherwise SIGPIPE
        // would by default end the process.
        const auto sent = ::send(static_cast<int>(handle_), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent == -1 && errno == EINTR) continue;
        if (sent == -1) return fail(last_system_error());
        if (sent == 0) return fail("the pipe took none of the bytes");
        // send may take only part of the bytes: if 3 of 10 go, the next turn sends the other 7.
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return {};
}

// Returns the line with its newline. A result without one means the server closed first, and an
// empty one that it sent nothing. Bytes that came after the newline in the same chunk are not kept
// for a later call.
Result<std::string> PipeClient::read_line(std::optional<std::chrono::milliseconds> limit) {
    using Clock = std::chrono::steady_clock;
    // Fixed once, so the limit covers the whole line: a server sending a byte at a time does not
    // extend it.
    const auto deadline = limit ? Clock::now() + *limit : Clock::time_point::max();
    std::string line;
    std::array<char, kClientReadSize> chunk{};
    for (;;) {
        if (limit) {
            // Rounded up, so 0.4 ms left waits 1 ms instead of counting as run out. At zero or
            // less poll is skipped and the call fails, so a limit of 0 fails without reading.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            pollfd readable{.fd = static_cast<int>(handle_), .events = POLLIN, .revents = 0};
            const int ready = left.count() > 0 ? ::poll(&readable, 1, static_cast<int>(left.count())) : 0;
            // The time left is worked out anew, so signals do not lengthen the wait.
            if (ready == -1 && errno == EINTR) continue;
            if (ready == -1) return fail(last_system_error());
            if (ready == 0) return fail("nothing came within {} ms", limit->count());
        }
        const auto count = ::recv(static_cast<int>(handle_), chunk.data(), chunk.size(), 0);
        if (count == -1 && errno == EINTR) continue;
        // A server that closes with our bytes unread breaks the connection off: that is its end.
        if (count == 0 || (count == -1 && (errno == ECONNRESET || errno == EPIPE))) return line;
        if (count == -1) return fail(last_system_error());
        const std::string_view got(chunk.data(), static_cast<std::size_t>(count));
        if (const auto end = got.find('\n'); end != std::string_view::npos) {
            line.append(got.substr(0, end + 1));
            return line;
        }
        line.append(got);
    }
}

}  // namespace corvane::platform
