#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::test {

// Words that name a Windows place or facility, which no text this build shows a person may name:
// it has none of them (its folders are ~/.config and /opt, its service systemd's, its
// administrator root, its displays RandR's, its log targets Linux's layers).
inline constexpr std::array<std::string_view, 24> kWindowsWords{
    "Windows",   "%APPDATA%",   "%LOCALAPPDATA%", "%ProgramFiles%", "%ProgramData%", "\\\\.\\",
    "C:\\",      ".exe",        "HKCU",           "HKLM",           "registry",      "Registry",
    "UAC",       "sc start",    "`sc ",           "LocalSystem",    "SYSTEM",        "(administrator)",
    "administrator rights",     "administrator console",           "Run as administrator",
    "Start menu",               "display adapter",                 "::windows::",
};

// Words of systemd's way with the service, which no text may say where the simulated service
// manager keeps it: systemctl does not drive that manager, and nothing starts its services with
// the system.
inline constexpr std::array<std::string_view, 2> kSystemdWords{"systemctl", "starts with the system"};

// The words of the list that the text holds.
template <std::size_t N>
std::vector<std::string> listed_words_in(std::string_view text, const std::array<std::string_view, N>& words) {
    std::vector<std::string> found;
    for (const auto word : words) {
        if (text.find(word) != std::string_view::npos) found.emplace_back(word);
    }
    return found;
}

inline std::vector<std::string> windows_words_in(std::string_view text) { return listed_words_in(text, kWindowsWords); }

inline std::vector<std::string> systemd_words_in(std::string_view text) { return listed_words_in(text, kSystemdWords); }

}  // namespace corvane::test
