/*
 * Ties the members of each control body struct to the JSON keys they travel under, and spells the
 * words for three enums. Everything here is a compile-time constant: a BodySchema specialization
 * holds one value built from a fault name and a list of fields, each pairing a member pointer with
 * its key. read_message and write_body in control_codec.cpp handle these bodies through read_value
 * and write_value. The key strings and their order are the wire format, so a struct member can be
 * renamed freely, while changing a string or moving a field changes what peers see.
 */
#pragma once

// The table of every control body: keys in the order of the array form, which fields are
// optional or defaulted, and the name its faults give. Nested bodies come before the bodies
// that hold them.

#include "body_schema.hpp"
#include "corvane/protocol/control_message.hpp"

namespace corvane::protocol {

// The words stand without their enumerators, so position alone ties a word to a MouseButton:
// "left" is entry 0 and "forward" is entry 4. Reordering either side alone would swap buttons
// without a compile error.
template <>
struct EnumWords<MouseButton> {
    static constexpr std::array<std::string_view, 5> words = {"left", "right", "middle", "back",
                                                              "forward"};
};

template <>
struct EnumWords<GestureKind> {
    // The array size is written out, so an extra word fails to compile, but a missing one would
    // leave an empty string at the end.
    static constexpr std::array<std::string_view, 4> words = {"zoom", "rotate", "swipeHorizontal",
                                                              "swipeVertical"};
};

template <>
struct EnumWords<WindowActionKind> {
    // Positional like the tables above: "minimize" is entry 0 and "close" is entry 1, so a new
    // action must take the same place here as in the enum.
    static constexpr std::array<std::string_view, 2> words = {"minimize", "close"};
};

// ---- Text, viewport, input, cursor, statistics, clock and displays ----

template <>
struct BodySchema<Text> {
    // Faults say "TextBody", not the struct's name; the first argument is only a label and need
    // not match the C++ type.
    static constexpr auto value = body_schema("TextBody", field<&Text::text>("text"));
};

template <>
struct BodySchema<Viewport> {
    // In the array form the order here gives each element its meaning: element 0 is the width,
    // element 1 the height, element 2 the scale and element 3 the layout.
    static constexpr auto value = body_schema(
        "Viewport", field<&Viewport::width>("width"), field<&Viewport::height>("height"),
        field<&Viewport::scale>("scale"), field<&Viewport::layout>("layout"));
};

template <>
struct BodySchema<MouseButtonEvent> {
    // Members use snake case and keys use camel case, and nothing converts between them:
    // click_count becomes "clickCount" only because it is spelled out here.
    static constexpr auto value = body_schema(
        "MouseButtonEvent", field<&MouseButtonEvent::button>("button"),
        field<&MouseButtonEvent::down>("down"), field<&MouseButtonEvent::click_count>("clickCount"),
        field<&MouseButtonEvent::modifiers>("modifiers"));
};

template <>
struct BodySchema<KeyEvent> {
    static constexpr auto value =
        body_schema("KeyEvent", field<&KeyEvent::usage>("usage"), field<&KeyEvent::down>("down"),
                    field<&KeyEvent::modifiers>("modifiers"));
};

template <>
struct BodySchema<GestureEvent> {
    // The JSON gesture names its kind, unlike InputDatagram::Gesture in datagram.cpp, whose binary
    // body holds just a value and a phase.
    static constexpr auto value = body_schema(
        "GestureEvent", field<&GestureEvent::kind>("kind"), field<&GestureEvent::value>("value"),
        field<&GestureEvent::phase>("phase"));
};

template <>
struct BodySchema<CursorShape> {
    static constexpr auto value = body_schema(
        "CursorShape", field<&CursorShape::id>("id"), field<&CursorShape::width>("width"),
        field<&CursorShape::height>("height"), field<&CursorShape::hot_x>("hotX"),
        field<&CursorShape::hot_y>("hotY"), field<&CursorShape::png>("png"));
};

template <>
struct BodySchema<StatsReport> {
    static constexpr auto value = body_schema(
        "StatsReport", field<&StatsReport::fps>("fps"), field<&StatsReport::kbps>("kbps"),
        field<&StatsReport::frames_dropped>("framesDropped"),
        field<&StatsReport::codec_ms>("codecMs"), field<&StatsReport::frame_age_ms>("frameAgeMs"),
        field<&StatsReport::rtt_ms>("rttMs"));
};

template <>
struct BodySchema<ClockPing> {
    // The ping's two keys open the pong as well, in the same order; keep the two schemas in step
    // when either changes.
    static constexpr auto value = body_schema("ClockPing", field<&ClockPing::id>("id"),
                                              field<&ClockPing::client_time>("clientTime"));
};

template <>
struct BodySchema<ClockPong> {
    // The host's time comes third, after the two keys shared with ClockPing.
    static constexpr auto value = body_schema("ClockPong", field<&ClockPong::id>("id"),
                                              field<&ClockPong::client_time>("clientTime"),
                                              field<&ClockPong::host_time>("hostTime"));
};

template <>
struct BodySchema<DisplayInfo> {
    // The key "virtual" is a C++ keyword and cannot name a member, hence is_virtual. It is also
    // the one defaulted field here; the others are plain fields.
    static constexpr auto value = body_schema(
        "DisplayInfo", field<&DisplayInfo::id>("id"), field<&DisplayInfo::name>("name"),
        field<&DisplayInfo::x>("x"), field<&DisplayInfo::y>("y"),
        field<&DisplayInfo::width>("width"), field<&DisplayInfo::height>("height"),
        field<&DisplayInfo::primary>("primary"),
        defaulted_field<&DisplayInfo::is_virtual>("virtual"));
};

template <>
struct BodySchema<DisplayList> {
    // The displays come first and the current one second, so in the array form the list is element
    // 0.
    static constexpr auto value =
        body_schema("DisplayList", field<&DisplayList::displays>("displays"),
                    field<&DisplayList::current>("current"));
};

template <>
struct BodySchema<VirtualDisplayState> {
    static constexpr auto value =
        body_schema("VirtualDisplayState", field<&VirtualDisplayState::enabled>("enabled"),
                    field<&VirtualDisplayState::reason>("reason"));
};

// ---- Handshake, stream and one-field bodies ----

template <>
struct BodySchema<Region> {
    // Specialized ahead of StreamDescription, which has a "region" field; a specialization must be
    // declared before the first use that would instantiate it.
    static constexpr auto value =
        body_schema("Region", field<&Region::x>("x"), field<&Region::y>("y"),
                    field<&Region::width>("width"), field<&Region::height>("height"));
};

template <>
struct BodySchema<StreamDescription> {
    using S = StreamDescription;
    // Eleven fields make the order easy to upset: "codec" is element 0 of the array form, "region"
    // element 9 and the defaulted "hdr" element 10.
    static constexpr auto value = body_schema(
        "StreamDescription", field<&S::codec>("codec"), field<&S::width>("width"),
        field<&S::height>("height"), field<&S::fps>("fps"), field<&S::bitrate>("bitrate"),
        field<&S::source>("source"), field<&S::desktop_width>("desktopWidth"),
        field<&S::desktop_height>("desktopHeight"), field<&S::generation>("generation"),
        field<&S::region>("region"), defaulted_field<&S::hdr>("hdr"));
};

template <>
struct BodySchema<StreamQuality> {
    static constexpr auto value =
        body_schema("StreamQuality", field<&StreamQuality::bitrate>("bitrate"),
                    field<&StreamQuality::scale>("scale"));
};

template <>
struct BodySchema<ClientHello> {
    using H = ClientHello;
    // The defaulted "features" sits before "platform", not at the end, so in the array form it
    // still holds element 4 and the platform is element 5.
    static constexpr auto value = body_schema(
        "ClientHello", field<&H::protocol_version>("protocolVersion"),
        field<&H::device_name>("deviceName"), field<&H::viewport>("viewport"),
        field<&H::codecs>("codecs"), defaulted_field<&H::features>("features"),
        field<&H::platform>("platform"));
};

template <>
struct BodySchema<HostWelcome> {
    using W = HostWelcome;
    // Laid out in parallel with ClientHello: the version is element 0, the name element 1, the
    // features element 4 and the platform element 5. Only elements 2 and 3 differ in meaning.
    static constexpr auto value = body_schema(
        "HostWelcome", field<&W::protocol_version>("protocolVersion"),
        field<&W::host_name>("hostName"), field<&W::stream>("stream"),
        field<&W::input_mode>("inputMode"), defaulted_field<&W::features>("features"),
        field<&W::platform>("platform"));
};

template <>
struct BodySchema<Bye> {
    static constexpr auto value = body_schema("ByeBody", field<&Bye::reason>("reason"));
};

template <>
struct BodySchema<VideoPaused> {
    static constexpr auto value =
        body_schema("PausedBody", field<&VideoPaused::paused>("paused"));
};

template <>
struct BodySchema<TextFocus> {
    static constexpr auto value = body_schema("FocusBody", field<&TextFocus::focused>("focused"));
};

template <>
struct BodySchema<SelectDisplay> {
    // SelectDisplay and SelectWindow both carry a lone "id", so the fault name, "SelectBody" here
    // and "WindowBody" below, is what tells their faults apart.
    static constexpr auto value = body_schema("SelectBody", field<&SelectDisplay::id>("id"));
};

template <>
struct BodySchema<SelectWindow> {
    static constexpr auto value = body_schema("WindowBody", field<&SelectWindow::id>("id"));
};

template <>
struct BodySchema<DataSaver> {
    // DataSaver, Audio, Mic and Hdr share the fault name "EnabledBody", so a fault with that name
    // does not tell which of the four was being read. They remain separate types because the codec
    // picks the reader by message type.
    static constexpr auto value = body_schema("EnabledBody", field<&DataSaver::enabled>("enabled"));
};

template <>
struct BodySchema<Audio> {
    static constexpr auto value = body_schema("EnabledBody", field<&Audio::enabled>("enabled"));
};

template <>
struct BodySchema<Mic> {
    static constexpr auto value = body_schema("EnabledBody", field<&Mic::enabled>("enabled"));
};

template <>
struct BodySchema<Hdr> {
    static constexpr auto value = body_schema("EnabledBody", field<&Hdr::enabled>("enabled"));
};

template <>
struct BodySchema<FrameRate> {
    static constexpr auto value = body_schema("FpsBody", field<&FrameRate::fps>("fps"));
};

// ---- Windows, previews, wake, clipboard, controllers and pen ----

template <>
struct BodySchema<WindowInfo> {
    // The two state flags are defaulted while the id, title, app and display are plain fields.
    static constexpr auto value = body_schema(
        "WindowInfo", field<&WindowInfo::id>("id"), field<&WindowInfo::title>("title"),
        field<&WindowInfo::app>("app"), field<&WindowInfo::display>("display"),
        defaulted_field<&WindowInfo::focused>("focused"),
        defaulted_field<&WindowInfo::minimized>("minimized"));
};

template <>
struct BodySchema<WindowList> {
    static constexpr auto value =
        body_schema("WindowList", field<&WindowList::windows>("windows"));
};

template <>
struct BodySchema<WindowPreviewRequest> {
    static constexpr auto value =
        body_schema("WindowPreviewRequest", field<&WindowPreviewRequest::id>("id"),
                    field<&WindowPreviewRequest::max_edge>("maxEdge"));
};

template <>
struct BodySchema<WindowPreview> {
    // Width and height are defaulted here, whereas DisplayPreview declares the same two as plain
    // fields; do not merge the two schemas on the strength of their matching keys.
    static constexpr auto value = body_schema(
        "WindowPreview", field<&WindowPreview::id>("id"),
        defaulted_field<&WindowPreview::width>("width"),
        defaulted_field<&WindowPreview::height>("height"), field<&WindowPreview::jpeg>("jpeg"));
};

template <>
struct BodySchema<WindowAction> {
    // The id comes before the action, so in the array form element 0 names the window and element
    // 1 what to do with it.
    static constexpr auto value = body_schema("WindowAction", field<&WindowAction::id>("id"),
                                              field<&WindowAction::action>("action"));
};

template <>
struct BodySchema<DisplayPreviewRequest> {
    using R = DisplayPreviewRequest;
    // The alias only shortens the member pointers; the fault name still has to be written in full.
    static constexpr auto value =
        body_schema("DisplayPreviewRequest", field<&R::enabled>("enabled"),
                    field<&R::max_width>("maxWidth"), field<&R::interval_ms>("intervalMs"));
};

template <>
struct BodySchema<DisplayPreview> {
    static constexpr auto value = body_schema(
        "DisplayPreview", field<&DisplayPreview::id>("id"), field<&DisplayPreview::width>("width"),
        field<&DisplayPreview::height>("height"), field<&DisplayPreview::jpeg>("jpeg"));
};

template <>
struct BodySchema<WakeInfo> {
    static constexpr auto value =
        body_schema("WakeInfo", field<&WakeInfo::mac>("mac"), field<&WakeInfo::ipv4>("ipv4"),
                    field<&WakeInfo::token>("token"));
};

template <>
struct BodySchema<ClipboardContent> {
    static constexpr auto value =
        body_schema("ClipboardContent", field<&ClipboardContent::text>("text"));
};

template <>
struct BodySchema<GamepadChange> {
    // Tells of a controller coming or going. Its buttons, triggers and sticks travel as
    // InputDatagram::GamepadState instead.
    static constexpr auto value = body_schema(
        "GamepadChange", field<&GamepadChange::id>("id"),
        field<&GamepadChange::connected>("connected"), field<&GamepadChange::name>("name"));
};

// The pen state is read in three stages: its own switches and index first, then the pressure,
// tilts and twist, then the position; each stage reports its first missing key before the next
// stage is read.
template <>
struct BodySchema<PenState> {
    // The second argument of field is the stage, and fields without one belong to the first.
    // Listing order is therefore not reading order: if both "x" and "tiltX" are missing, the fault
    // names "tiltX", since stage 1 is read before stage 2. If "index" is missing too, that is
    // named instead.
    static constexpr auto value = object_schema(
        "PenState", field<&PenState::x>("x", 2), field<&PenState::y>("y", 2),
        field<&PenState::pressure>("pressure", 1), field<&PenState::tilt_x>("tiltX", 1),
        field<&PenState::tilt_y>("tiltY", 1), field<&PenState::twist>("twist", 1),
        field<&PenState::in_range>("inRange"), field<&PenState::contact>("contact"),
        field<&PenState::eraser>("eraser"), field<&PenState::barrel>("barrel"),
        field<&PenState::index>("index"));
};

}  // namespace corvane::protocol
