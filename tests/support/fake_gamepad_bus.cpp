/*
 * Answers in memory for a gamepad bus: it lists interfaces, opens connections and takes coded
 * requests that plug pads in, unplug them and send them reports. A connection only adds its path
 * to a request and passes it on, so the pads, the request log and the prepared answers are shared
 * by all connections under one mutex. A test sets the failures it wants first, lets the code under
 * test run, and then reads back the requests, pads and reports. An answer of 0 means success.
 */
#include "support/fake_gamepad_bus.hpp"

namespace corvane::test {
namespace {

constexpr platform::SystemErrorCode kInvalidParameter = 87;
constexpr platform::SystemErrorCode kDeviceGone = 55;

// Reads four bytes, lowest first: 08 01 00 00 gives 0x108, or 264. Bytes too short for the field
// give 0, which the checks in `request` then meet as an ordinary value. Each byte is widened
// before its shift so that the top one cannot run into a sign bit.
std::uint32_t u32_at(std::span<const std::uint8_t> bytes, std::size_t at) {
    if (bytes.size() < at + 4) return 0;
    return std::uint32_t(bytes[at]) | std::uint32_t(bytes[at + 1]) << 8 | std::uint32_t(bytes[at + 2]) << 16 |
           std::uint32_t(bytes[at + 3]) << 24;
}

class Connection final : public platform::GamepadBusConnection {
public:
    Connection(FakeGamepadBus& bus, std::string path) : bus_(bus), path_(std::move(path)) {}
    ~Connection() override { bus_.closed(); }
    platform::SystemErrorCode request(std::uint32_t code, std::span<const std::uint8_t> input) override {
        return bus_.request(path_, code, input);
    }

private:
    // The destructor calls back into the bus, so the bus must outlive its connections.
    FakeGamepadBus& bus_;
    std::string path_;
};

}  // namespace

FakeGamepadBus::FakeGamepadBus() { interfaces_.push_back(std::string("\\\\?\\vigembus")); }

// Each entry is a path or an error of its own, so one interface can fail while the list itself
// succeeds; `set_list_error` fails the whole list.
void FakeGamepadBus::set_interfaces(std::vector<std::expected<std::string, platform::SystemErrorCode>> interfaces) {
    const std::lock_guard lock(mutex_);
    interfaces_ = std::move(interfaces);
}

void FakeGamepadBus::set_list_error(std::optional<platform::SystemErrorCode> code) {
    const std::lock_guard lock(mutex_);
    list_error_ = code;
}

void FakeGamepadBus::set_open_error(const std::string& path, platform::SystemErrorCode code) {
    const std::lock_guard lock(mutex_);
    open_errors_[path] = code;
}

void FakeGamepadBus::set_version_refused(const std::string& path) {
    const std::lock_guard lock(mutex_);
    version_refused_.insert(path);
}

// The bound itself is accepted: with 3, serials 1 and 2 are refused and 3 can be plugged in.
void FakeGamepadBus::refuse_serials_below(std::uint32_t below) {
    const std::lock_guard lock(mutex_);
    refused_below_ = below;
}

void FakeGamepadBus::set_wait_ready_answer(platform::SystemErrorCode code) {
    const std::lock_guard lock(mutex_);
    wait_ready_answer_ = code;
}

void FakeGamepadBus::set_report_answer(platform::SystemErrorCode code) {
    const std::lock_guard lock(mutex_);
    report_answer_ = code;
}

std::vector<FakeGamepadBus::Request> FakeGamepadBus::requests() const {
    const std::lock_guard lock(mutex_);
    return requests_;
}

std::vector<FakeGamepadBus::Request> FakeGamepadBus::requests(std::uint32_t code) const {
    const std::lock_guard lock(mutex_);
    std::vector<Request> found;
    for (const auto& request : requests_)
        if (request.code == code) found.push_back(request);
    return found;
}

std::set<std::uint32_t> FakeGamepadBus::plugged() const {
    const std::lock_guard lock(mutex_);
    std::set<std::uint32_t> serials;
    for (const auto& [serial, report] : pads_) serials.insert(serial);
    return serials;
}

std::optional<std::vector<std::uint8_t>> FakeGamepadBus::last_report(std::uint32_t serial) const {
    const std::lock_guard lock(mutex_);
    const auto found = pads_.find(serial);
    // An empty entry marks a pad that is plugged in but has no report bytes yet, so it gives the
    // same answer as an absent pad; `plugged` tells the two apart.
    if (found == pads_.end() || found->second.empty()) return std::nullopt;
    return found->second;
}

int FakeGamepadBus::open_connections() const {
    const std::lock_guard lock(mutex_);
    return open_connections_;
}

std::expected<std::vector<std::expected<std::string, platform::SystemErrorCode>>, platform::SystemErrorCode>
FakeGamepadBus::interfaces() {
    const std::lock_guard lock(mutex_);
    if (list_error_) return std::unexpected(*list_error_);
    return interfaces_;
}

std::expected<std::unique_ptr<platform::GamepadBusConnection>, platform::SystemErrorCode> FakeGamepadBus::open(
    const std::string& path) {
    const std::lock_guard lock(mutex_);
    // A refused open returns before the count goes up, as no connection exists whose destructor
    // would bring it down again.
    if (const auto found = open_errors_.find(path); found != open_errors_.end()) return std::unexpected(found->second);
    open_connections_ += 1;
    return std::make_unique<Connection>(*this, path);
}

void FakeGamepadBus::closed() {
    const std::lock_guard lock(mutex_);
    // Only the count changes: pads plugged in through the connection stay until an unplug request
    // names them.
    open_connections_ -= 1;
}

platform::SystemErrorCode FakeGamepadBus::request(const std::string& path, std::uint32_t code,
                                                  std::span<const std::uint8_t> input) {
    const std::lock_guard lock(mutex_);
    // Logged before any check, so refused and malformed requests appear in `requests` too.
    requests_.push_back({path, code, std::vector<std::uint8_t>(input.begin(), input.end())});
    const std::uint32_t size = u32_at(input, 0);
    // The first field must state the length of the whole input: an 8-byte request starts with 08
    // 00 00 00.
    if (size != input.size()) return kInvalidParameter;
    const std::uint32_t second = u32_at(input, 4);
    switch (code) {
        case 0x2AA00C:  // version check
            return version_refused_.contains(path) || second != 1 ? kInvalidParameter : 0;
        case 0x2AA004:  // plug in
            // Serial 0 is refused, which also turns away an input too short to hold a serial,
            // since that reads as 0. A serial already plugged in is refused whichever path it came
            // through.
            if (second == 0 || second < refused_below_ || pads_.contains(second)) return kInvalidParameter;
            pads_[second] = {};
            return 0;
        case 0x2AA008:  // unplug
            return pads_.erase(second) == 1 ? 0 : kInvalidParameter;
        case 0x2AA010:  // wait until ready
            return pads_.contains(second) ? wait_ready_answer_ : kDeviceGone;
        case 0x2AA808:  // report
            if (!pads_.contains(second)) return kDeviceGone;
            // A prepared error leaves the pad's previous report in place.
            if (report_answer_ != 0) return report_answer_;
            // Drops the size and serial and keeps the rest. The offset is within the input because
            // a plugged serial is not 0, and a serial other than 0 can only be read from at least
            // 8 bytes.
            pads_[second] = std::vector<std::uint8_t>(input.begin() + 8, input.end());
            return 0;
        default:
            return kInvalidParameter;
    }
}

}  // namespace corvane::test
