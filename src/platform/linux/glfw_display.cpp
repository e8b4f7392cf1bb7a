/*
 * Starts and ends GLFW while a DisplayTurn is held, passing the display GLFW opened to
 * set_up_display after a successful start.
 */
#include "linux/glfw_display.hpp"

#include "linux/x11_connection.hpp"

#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3.h>
#include <GLFW/glfw3native.h>

namespace corvane::platform {

bool start_glfw() {
    const x11::DisplayTurn turn;
    if (!glfwInit()) return false;
    x11::set_up_display(glfwGetX11Display());
    return true;
}

void end_glfw() {
    const x11::DisplayTurn turn;
    glfwTerminate();
}

}  // namespace corvane::platform
