#include <systemd/sd-bus.h>
#include <unistd.h>

#include <fcntl.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "corvane/base/thread_name.hpp"
#include "linux/power_holds.hpp"

namespace corvane::platform {
namespace {

constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kLogindPath = "/org/freedesktop/login1";
constexpr const char* kLogindManager = "org.freedesktop.login1.Manager";
// logind answers at once where it runs; sd-bus would wait 25 s for one that hangs.
constexpr std::uint64_t kLogindAnswerWithinUs = 2'000'000;

Error bus_error(std::string_view what, int code, const sd_bus_error* error = nullptr) {
    if (error && error->message) return Error(fmt::format("{}: {}", what, error->message));
    return Error(fmt::format("{}: {}", what, std::strerror(-code)));
}

struct BusDeleter {
    void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
using Bus = std::unique_ptr<sd_bus, BusDeleter>;

Result<Bus> open_system_bus() {
    sd_bus* bus = nullptr;
    if (const int opened = sd_bus_open_system(&bus); opened < 0) return std::unexpected(bus_error("no system bus", opened));
    return Bus(bus);
}

// The inhibitor lasts while its descriptor is open.
struct SleepInhibitor {
    std::mutex mutex;
    int fd = -1;
};

SleepInhibitor& sleep_inhibitor() {
    static SleepInhibitor& inhibitor = *new SleepInhibitor;
    return inhibitor;
}

int on_prepare_for_sleep(sd_bus_message* message, void* context, sd_bus_error*) {
    int going_to_sleep = 0;
    if (sd_bus_message_read(message, "b", &going_to_sleep) < 0) return 0;
    (*static_cast<std::function<void(bool)>*>(context))(going_to_sleep != 0);
    return 0;
}

}  // namespace

Status hold_sleep_inhibitor(bool on) {
    auto& inhibitor = sleep_inhibitor();
    const std::lock_guard lock(inhibitor.mutex);
    if (!on) {
        if (inhibitor.fd != -1) ::close(std::exchange(inhibitor.fd, -1));
        return {};
    }
    if (inhibitor.fd != -1) return {};
    auto bus = open_system_bus();
    if (!bus) return std::unexpected(bus.error());
    // Without a logind running the bus answers at once: it is not asked to start one, which a
    // bus on a machine without systemd waits on for 25 s.
    sd_bus_message* call = nullptr;
    int made = sd_bus_message_new_method_call(bus->get(), &call, kLogind, kLogindPath, kLogindManager, "Inhibit");
    if (made >= 0) made = sd_bus_message_set_auto_start(call, 0);
    if (made >= 0) made = sd_bus_message_append(call, "ssss", "sleep:idle", "Corvane", "a remote session host runs here", "block");
    if (made < 0) {
        sd_bus_message_unref(call);
        return std::unexpected(bus_error("logind gave no sleep inhibitor", made));
    }
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    const int called = sd_bus_call(bus->get(), call, kLogindAnswerWithinUs, &error, &reply);
    sd_bus_message_unref(call);
    if (called < 0) {
        auto failed = bus_error("logind gave no sleep inhibitor", called, &error);
        sd_bus_error_free(&error);
        return std::unexpected(std::move(failed));
    }
    int fd = -1;
    const int read = sd_bus_message_read(reply, "h", &fd);
    if (read >= 0) inhibitor.fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    sd_bus_message_unref(reply);
    if (read < 0 || inhibitor.fd == -1) return fail("logind's inhibitor could not be kept");
    return {};
}

Status watch_prepare_for_sleep(std::function<void(bool going_to_sleep)> notice) {
    auto bus = open_system_bus();
    if (!bus) return std::unexpected(bus.error());
    // The handler lives as long as the watch: the rest of the process, or until the bus breaks.
    auto handler = std::make_unique<std::function<void(bool)>>(std::move(notice));
    const int matched = sd_bus_match_signal(bus->get(), nullptr, kLogind, kLogindPath, kLogindManager, "PrepareForSleep",
                                            on_prepare_for_sleep, handler.get());
    if (matched < 0) return std::unexpected(bus_error("logind's sleep signal cannot be watched", matched));
    start_thread("corvane-power", [bus = std::move(*bus), handler = std::move(handler)]() mutable {
        for (;;) {
            const int processed = sd_bus_process(bus.get(), nullptr);
            if (processed < 0) break;
            if (processed > 0) continue;
            if (sd_bus_wait(bus.get(), UINT64_MAX) < 0) break;
        }
        // The bus, with the match that points at the handler, goes first.
        bus.reset();
        handler.reset();
    }).detach();
    return {};
}

}  // namespace corvane::platform
