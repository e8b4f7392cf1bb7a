#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "corvane/base/asio.hpp"
#include "corvane/base/error.hpp"
#include "corvane/platform/process.hpp"

// Local pipes: a server that local processes connect to by name, one connection per client, a
// stream of bytes each way. Windows has named pipes (\\.\pipe\<name>). On Linux each is a Unix
// domain stream socket in a folder that decides who can reach it:
//
//   scope     folder                                              who may change the folder
//   Machine   <system root>/run/corvane (mode 0755)               root
//   User      $XDG_RUNTIME_DIR/corvane, else                      the user alone (0700)
//             <LocalAppData>/Corvane/run
//
// Beside the socket, "<name>.lock" is held locked by the server while it serves: a second
// server of the same name fails, and a socket left behind by one that ended is replaced. Its
// modification time is the server's mark of the last moment it showed that it serves.
namespace corvane::platform {

// Machine: one pipe for the whole computer, made by the system account. User: a pipe of the
// user who runs the server.
enum class PipeScope { Machine, User };

struct PipeAddress {
    std::string name;
    PipeScope scope = PipeScope::User;
};

// The socket's path (Linux); fails when no folder for the scope can be named.
Result<std::filesystem::path> local_pipe_path(const PipeAddress& address);

// The folder of this user's pipes (Linux), whether or not it exists yet.
Result<std::filesystem::path> user_pipe_folder();

// The folder of the machine's pipes (Linux), whether or not it exists yet.
Result<std::filesystem::path> machine_pipe_folder();

// Who may connect. LocalUsers: every user signed in to this computer (mode 0666 on Linux);
// Owner: the server's own user (0600; root reaches it too, as the system and administrators
// do on Windows).
enum class PipeAudience { LocalUsers, Owner };

// Who is at the other end of a server's connection, beside the server's own process.
struct PipeCaller {
    bool same_user = false;  // the caller runs as the server's user
    // In the server's session (see own_session and is_in_session); where the server is in none
    // it can tell, the same user.
    bool same_session = false;
    bool is_admin = false;  // an administrator (is_administrator of the caller's credentials)
};

// One accepted connection, on the server's side.
class PipeConnection {
public:
    struct State;
    explicit PipeConnection(std::unique_ptr<State> state);
    PipeConnection(PipeConnection&&) noexcept;
    PipeConnection& operator=(PipeConnection&&) noexcept;
    ~PipeConnection();

    // Reads what has arrived, at most buffer.size() bytes; 0 once the caller has closed its end.
    asio::awaitable<Result<std::size_t>> read_some(std::span<char> buffer);
    // Writes every byte.
    asio::awaitable<Status> write_all(std::string_view bytes);
    // Who the caller is, from the credentials the connection carries (taken when it connected).
    Result<PipeCaller> identify_caller() const;
    // The caller's account: a text naming it, the same for every connection of that account
    // (Linux: "uid " and the user id), so a server can tell one caller's connections from
    // another's, and whether it is an administrator's (is_admin of identify_caller).
    struct Account {
        std::string name;
        bool is_admin = false;
    };
    Result<Account> caller_account() const;

private:
    std::unique_ptr<State> state_;
};

// A server's mark of the last moment it showed that it serves: callers that it does not answer
// read it (pipe_last_served) to tell since when it has been silent, whoever asks and whenever.
// It may be used from any task or thread, and may outlive the listener without holding its name.
class PipeServingMark {
public:
    explicit PipeServingMark(std::intptr_t handle) : handle_(handle) {}
    PipeServingMark(PipeServingMark&& other) noexcept;
    PipeServingMark& operator=(PipeServingMark&& other) noexcept;
    PipeServingMark(const PipeServingMark&) = delete;
    PipeServingMark& operator=(const PipeServingMark&) = delete;
    ~PipeServingMark();

    // The server serves now; a mark that cannot be set stays as it was.
    void now() const;

private:
    std::intptr_t handle_ = -1;
};

// The listening end of a pipe. Every operation on it happens on one task.
class PipeListener {
public:
    struct State;
    explicit PipeListener(std::unique_ptr<State> state);
    PipeListener(PipeListener&&) noexcept;
    PipeListener& operator=(PipeListener&&) noexcept;
    // Stops listening and removes the socket.
    ~PipeListener();

    // Makes the pipe. Fails when another server holds the name, when its folder cannot be made
    // or is not as its scope needs, or with the system's reason. One client more than `waiting`
    // may wait to be taken beside the connections already taken: while they wait, others find
    // the pipe busy.
    static Result<PipeListener> create(const asio::any_io_executor& executor, const PipeAddress& address,
                                       PipeAudience audience, std::size_t waiting = 0);

    // Waits for the next client that connects.
    asio::awaitable<Result<PipeConnection>> accept();

    // The server's mark, set to the moment the pipe was made; fails with the system's reason.
    Result<PipeServingMark> serving_mark() const;

private:
    std::unique_ptr<State> state_;
};

// The last moment the server of that pipe marked that it serves; none where no mark is there, or
// the mark is not its server's (a pipe of the machine's is marked by the system, a user's by that
// user).
std::optional<std::chrono::system_clock::time_point> pipe_last_served(const PipeAddress& address);

// The process that serves the pipe now, as the system knows it without asking the server (Linux:
// the holder of its lock, from /proc/locks), so that a server that does not answer is named too;
// none where no server holds it, or the lock is not one its server could have taken.
std::optional<ProcessId> pipe_server_process(const PipeAddress& address);

// Removes what a server of the pipe left behind once none serves it: its socket and its lock
// (a name a server still holds stays as it is), and then the machine's pipe folder when
// nothing else is left in it.
void remove_stale_pipe(const PipeAddress& address);

// Removes what servers of this user's pipes left behind, as remove_stale_pipe does for each
// name in the user's pipe folder, and then that folder when nothing else is left in it.
void remove_stale_user_pipes();

// Who runs the server at the other end of a client's connection: the system (LocalSystem or
// the administrators on Windows; root on Linux), this process's own user, or anyone else. On
// Linux both the socket file's owner and the credentials of the process listening on it must
// say so; when they differ, it is someone else.
enum class PipeOwner { System, ThisUser, SomeoneElse };

// Why a client could not connect; `busy` when the server is there but takes no one more now.
struct PipeOpenError {
    bool busy = false;
    Error error;
};

// The client's end of a connection; every call blocks the calling thread.
class PipeClient {
public:
    PipeClient(PipeClient&&) noexcept;
    PipeClient& operator=(PipeClient&&) noexcept;
    ~PipeClient();

    static std::expected<PipeClient, PipeOpenError> open(const PipeAddress& address);

    // Fails when the owner cannot be seen.
    Result<PipeOwner> owner() const;
    // The process that serves the pipe: a server started again is another process.
    Result<ProcessId> server_process() const;
    // Writes every byte; an interrupted write is repeated.
    Status write_all(std::string_view bytes);
    // The bytes up to and including the first line feed, or up to the end of the stream; a
    // connection the server broke off counts as the end. With a limit, a server that sends
    // neither within it (one that is stopped or hung) fails the read.
    Result<std::string> read_line(std::optional<std::chrono::milliseconds> limit = std::nullopt);

private:
    PipeClient(std::intptr_t handle, std::filesystem::path path) : handle_(handle), path_(std::move(path)) {}

    std::intptr_t handle_;
    std::filesystem::path path_;
};

}  // namespace corvane::platform
