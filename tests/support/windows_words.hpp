#pragma once

#include <array>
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

// The words of kWindowsWords that the text holds.
inline std::vector<std::string> windows_words_in(std::string_view text) {
    std::vector<std::string> found;
    for (const auto word : kWindowsWords) {
        if (text.find(word) != std::string_view::npos) found.emplace_back(word);
    }
    return found;
}

}  // namespace corvane::test
