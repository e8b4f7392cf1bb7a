#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

// What the tray's reactions want done to windows. A reaction holds the tray's state while it
// decides, and showing or fitting a pane re-enters the window code, which takes the state again:
// so reactions return effects, which run once the state is released.
namespace corvane::tray {

// The tray's panes, by their fixed numbers.
enum class PaneKind : std::uint8_t { StatusWindow = 0, PairingPane = 1 };

namespace effect {
struct RefreshIcon {
    friend bool operator==(const RefreshIcon&, const RefreshIcon&) = default;
};
struct ShowPane {
    PaneKind pane;
    bool activate = false;
    friend bool operator==(const ShowPane&, const ShowPane&) = default;
};
struct HidePane {
    PaneKind pane;
    friend bool operator==(const HidePane&, const HidePane&) = default;
};
struct FitPane {
    PaneKind pane;
    friend bool operator==(const FitPane&, const FitPane&) = default;
};
struct RepaintPane {
    PaneKind pane;
    friend bool operator==(const RepaintPane&, const RepaintPane&) = default;
};
struct CopyText {
    std::string text;
    friend bool operator==(const CopyText&, const CopyText&) = default;
};
struct StartAdminWindow {
    std::vector<std::string> words;
    friend bool operator==(const StartAdminWindow&, const StartAdminWindow&) = default;
};
struct StartTimer {
    std::uint64_t timer = 0;
    std::uint32_t milliseconds = 0;
    friend bool operator==(const StartTimer&, const StartTimer&) = default;
};
struct ShowMessage {
    std::string text;
    friend bool operator==(const ShowMessage&, const ShowMessage&) = default;
};
struct OpenClientWindow {
    std::optional<std::string> host_id;
    friend bool operator==(const OpenClientWindow&, const OpenClientWindow&) = default;
};
struct CloseTray {
    friend bool operator==(const CloseTray&, const CloseTray&) = default;
};
}  // namespace effect

using TrayEffect = std::variant<effect::RefreshIcon, effect::ShowPane, effect::HidePane, effect::FitPane,
                                effect::RepaintPane, effect::CopyText, effect::StartAdminWindow, effect::StartTimer,
                                effect::ShowMessage, effect::OpenClientWindow, effect::CloseTray>;

// The tray's window messages' timers.
inline constexpr std::uint64_t kTimerApproveDelay = 1;
inline constexpr std::uint64_t kTimerAddIcon = 2;
inline constexpr std::uint64_t kTimerClose = 3;

}  // namespace corvane::tray
