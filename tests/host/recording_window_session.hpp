#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "session/window_session.hpp"

// A session for the window and preview work: it keeps the control messages queued, the display
// switches and display-list sends asked for, and the preview bytes counted; a test sets its
// displays and its ending flag.
namespace corvane::host::testing {

class RecordingWindowSession final : public WindowSession {
public:
    struct Switch {
        std::uint32_t id = 0;
        bool center = false;
        std::string reason;
        friend bool operator==(const Switch&, const Switch&) = default;
    };

    explicit RecordingWindowSession(WindowServices services) : services_(std::move(services)) {}

    const WindowServices& window_services() const override { return services_; }

    void queue_control_message(protocol::ControlMessage message) override {
        const std::lock_guard lock(mutex_);
        messages_.push_back(std::move(message));
        arrived_.notify_all();
    }

    SessionDisplays displays() override {
        const std::lock_guard lock(mutex_);
        return displays_;
    }

    // A switch makes the new display the one streamed, as the session's own does.
    void switch_display(std::uint32_t id, bool center, std::string_view reason) override {
        const std::lock_guard lock(mutex_);
        switches_.push_back({id, center, std::string(reason)});
        displays_.chosen_id = id;
    }

    void send_display_list(bool always) override {
        const std::lock_guard lock(mutex_);
        display_list_sends_.push_back(always);
    }

    bool ending() const override {
        const std::lock_guard lock(mutex_);
        return ending_;
    }

    void add_preview_bytes(std::uint64_t bytes) override {
        const std::lock_guard lock(mutex_);
        preview_bytes_ += bytes;
    }

    void set_displays(SessionDisplays displays) {
        const std::lock_guard lock(mutex_);
        displays_ = std::move(displays);
    }
    void set_ending(bool ending) {
        const std::lock_guard lock(mutex_);
        ending_ = ending;
    }

    // The messages queued since the last call.
    std::vector<protocol::ControlMessage> take() {
        const std::lock_guard lock(mutex_);
        return std::exchange(messages_, {});
    }
    // The messages of one kind queued since the last call (the others are dropped).
    template <class T>
    std::vector<T> take_of() {
        std::vector<T> found;
        for (auto& message : take())
            if (auto* body = std::get_if<T>(&message)) found.push_back(std::move(*body));
        return found;
    }
    // Waits (at most 30 s) for a message of that kind, taking the messages before it.
    template <class T>
    std::optional<T> wait_for() {
        std::unique_lock lock(mutex_);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (true) {
            while (!messages_.empty()) {
                auto message = std::move(messages_.front());
                messages_.erase(messages_.begin());
                if (auto* body = std::get_if<T>(&message)) return std::move(*body);
            }
            if (arrived_.wait_until(lock, deadline) == std::cv_status::timeout) return std::nullopt;
        }
    }

    std::vector<Switch> switches() {
        const std::lock_guard lock(mutex_);
        return switches_;
    }
    std::vector<bool> display_list_sends() {
        const std::lock_guard lock(mutex_);
        return display_list_sends_;
    }
    std::uint64_t preview_bytes() {
        const std::lock_guard lock(mutex_);
        return preview_bytes_;
    }

private:
    const WindowServices services_;
    mutable std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<protocol::ControlMessage> messages_;
    SessionDisplays displays_;
    std::vector<Switch> switches_;
    std::vector<bool> display_list_sends_;
    bool ending_ = false;
    std::uint64_t preview_bytes_ = 0;
};

}  // namespace corvane::host::testing
