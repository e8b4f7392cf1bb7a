#include "corvane/platform/cover_windows.hpp"

namespace corvane::platform {
namespace {

// An X server has no way to keep a window out of a screen capture: a cover would black out the
// client's picture too. Covers are never supported, so none of the window calls is reached.
class NoCoverWindows final : public CoverWindows {
public:
    Result<std::string> build_number() override {
        return fail("an X server cannot leave a window out of a screen capture");
    }
    Status register_class() override { return unsupported(); }
    Result<WindowId> create_control_window() override { return unsupported(); }
    Result<WindowId> create_cover(std::int32_t, std::int32_t, std::int32_t, std::int32_t) override {
        return unsupported();
    }
    Status make_opaque(WindowId) override { return unsupported(); }
    Status set_display_affinity(WindowId, std::uint32_t) override { return unsupported(); }
    Result<std::uint32_t> display_affinity(WindowId) override { return unsupported(); }
    void show(WindowId) override {}
    void place_topmost(WindowId, std::int32_t, std::int32_t, std::int32_t, std::int32_t) override {}
    void raise_topmost(WindowId) override {}
    void invalidate(WindowId) override {}
    void destroy(WindowId) override {}
    void set_timer(WindowId, std::uint32_t, std::chrono::milliseconds) override {}
    void kill_timer(WindowId, std::uint32_t) override {}
    Status post_update(WindowId, bool) override { return unsupported(); }
    void run_message_loop(CoverEvents&) override {}

private:
    static std::unexpected<Error> unsupported() { return fail("no cover windows on an X server"); }
};

}  // namespace

std::shared_ptr<CoverWindows> system_cover_windows() {
    static const auto windows = std::make_shared<NoCoverWindows>();
    return windows;
}

}  // namespace corvane::platform
