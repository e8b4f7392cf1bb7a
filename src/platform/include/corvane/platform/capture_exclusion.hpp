#pragma once

#include <string_view>

// Whether a window can be left out of the screen picture that captures take, so that what the
// host shows on the PC's own screens (the privacy covers) is never sent to a client.
namespace corvane::platform {

// The first Windows build that can (Windows 10 version 2004): SetWindowDisplayAffinity with
// WDA_EXCLUDEFROMCAPTURE.
inline constexpr unsigned kCaptureExclusionBuild = 19041;

// Windows reads the value "CurrentBuildNumber" under HKLM\SOFTWARE\Microsoft\Windows
// NT\CurrentVersion. Linux has no such value: the machine's owner (or a test) may write one to
// <system root>/etc/corvane/windows-build; without that file the answer is yes, as the host's
// covers on Linux are never drawn into what it captures. Worked out once per process.
bool capture_exclusion_supported();

// The rule for the build's text: up to the first NUL, an unsigned 32-bit decimal number (one
// leading "+" allowed) of at least 19041; any other text says no.
bool build_allows_capture_exclusion(std::string_view build_text);

}  // namespace corvane::platform
