// The native window on Linux: a GLFW window on the X server that DISPLAY names, with an OpenGL
// context (Mesa's llvmpipe where there is no graphics card), and Dear ImGui's GLFW and OpenGL 3
// back ends. The loop sleeps in glfwWaitEventsTimeout until input arrives or a repaint falls due;
// other threads wake it through the repainter's glfwPostEmptyEvent.

#include "corvane/platform/native_window.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>

#include <GLFW/glfw3.h>
#include <imgui.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>

#include "corvane/base/log.hpp"
#include "linux/gl_textures.hpp"
#include "linux/glfw_window_host.hpp"

namespace corvane::platform {

namespace {

constexpr std::string_view kWindowLog = "corvane::window";

// GLFW reports its failures to one process-wide callback; the loop keeps the last text.
std::string& last_glfw_error() {
    static std::string text;
    return text;
}

void record_glfw_error(int code, const char* description) {
    last_glfw_error() = fmt::format("{} (GLFW error {:#x})", description ? description : "no description", code);
}

// What the window's GLFW callbacks tell the loop; reached through the window's user pointer.
struct LoopSignals {
    GlfwWindowHost* host = nullptr;
    // Something arrived that the next frame must see (input, a new size, an exposure).
    bool input = false;
};

LoopSignals& signals_of(GLFWwindow* window) { return *static_cast<LoopSignals*>(glfwGetWindowUserPointer(window)); }

void note_input(GLFWwindow* window) { signals_of(window).input = true; }

// Installed before the toolkit's back end, which calls them after its own.
void install_callbacks(GLFWwindow* window) {
    glfwSetCursorPosCallback(window, [](GLFWwindow* w, double, double) { note_input(w); });
    glfwSetMouseButtonCallback(window, [](GLFWwindow* w, int, int, int) { note_input(w); });
    glfwSetScrollCallback(window, [](GLFWwindow* w, double, double) { note_input(w); });
    glfwSetKeyCallback(window, [](GLFWwindow* w, int, int, int, int) { note_input(w); });
    glfwSetCharCallback(window, [](GLFWwindow* w, unsigned int) { note_input(w); });
    glfwSetCursorEnterCallback(window, [](GLFWwindow* w, int) { note_input(w); });
    glfwSetWindowFocusCallback(window, [](GLFWwindow* w, int) { note_input(w); });
    glfwSetWindowSizeCallback(window, [](GLFWwindow* w, int, int) { note_input(w); });
    glfwSetFramebufferSizeCallback(window, [](GLFWwindow* w, int, int) { note_input(w); });
    glfwSetWindowIconifyCallback(window, [](GLFWwindow* w, int) { note_input(w); });
    glfwSetWindowMaximizeCallback(window, [](GLFWwindow* w, int) { note_input(w); });
    glfwSetWindowRefreshCallback(window, [](GLFWwindow* w) { note_input(w); });
    glfwSetWindowCloseCallback(window, [](GLFWwindow* w) {
        // The app decides in its next frame whether the window really closes.
        glfwSetWindowShouldClose(w, GLFW_FALSE);
        auto& signals = signals_of(w);
        signals.host->close_asked();
        signals.input = true;
    });
}

// The scale the window system asks for (Xft.dpi / 96 on X11), kept within what stays usable.
float pixels_per_point_of(GLFWmonitor* monitor) {
    float x = 1;
    float y = 1;
    if (monitor) glfwGetMonitorContentScale(monitor, &x, &y);
    if (!std::isfinite(x) || x <= 0) x = 1;
    return std::clamp(x, 0.5f, 4.0f);
}

// The toolkit works in points: its display size and pointer are the window's pixels divided by
// the scale, and its renderer multiplies back (as on a high-density screen).
void use_points(float pixels_per_point) {
    if (pixels_per_point == 1.0f) return;
    auto& io = ImGui::GetIO();
    io.DisplaySize.x /= pixels_per_point;
    io.DisplaySize.y /= pixels_per_point;
    io.DisplayFramebufferScale.x *= pixels_per_point;
    io.DisplayFramebufferScale.y *= pixels_per_point;
    if (ImGui::IsMousePosValid(&io.MousePos)) {
        io.MousePos.x /= pixels_per_point;
        io.MousePos.y /= pixels_per_point;
    }
}

// Sleeps until input arrives or the next frame is due.
void wait_for_frame(GLFWwindow* window, GlfwRepainter& repainter) {
    auto& signals = signals_of(window);
    glfwPollEvents();
    for (;;) {
        if (signals.input) return;
        const auto due = repainter.due();
        const auto now = GlfwRepainter::Clock::now();
        if (due && *due <= now) return;
        if (due) glfwWaitEventsTimeout(std::chrono::duration<double>(*due - now).count());
        else glfwWaitEvents();
    }
}

class OpenWindow {
public:
    OpenWindow(GLFWwindow* window, float pixels_per_point)
        : window_(window),
          repainter_(std::make_shared<GlfwRepainter>()),
          host_(window, repainter_, pixels_per_point) {
        signals_.host = &host_;
        glfwSetWindowUserPointer(window_, &signals_);
        install_callbacks(window_);
    }

