/*
 * Keeps a thread's full name in thread-local storage and gives the system a shortened copy.
 * start_thread sets the name before running the body.
 */
#include "corvane/base/thread_name.hpp"

#include <pthread.h>

#include <utility>

namespace corvane {

namespace {
thread_local std::string g_thread_name;
// Linux allows 16 bytes including the terminator and refuses a longer name instead of cutting it.
constexpr std::size_t kSystemNameLimit = 15;
}  // namespace

void set_thread_name(std::string name) {
    const std::string system_name = name.substr(0, kSystemNameLimit);
    pthread_setname_np(pthread_self(), system_name.c_str());
    g_thread_name = std::move(name);
}

const std::string& current_thread_name() { return g_thread_name; }

std::thread start_thread(std::string name, std::move_only_function<void()> body) {
    return std::thread([name = std::move(name), body = std::move(body)]() mutable {
        set_thread_name(std::move(name));
        body();
    });
}

}  // namespace corvane
