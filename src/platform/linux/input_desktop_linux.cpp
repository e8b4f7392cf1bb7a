#include "corvane/platform/input_desktop.hpp"

#include <atomic>

namespace corvane::platform {
namespace {

// An X session has no desktops to switch between: every thread is on "Default" and stays there.
class X11InputDesktops final : public InputDesktops {
public:
    Result<DesktopHandle> open_input_desktop() override { return DesktopHandle{next_handle_.fetch_add(1)}; }
    Result<std::string> desktop_name(DesktopHandle) override { return std::string("Default"); }
    Status set_thread_desktop(DesktopHandle) override { return {}; }
    std::optional<DesktopHandle> thread_desktop() override { return kStartingDesktop; }
    Status close_desktop(DesktopHandle) override { return {}; }

private:
    static constexpr DesktopHandle kStartingDesktop{1};
    std::atomic<std::uintptr_t> next_handle_{2};
};

}  // namespace

std::shared_ptr<InputDesktops> system_input_desktops() {
    static const auto desktops = std::make_shared<X11InputDesktops>();
    return desktops;
}

}  // namespace corvane::platform
