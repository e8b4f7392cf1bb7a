// The keep-awake holds on a system bus whose logind is slow or absent: the host's start, which
// registers for the sleep notices, never waits on an answer the keep-awake thread waits for, and
// a bus without logind is not asked to start one (a bus on a machine without systemd waits 25 s
// on such a start).
#include <gtest/gtest.h>

#include <systemd/sd-bus.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "corvane/platform/power.hpp"
#include "linux/power_linux.hpp"
#include "support/eventually.hpp"
#include "support/private_system_bus.hpp"
#include "support/scoped_environment.hpp"

namespace corvane::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A logind that takes the calls made to it and answers none until told: what a logind does that
// hangs, or one the bus waits on.
class SilentLogind {
public:
    explicit SilentLogind(const std::string& address) {
        sd_bus* bus = nullptr;
        if (sd_bus_new(&bus) < 0) return;
        bus_ = bus;
        if (sd_bus_set_address(bus_, address.c_str()) < 0 || sd_bus_set_bus_client(bus_, 1) < 0 || sd_bus_start(bus_) < 0 ||
            sd_bus_request_name(bus_, "org.freedesktop.login1", 0) < 0 ||
            sd_bus_add_filter(bus_, nullptr, &SilentLogind::on_message, this) < 0) {
            return;
        }
        ready_ = true;
        thread_ = std::thread([this] {
            while (!stop_) {
                if (sd_bus_process(bus_, nullptr) > 0) continue;
                (void)sd_bus_wait(bus_, 20'000);
            }
        });
    }
    ~SilentLogind() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        for (auto* call : calls_) sd_bus_message_unref(call);
        if (bus_ != nullptr) sd_bus_flush_close_unref(bus_);
    }

    bool ready() const { return ready_; }
    bool asked(const char* member) {
        const std::lock_guard lock(mutex_);
        for (auto* call : calls_) {
            if (std::string_view(sd_bus_message_get_member(call)) == member) return true;
        }
        return false;
    }
    // Answers every call taken so far with an error.
    void refuse_all() {
        const std::lock_guard lock(mutex_);
        for (auto* call : calls_) {
            (void)sd_bus_reply_method_errorf(call, SD_BUS_ERROR_ACCESS_DENIED, "not now");
            sd_bus_message_unref(call);
        }
        calls_.clear();
    }

private:
    static int on_message(sd_bus_message* message, void* self, sd_bus_error*) {
        auto& logind = *static_cast<SilentLogind*>(self);
        if (sd_bus_message_is_method_call(message, "org.freedesktop.login1.Manager", nullptr) > 0) {
            const std::lock_guard lock(logind.mutex_);
            logind.calls_.push_back(sd_bus_message_ref(message));
            return 1;
        }
        return 0;
    }

    sd_bus* bus_ = nullptr;
    bool ready_ = false;
    std::atomic<bool> stop_ = false;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<sd_bus_message*> calls_;
};

class PowerBusTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        bus_ = test::PrivateSystemBus::start(why);
        if (!bus_) GTEST_SKIP() << why;
        environment_.set("DBUS_SYSTEM_BUS_ADDRESS", bus_->address());
        environment_.unset("DISPLAY");
    }

    void TearDown() override {
        // The holds are the process's: none is left for the next test.
        (void)set_thread_execution_state(kEsContinuous);
    }

    std::unique_ptr<test::PrivateSystemBus> bus_;
    test::ScopedEnvironment environment_;
};

TEST_F(PowerBusTest, RegisteringForSleepNoticesDoesNotWaitWhileLogindIsAskedToKeepThePcAwake) {
    SilentLogind logind(bus_->address());
    ASSERT_TRUE(logind.ready());
    std::atomic<bool> kept = false;
    std::thread keeping([&] {
        (void)set_thread_execution_state(kEsContinuous | kEsSystemRequired);
        kept = true;
    });
    // The keep-awake thread waits on logind's answer now.
    ASSERT_TRUE(test::eventually([&] { return logind.asked("Inhibit"); }, 10s));
    EXPECT_EQ(register_suspend_resume_notification([](std::uint32_t) {}), 0u);
    (void)read_power_record();
    EXPECT_FALSE(kept) << "the registration waited until logind's answer came";
    logind.refuse_all();
    keeping.join();
}

TEST_F(PowerBusTest, ABusWithoutLogindIsNotAskedToStartOne) {
    // A logind the bus would start, and that would never answer: it marks that it was started.
    const auto started = bus_->services() / "started";
    std::ofstream(bus_->services() / "org.freedesktop.login1.service")
        << "[D-BUS Service]\nName=org.freedesktop.login1\nExec=/bin/sh -c \"touch " << started.string()
        << "; exec sleep 60\"\n";
    ASSERT_TRUE(set_thread_execution_state(kEsContinuous | kEsSystemRequired));
    EXPECT_FALSE(fs::exists(started)) << "the bus was asked to start logind";
}

}  // namespace
}  // namespace corvane::platform
