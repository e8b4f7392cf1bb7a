// The kind table: index, wire name and direction of each kind.
#include <iterator>

#include <gtest/gtest.h>

#include "corvane/protocol/control_kind.hpp"

namespace corvane::protocol {
namespace {

// Pins the control kinds as the wire knows them. A name's place in the list is the numeric value
// of its ControlKind, and lookups are checked from kind to name and back. A second test samples
// which side may send a kind.
TEST(ControlKindTable, NamesAndIndicesMatchTheWire) {
    const char* const names[] = {
        "hello",          "welcome",        "stream",       "viewport",        "keyframe",
        "videoPaused",    "button",         "key",          "text",            "gesture",
        "cursor",         "textFocus",      "wake",         "stats",           "ping",
        "pong",           "bye",            "displays",     "selectDisplay",   "displayPreviews",
        "displayPreview", "dataSaver",      "region",       "audio",           "mic",
        "clipboard",      "gamepad",        "pen",          "virtualDisplay",  "frameRate",
        "hdr",            "quality",        "listWindows",  "windows",         "selectWindow",
        "previewWindow",  "windowPreview",  "windowAction",
    };
    // Ties the list's length to the kind count, so a kind added without its name here stops the
    // build and the loop below can't index past the array.
    static_assert(std::size(names) == kControlKindCount);
    for (std::size_t i = 0; i < kControlKindCount; ++i) {
        // The position becomes the enumerator, so order matters: "hello" is 0, "bye" is 16 and
        // "windowAction" is 37.
        const auto kind = static_cast<ControlKind>(i);
        EXPECT_EQ(control_kind_name(kind), names[i]);
        EXPECT_EQ(control_kind_from_name(names[i]), kind);
    }
    // Lookup is exact: a capital, a trailing blank or an empty name gives nullopt.
    EXPECT_EQ(control_kind_from_name("Hello"), std::nullopt);
    EXPECT_EQ(control_kind_from_name("hello "), std::nullopt);
    EXPECT_EQ(control_kind_from_name(""), std::nullopt);
}

// Eight kinds are sampled, at least one for each of the three directions.
TEST(ControlKindTable, DirectionsFollowWhoActsOnTheKind) {
    EXPECT_EQ(control_kind_direction(ControlKind::Hello), ControlDirection::ClientToHost);
    EXPECT_EQ(control_kind_direction(ControlKind::Welcome), ControlDirection::HostToClient);
    EXPECT_EQ(control_kind_direction(ControlKind::Stats), ControlDirection::Both);
    EXPECT_EQ(control_kind_direction(ControlKind::Bye), ControlDirection::Both);
    EXPECT_EQ(control_kind_direction(ControlKind::Clipboard), ControlDirection::Both);
    EXPECT_EQ(control_kind_direction(ControlKind::VirtualDisplay), ControlDirection::Both);
    EXPECT_EQ(control_kind_direction(ControlKind::TextFocus), ControlDirection::HostToClient);
    EXPECT_EQ(control_kind_direction(ControlKind::WindowAction), ControlDirection::ClientToHost);
}

}  // namespace
}  // namespace corvane::protocol
