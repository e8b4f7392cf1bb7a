#pragma once

// GLFW's own X display: GLFW opens it at its start, sets up the extensions it uses on it, and
// closes it at its end, each in the process's turn as every X display of the process takes them
// (x11::DisplayTurn).
namespace corvane::platform {

// glfwInit, in turn; false when GLFW could not start.
bool start_glfw();

// glfwTerminate, in turn.
void end_glfw();

}  // namespace corvane::platform
