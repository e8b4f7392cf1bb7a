#pragma once

#include <string>
#include <string_view>

// Whether a window can be left out of the screen picture that captures take, so that what the
// host shows on the PC's own screens (the privacy covers) is never sent to a client.
namespace corvane::platform {

// The first Windows build that can (Windows 10 version 2004): SetWindowDisplayAffinity with
// WDA_EXCLUDEFROMCAPTURE.
inline constexpr unsigned kCaptureExclusionBuild = 19041;

struct CaptureExclusion {
    bool supported = false;
    // Why not, as the words after "this PC cannot leave a window out of the picture": "it needs
    // Windows 10 2004 or later". Empty when supported.
    std::string why_not{};
};

// Worked out once per process. Windows reads the value "CurrentBuildNumber" under
// HKLM\SOFTWARE\Microsoft\Windows NT\CurrentVersion and applies the build rule below. On Linux
// the answer is no: the host captures the X server's screen, and the X server draws every
// window it shows into that picture, so a cover over a monitor would black out the client's
// picture as well.
CaptureExclusion capture_exclusion();
bool capture_exclusion_supported();

// The rule for the build's text: up to the first NUL, an unsigned 32-bit decimal number (one
// leading "+" allowed) of at least 19041; any other text says no.
bool build_allows_capture_exclusion(std::string_view build_text);

}  // namespace corvane::platform
