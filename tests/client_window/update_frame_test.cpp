// The frame around the screens: the visibility hints for the update check and the host on this
// PC, the panel of the host on this PC beside or above the host list, and the hand-over to an
// installed program.
#include <gtest/gtest.h>

#include <imgui.h>
#include <imgui_internal.h>

#include "client_window/window_fixture.hpp"
#include "window/host_list_panel.hpp"
#include "window/host_on_this_pc_panel.hpp"

namespace corvane::client::testing {
namespace {

// The window's side of the host on this PC: the state a test sets, and what the window did.
class RecordedHostOnThisPc final : public hosting::HostOnThisPc {
public:
    hosting::HostingState hosting_state() const override {
        std::lock_guard lock(mutex_);
        return state_;
    }
    void submit_hosting_request(hosting::HostingRequest request) override {
        std::lock_guard lock(mutex_);
        requests_.push_back(std::move(request));
    }
    void set_waker(std::function<void()> waker) override {
        std::lock_guard lock(mutex_);
        waker_ = std::move(waker);
    }
    void set_watching(bool on) override {
        std::lock_guard lock(mutex_);
        watching_.push_back(on);
    }

    void set_state(hosting::HostingState state) {
        std::lock_guard lock(mutex_);
        state_ = std::move(state);
    }
    std::vector<bool> watching() const {
        std::lock_guard lock(mutex_);
        return watching_;
    }
    bool has_waker() const {
        std::lock_guard lock(mutex_);
        return static_cast<bool>(waker_);
    }

private:
    mutable std::mutex mutex_;
    hosting::HostingState state_{};
    std::vector<hosting::HostingRequest> requests_;
    std::function<void()> waker_;
    std::vector<bool> watching_;
};

// Where a toolkit window of the frame was drawn; none when it was not drawn in the last frame.
std::optional<Area> drawn(const char* name) {
    const ImGuiWindow* window = ImGui::FindWindowByName(name);
    if (!window || !window->Active) return std::nullopt;
    return Area{window->Pos.x, window->Pos.y, window->Pos.x + window->Size.x, window->Pos.y + window->Size.y};
}

class UpdateFrame : public WindowTest {
protected:
    std::shared_ptr<RecordedHostOnThisPc> host_on_this_pc_ = std::make_shared<RecordedHostOnThisPc>();
};

TEST_F(UpdateFrame, TheHostListIsWatchedOnlyWhileItIsOnShow) {
    hosting_ = host_on_this_pc_;
    update_ = std::make_shared<update::UpdateState>();
    open();
    EXPECT_TRUE(host_on_this_pc_->has_waker());
    frame();
    EXPECT_TRUE(update_->idle);
    app().screen = screen::Connecting{.text = "Connecting to Den", .detail = std::nullopt, .cancellable = false};
    frame();
    EXPECT_FALSE(update_->idle);
    EXPECT_EQ(host_on_this_pc_->watching(), (std::vector<bool>{true, false}));
}

TEST_F(UpdateFrame, ThePanelOfTheHostOnThisPcSitsBesideAWideListAndAboveANarrowOne) {
    struct Case {
        float width;
        HostListLayout layout;
    };
    const Case cases[] = {
        {860, {.panel = {520, 0, 860, 600}, .list = {0, 0, 520, 600}}},
        {1280, {.panel = {940, 0, 1280, 600}, .list = {0, 0, 940, 600}}},
        {859, {.panel = {0, 0, 859, 300}, .list = {0, 300, 859, 600}}},
    };
    for (const Case& c : cases) EXPECT_EQ(host_list_layout(c.width, 600), c.layout) << c.width;

    host_.window_state.inner_width = 859;
    host_.window_state.inner_height = 600;
    hosting_ = host_on_this_pc_;
    open();
    frame();
    EXPECT_EQ(drawn("##host-on-this-pc"), (Area{0, 0, 859, 300}));
    EXPECT_EQ(drawn(kCentralPanel), (Area{0, 300, 859, 600}));
}

TEST_F(UpdateFrame, WithoutAHostOnThisPcTheListHasTheWholeWindow) {
    open();
    frame();
    EXPECT_EQ(drawn("##host-on-this-pc"), std::nullopt);
    EXPECT_EQ(drawn(kCentralPanel), (Area{0, 0, 1280, 720}));
}

TEST_F(UpdateFrame, AnInstalledProgramThatTookOverClosesTheWindow) {
    hosting_ = host_on_this_pc_;
    open();
    frame();
    EXPECT_FALSE(host_.has_command("close"));
    host_on_this_pc_->set_state({.status = {}, .last_error = std::nullopt, .setup = hosting::setup_status::Opening{},
                                 .other_copy = 0});
    frame();
    EXPECT_TRUE(host_.has_command("close"));
    EXPECT_TRUE(app().closing);
}

}  // namespace
}  // namespace corvane::client::testing
