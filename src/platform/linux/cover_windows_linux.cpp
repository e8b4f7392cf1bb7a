#include "corvane/platform/cover_windows.hpp"

namespace corvane::platform {
namespace {

// The host captures what the X server shows, so a window made to cover a monitor would be in the
// client's picture too (see capture_exclusion_linux.cpp): no cover is ever made, and nothing
// here claims a window, a timer or a paint that did not happen.
class NoCoverWindows final : public CoverWindows {
public:
    Status register_class() override { return refused(); }
    Result<WindowId> create_control_window() override { return fail(refused().error()); }
    Result<WindowId> create_cover(std::int32_t, std::int32_t, std::int32_t, std::int32_t) override {
        return fail(refused().error());
    }
    Status make_opaque(WindowId) override { return refused(); }
    Status set_display_affinity(WindowId, std::uint32_t) override { return refused(); }
    Result<std::uint32_t> display_affinity(WindowId) override { return fail(refused().error()); }
    void show(WindowId) override {}
    void place_topmost(WindowId, std::int32_t, std::int32_t, std::int32_t, std::int32_t) override {}
    void raise_topmost(WindowId) override {}
    void invalidate(WindowId) override {}
    void destroy(WindowId) override {}
    void set_timer(WindowId, std::uint32_t, std::chrono::milliseconds) override {}
    void kill_timer(WindowId, std::uint32_t) override {}
    Status post_update(WindowId, bool) override { return refused(); }
    void run_message_loop(CoverEvents&) override {}

private:
    static Status refused() { return fail("an X server cannot leave a window out of the picture it shows"); }
};

}  // namespace

std::shared_ptr<CoverWindows> system_cover_windows() { return std::make_shared<NoCoverWindows>(); }

}  // namespace corvane::platform
