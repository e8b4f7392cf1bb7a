#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "corvane/client/host_list.hpp"
#include "corvane/hosting/host_device.hpp"
#include "corvane/update/update_state.hpp"
#include "window/text_styles.hpp"

// The panels shown when no session runs: the start screen with the paired hosts and the pairing
// field, and the connecting screen; and the halves of a row of the devices paired with the host
// on this PC. Each reports what was clicked through its output slots, which
// the frame carries out after drawing.
namespace corvane::client {

// The buttons' ids (their toolkit labels are "##" and the id): a caption is drawn as text and is
// never part of an id.
inline constexpr std::string_view kConnectButton = "connect";
inline constexpr std::string_view kForgetButton = "forget";
inline constexpr std::string_view kPairButton = "pair";
inline constexpr std::string_view kUpdateButton = "update";
inline constexpr std::string_view kCancelButton = "cancel";

struct HostListPanel {
    std::span<const HostEntry> hosts{};
    std::string& input;  // the pairing field, kept between frames
    const std::optional<std::string>& status;
    // The shown name of the host the status is about.
    const std::optional<std::string>& status_host;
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
void draw_host_row(HostListPanel& panel, const HostEntry& entry, const TextStyles& text);

struct PairingStatusPanel {
    const std::string& heading;
    const std::optional<std::string>& code;
    bool cancellable = false;
    bool cancel = false;
};

// The connecting screen's column, from 30 % of the available height down.
void draw_pairing_status(PairingStatusPanel& panel, const TextStyles& text);

// One device paired with the host on this PC, as the host's status panel lists it: the name, and
// the date it was paired beside it where both fit in `width` points from the cursor, else under it.
void draw_paired_device_row(const hosting::HostDevice& device, const TextStyles& text, float width);

// The two-step remove button of a paired device: the first click arms it ("Remove for good?"),
// a second click on the armed device fills the remove slot. At most one device is armed at a
// time: arming another disarms the first.
struct RemoveDeviceButton {
    const hosting::HostDevice& device;
    bool may_manage = false;  // the user steers the host without an administrator
    std::optional<std::string>& armed;  // kept between frames
    std::optional<std::string> remove{};
};

void draw_remove_device_button(RemoveDeviceButton& button);
// The button's width with its caption of this frame, in points.
float remove_device_button_width(const RemoveDeviceButton& button);

// The name of the ImGui window both screens draw in, the whole of the window's inside.
inline constexpr const char* kCentralPanel = "##central";

}  // namespace corvane::client
