#pragma once

#include <chrono>

// The process's connections to the server that shows the desktop (its displays, pointer, input
// and clipboard). A server that stops answering (hung, or stopped) holds every call that waits
// for it, and with it every thread that makes one, for as long as it does; a program that ends
// gives it only so long.
namespace corvane::platform {

// From `deadline` on, every connection of this process to the desktop's server is cut as if the
// server had gone away, and no new one is made: the calls still waiting then fail as they do
// when the server ends, and nothing waits for the server any more. What finished before the
// deadline keeps its effect. For the end of the program: nothing undoes it. An earlier deadline
// given later takes the place of a later one.
void cut_desktop_connections_at(std::chrono::steady_clock::time_point deadline);

}  // namespace corvane::platform
