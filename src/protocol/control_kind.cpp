/*
 * Keeps the wire name and the permitted direction of each control kind in one table and answers
 * lookups in both ways. A row's position is its ControlKind value, so rows must be added, moved or
 * removed together with the enum.
 */
#include "corvane/protocol/control_kind.hpp"

#include <array>

namespace corvane::protocol {

namespace {

struct KindInfo {
    std::string_view name;
    ControlDirection direction;
};

constexpr auto kToHost = ControlDirection::ClientToHost;
constexpr auto kToClient = ControlDirection::HostToClient;
constexpr auto kBoth = ControlDirection::Both;

// In index order.
constexpr std::array<KindInfo, kControlKindCount> kKinds = {{
    {"hello", kToHost},
    {"welcome", kToClient},
    {"stream", kToClient},
    {"viewport", kToHost},
    {"keyframe", kToHost},
    {"videoPaused", kToHost},
    {"button", kToHost},
    {"key", kToHost},
    {"text", kToHost},
    {"gesture", kToHost},
    {"cursor", kToClient},
    {"textFocus", kToClient},
    {"wake", kToClient},
    {"stats", kBoth},
    {"ping", kToHost},
    {"pong", kToClient},
    {"bye", kBoth},
    {"displays", kToClient},
    {"selectDisplay", kToHost},
    {"displayPreviews", kToHost},
    {"displayPreview", kToClient},
    {"dataSaver", kToHost},
    {"region", kToHost},
    {"audio", kToHost},
    {"mic", kToHost},
    {"clipboard", kBoth},
    {"gamepad", kToHost},
    {"pen", kToHost},
    {"virtualDisplay", kBoth},
    {"frameRate", kToHost},
    {"hdr", kToHost},
    {"quality", kToHost},
    {"listWindows", kToHost},
    {"windows", kToClient},
    {"selectWindow", kToHost},
    {"previewWindow", kToHost},
    {"windowPreview", kToClient},
    {"windowAction", kToHost},
}};

}  // namespace

// The kind indexes the table directly without a bounds check, so it must be a real enumerator, not
// a number cast from input.
std::string_view control_kind_name(ControlKind kind) {
    return kKinds[static_cast<std::size_t>(kind)].name;
}

// Names from the wire enter here. The search is linear and matches exactly, case included: "pong"
// gives index 15, while "Pong" gives nothing, which decode_control reports as an unknown kind.
std::optional<ControlKind> control_kind_from_name(std::string_view name) {
    for (std::size_t i = 0; i < kKinds.size(); ++i) {
        if (kKinds[i].name == name) return static_cast<ControlKind>(i);
    }
    return std::nullopt;
}

ControlDirection control_kind_direction(ControlKind kind) {
    return kKinds[static_cast<std::size_t>(kind)].direction;
}

}  // namespace corvane::protocol
