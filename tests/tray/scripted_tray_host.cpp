/*
 * Serves one connection at a time in a single coroutine: it reads up to a newline, records the
 * command's tag, waits while held, writes the reply and lets the connection go. The test's thread
 * and the coroutine share the reply and the tags under one mutex, and the hold through an atomic
 * flag.
 */
#include "scripted_tray_host.hpp"

#include <array>
#include <thread>

#include <gtest/gtest.h>

#include "corvane/base/timer.hpp"

namespace corvane::tray::testing {

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One last look, for a condition that came to hold during the final sleep.
    return done();
}

ScriptedTrayHost::ScriptedTrayHost(const std::string& pipe_name, host::Reply reply) {
    // Set before the coroutine starts, which may answer at once.
    set_reply(std::move(reply));
    auto listener = platform::PipeListener::create(runtime_.executor(), host::control_pipe_address(pipe_name),
                                                   platform::PipeAudience::Owner);
    EXPECT_TRUE(listener) << listener.error().chain_text();
    if (listener) runtime_.spawn(serve(std::move(*listener)), "scripted-tray-host");
}

// Lets a waiting answer go, so the coroutine is not left in its hold loop while the runtime ends.
ScriptedTrayHost::~ScriptedTrayHost() { held_ = false; }

void ScriptedTrayHost::set_reply(host::Reply reply) {
    const std::lock_guard lock(mutex_);
    reply_line_ = host::write_reply(reply) + "\n";
}

std::vector<std::string> ScriptedTrayHost::commands() {
    const std::lock_guard lock(mutex_);
    return commands_;
}

void ScriptedTrayHost::hold() { held_ = true; }
void ScriptedTrayHost::release() { held_ = false; }

asio::awaitable<void> ScriptedTrayHost::serve(platform::PipeListener listener) {
    for (;;) {
        auto connection = co_await listener.accept();
        if (!connection) co_return;
        std::string line;
        std::array<char, 512> chunk{};
        while (line.find('\n') == std::string::npos) {
            auto count = co_await connection->read_some(chunk);
            if (!count || *count == 0) break;
            line.append(chunk.data(), *count);
        }
        const auto command = host::parse_command(line);
        std::string reply;
        {
            const std::lock_guard lock(mutex_);
            commands_.push_back(command ? std::string(host::command_tag(*command)) : "unreadable");
            // Copied before the hold, so a reply set during it reaches later commands only.
            reply = reply_line_;
        }
        while (held_) co_await sleep_for(std::chrono::milliseconds(5));
        co_await connection->write_all(reply);
    }
}

}  // namespace corvane::tray::testing
