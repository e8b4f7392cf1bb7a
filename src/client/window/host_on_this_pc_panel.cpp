#include "window/host_on_this_pc_panel.hpp"

namespace corvane::client {

namespace {

constexpr float kSidePanelFrom = 860.0f;
constexpr float kSidePanelWidth = 340.0f;

}  // namespace

HostListLayout host_list_layout(float width, float height) {
    if (width >= kSidePanelFrom) {
        return {.panel = {width - kSidePanelWidth, 0, width, height}, .list = {0, 0, width - kSidePanelWidth, height}};
    }
    const float top = height / 2.0f;
    return {.panel = {0, 0, width, top}, .list = {0, top, width, height}};
}

std::optional<hosting::HostingRequest> draw_host_on_this_pc(const hosting::HostingState&,
                                                             std::optional<std::string>&, const TextStyles&) {
    return std::nullopt;
}

}  // namespace corvane::client
