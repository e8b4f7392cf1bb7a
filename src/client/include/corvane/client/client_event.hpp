#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "corvane/link/path_kind.hpp"
#include "corvane/protocol/input_bodies.hpp"
#include "corvane/protocol/session_bodies.hpp"
#include "corvane/protocol/video_frame.hpp"
#include "corvane/protocol/window_bodies.hpp"

namespace corvane::client {

// What a running session hands the window, in the order the host's messages, frames and
// datagrams arrived; Ended is the last event of every session that the link ended.
struct ClientEvent {
    struct Welcome {
        protocol::HostWelcome welcome;
    };
    struct Stream {
        protocol::StreamDescription stream;
    };
    // A frame that follows the previous one, or a keyframe.
    struct Video {
        protocol::VideoFrame frame;
    };
    struct Cursor {
        protocol::CursorShape shape;
    };
    // The host's pointer: x and y in 1/65535 of the picture, the shape's id, and the two flags of
    // the datagram (bit 0 and bit 1 of its flag byte), whose meaning is the host's.
    struct CursorPosition {
        std::uint16_t x = 0;
        std::uint16_t y = 0;
        std::uint32_t shape = 0;
        bool on_display = false;
        bool in_picture = false;
    };
    struct TextFocus {
        bool focused = false;
    };
    struct Wake {
        protocol::WakeInfo wake;
    };
    struct Stats {
        protocol::StatsReport report;
    };
    struct Displays {
        protocol::DisplayList displays;
    };
    struct VirtualDisplay {
        protocol::VirtualDisplayState state;
    };
    struct DisplayPreview {
        protocol::DisplayPreview preview;
    };
    struct Windows {
        protocol::WindowList windows;
    };
    struct WindowPreview {
        protocol::WindowPreview preview;
    };
    struct Clipboard {
        std::string text;
    };
    struct Path {
        link::PathKind kind = link::PathKind::Relay;
    };
    struct Bye {
        std::string reason;
    };
    // The link's reason word.
    struct Ended {
        std::string reason;
    };

    std::variant<Welcome, Stream, Video, Cursor, CursorPosition, TextFocus, Wake, Stats, Displays, VirtualDisplay,
                 DisplayPreview, Windows, WindowPreview, Clipboard, Path, Bye, Ended>
        value;
};

}  // namespace corvane::client