    GlfwWindowHost& host() { return host_; }

    Status run(const MakeWindowApp& make_app) {
        auto app = make_app(host_);
        std::optional<RgbaPicture> screenshot;
        repainter_->request_repaint();
        for (;;) {
            wait_for_frame(window_, *repainter_);
            repainter_->frame_started(GlfwRepainter::Clock::now());
            const bool had_input = std::exchange(signals_.input, false);

            ImGui_ImplOpenGL3_NewFrame();
            ImGui_ImplGlfw_NewFrame();
            use_points(host_.pixels_per_point());
            ImGui::NewFrame();
            WindowFrame frame{.host = host_, .close_requested = false, .screenshot = std::move(screenshot)};
            screenshot.reset();
            frame.close_requested = host_.close_pending();
            app->update(frame);
            ImGui::Render();
            draw(*app);
            if (host_.take_screenshot_request()) {
                int width = 0;
                int height = 0;
                glfwGetFramebufferSize(window_, &width, &height);
                screenshot = read_back_buffer(width, height);
                repainter_->request_repaint();
            }
            glfwSwapBuffers(window_);
            if (host_.closes_after_frame()) break;
            // The toolkit settles hovering and releases one frame after the input that caused them.
            if (had_input) repainter_->request_repaint();
        }
        app->on_exit();
        app.reset();
        return {};
    }

    void finish() {
        repainter_->close();
        host_.gl_textures().release_all();
    }

private:
    void draw(const WindowApp& app) {
        int width = 0;
        int height = 0;
        glfwGetFramebufferSize(window_, &width, &height);
        glViewport(0, 0, width, height);
        const auto colour = app.clear_colour();
        // The compositor takes premultiplied colour.
        glClearColor(colour[0] * colour[3], colour[1] * colour[3], colour[2] * colour[3], colour[3]);
        glClear(GL_COLOR_BUFFER_BIT);
        ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    }

    GLFWwindow* window_;
    std::shared_ptr<GlfwRepainter> repainter_;
    GlfwWindowHost host_;
    LoopSignals signals_{};
};

}  // namespace

Status run_native_window(const WindowDescription& description, const MakeWindowApp& make_app) {
    glfwSetErrorCallback(record_glfw_error);
    if (!glfwInit()) return fail("{}", last_glfw_error().empty() ? "GLFW could not start" : last_glfw_error());

    const float pixels_per_point = pixels_per_point_of(glfwGetPrimaryMonitor());
    glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
    glfwWindowHint(GLFW_TRANSPARENT_FRAMEBUFFER, description.transparent ? GLFW_TRUE : GLFW_FALSE);
    const auto pixels = [&](float points) { return std::max(1, static_cast<int>(std::lround(points * pixels_per_point))); };
    GLFWwindow* window = glfwCreateWindow(pixels(description.width), pixels(description.height),
                                          description.title.c_str(), nullptr, nullptr);
    if (!window) {
        const auto why = last_glfw_error().empty() ? std::string("GLFW made no window") : last_glfw_error();
        glfwTerminate();
        return fail("{}", why);
    }
    if (description.min_width > 0 || description.min_height > 0) {
        glfwSetWindowSizeLimits(window, pixels(description.min_width), pixels(description.min_height), GLFW_DONT_CARE,
                                GLFW_DONT_CARE);
    }
    if (description.position) {
        glfwSetWindowPos(window, static_cast<int>(std::lround((*description.position)[0] * pixels_per_point)),
                         static_cast<int>(std::lround((*description.position)[1] * pixels_per_point)));
    }
    glfwMakeContextCurrent(window);
    // Frames come on request, not with the screen's refresh.
    glfwSwapInterval(0);

    IMGUI_CHECKVERSION();
    ImGui::CreateContext();
    // The window keeps nothing of the toolkit's between runs (no imgui.ini in the working folder).
    ImGui::GetIO().IniFilename = nullptr;
    Status result;
    {
        OpenWindow open(window, pixels_per_point);
        if (!ImGui_ImplGlfw_InitForOpenGL(window, true)) {
            result = fail("the toolkit could not take the window");
        } else if (!ImGui_ImplOpenGL3_Init("#version 130")) {
            ImGui_ImplGlfw_Shutdown();
            result = fail("the OpenGL renderer could not start");
        } else {
            glfwShowWindow(window);
            log::debug(kWindowLog, "window: open, {} pixels per point, OpenGL {}", pixels_per_point,
                       reinterpret_cast<const char*>(glGetString(GL_VERSION)));
            result = open.run(make_app);
            ImGui_ImplOpenGL3_Shutdown();
            ImGui_ImplGlfw_Shutdown();
        }
        open.finish();
    }
    ImGui::DestroyContext();
    glfwDestroyWindow(window);
    glfwTerminate();
    return result;
}

}  // namespace corvane::platform
