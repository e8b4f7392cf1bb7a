/*
 * Puts the running link host behind the HostLinkPort interface, so that its users depend on the
 * port and not on the link's own type. Calls are forwarded unchanged, except that the status is
 * rebuilt as the port's own type.
 */
#include "program/host_link_port.hpp"

namespace corvane::host {

namespace {

class RunningHostLink final : public HostLinkPort {
public:
    explicit RunningHostLink(link::HostLink link) : link_(std::move(link)) {}

    // Copied field by field because the link's status is a different type; a field added to
    // LinkStatus must be filled here too.
    LinkStatus link_status() override {
        const auto status = link_.link_status();
        return LinkStatus{.service_error = status.service_error,
                          .service_connected = status.service_connected,
                          .pairing_open = status.pairing_open,
                          .sessions = status.sessions};
    }
    std::string open_pairing() override { return link_.open_pairing(); }
    void close_pairing() override { link_.close_pairing(); }
    void approve_pairing(std::string_view device_id) override { link_.approve_pairing(device_id); }
    void deny_pairing(std::string_view device_id) override { link_.deny_pairing(device_id); }
    void set_paired_devices(const std::vector<std::pair<std::string, std::string>>& devices) override {
        link_.set_paired_devices(devices);
    }
    void set_host_asleep(bool asleep) override { link_.set_host_asleep(asleep); }
    void shutdown_host() override { link_.shutdown_host(); }

private:
    link::HostLink link_;
};

}  // namespace

// The result is shared: the run loop, the power notices and the control state hold the same port.
std::shared_ptr<HostLinkPort> host_link_port(link::HostLink link) {
    return std::make_shared<RunningHostLink>(std::move(link));
}

}  // namespace corvane::host
