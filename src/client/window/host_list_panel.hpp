#pragma once

#include <optional>
#include <span>
#include <string>

#include "corvane/client/host_list.hpp"
#include "corvane/update/update_state.hpp"
#include "window/text_styles.hpp"

// The panels shown when no session runs: the start screen with the paired hosts and the pairing
// field, and the connecting screen. Each reports what was clicked through its output slots, which
// the frame carries out after drawing.
namespace corvane::client {

struct HostListPanel {
    std::span<const HostEntry> hosts{};
    std::string& input;  // the pairing field, kept between frames
    const std::optional<std::string>& status;
    std::optional<update::UpdateNotice> update_line{};
    std::string version_line{};

    std::optional<HostEntry> connect{};
    std::optional<std::string> forget{};
    std::optional<std::string> pair{};
    bool update_act = false;
};

// The start screen's column, centred, from 18 % of the available height down.
void draw_host_list(HostListPanel& panel, const TextStyles& text);

// One paired host: "Connect to {}{}" and "Forget".
void draw_host_row(HostListPanel& panel, const HostEntry& entry);

struct PairingStatusPanel {
    const std::string& heading;
    const std::optional<std::string>& code;
    bool cancellable = false;
    bool cancel = false;
};

// The connecting screen's column, from 30 % of the available height down.
void draw_pairing_status(PairingStatusPanel& panel, const TextStyles& text);

// The name of the ImGui window both screens draw in, the whole of the window's inside.
inline constexpr const char* kCentralPanel = "##central";

}  // namespace corvane::client
