/*
 * Stands in for the link host in tests: overrides that act turn their arguments into text and pass
 * it to record, and calls hands back the lines in the order they were added.
 */
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "program/host_link_port.hpp"

namespace corvane::test {

// A link host that records what it is asked, one line a call, from any thread.
class RecordingLink final : public host::HostLinkPort {
public:
    // Leaves no line in the record, and the answer stays the default status, since nothing here
    // sets it.
    host::LinkStatus link_status() override {
        const std::lock_guard lock(mutex_);
        return status_;
    }
    std::string open_pairing() override {
        record("open");
        return "corvane://pair?v=1&host=recorded";
    }
    void close_pairing() override { record("close"); }
    void approve_pairing(std::string_view id) override { record("approve " + std::string(id)); }
    void deny_pairing(std::string_view id) override { record("deny " + std::string(id)); }
    // An empty list gives just "paired"; ids a and b named X and Y give "paired a=X b=Y".
    void set_paired_devices(const std::vector<std::pair<std::string, std::string>>& devices) override {
        std::string line = "paired";
        for (const auto& [id, name] : devices) line += " " + id + "=" + name;
        record(line);
    }
    void set_host_asleep(bool asleep) override { record(asleep ? "asleep" : "awake"); }
    void shutdown_host() override { record("shutdown"); }

    // Returns a copy, so the caller can read it while other threads still record.
    std::vector<std::string> calls() const {
        const std::lock_guard lock(mutex_);
        return calls_;
    }

    // Takes the mutex itself, which is not recursive: never call it with the lock held.
    void record(std::string line) {
        const std::lock_guard lock(mutex_);
        calls_.push_back(std::move(line));
    }

private:
    mutable std::mutex mutex_;
    host::LinkStatus status_;
    std::vector<std::string> calls_;
};

}  // namespace corvane::test
