// The native window on Linux: a GLFW window on the X server that DISPLAY names, with an OpenGL
// context (Mesa's llvmpipe where there is no graphics card), and Dear ImGui's GLFW and OpenGL 3
// back ends. The loop sleeps in glfwWaitEventsTimeout until input arrives or a repaint falls due;
// other threads wake it through the repainter's glfwPostEmptyEvent. Every frame runs the app, but
// only one that changes what the window shows is drawn and swapped to the screen, the host's
// picture by a path of its own (opaque_pictures.hpp), or, where no more than a few small parts of
// the frame lie over it, in an X window of its own that takes new pictures without the frame
// (picture_window.hpp). A frame asks the X server nothing: the window's size, focus, state and
// pointer are kept from its events (WindowFacts).

#include "corvane/platform/native_window.hpp"

#include <algorithm>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include <GLFW/glfw3.h>
#include <imgui.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>

#include "corvane/base/log.hpp"
#include "linux/gl_driver_pin.hpp"
#include "linux/glfw_display.hpp"
#include "linux/gl_textures.hpp"
#include "linux/glfw_window_host.hpp"
#include "linux/opaque_pictures.hpp"
#include "linux/overlay_target.hpp"
#include "linux/picture_window.hpp"
#include "linux/scan_code_keys.hpp"
#include "linux/shown_frame.hpp"
#include "linux/window_size_limits.hpp"
#include "linux/x11_key_filter.hpp"
#include "linux/x11_window_moves.hpp"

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
    // The window system lost what the window showed (an exposure): the next frame draws it again
    // even when nothing in it changed.
    bool lost = false;
    // The input events since the last frame, for the frame's record.
    std::vector<InputEvent> events{};
    // The mouse buttons pressed since the last frame, by GLFW's number.
    std::array<bool, 5> pressed{};
};

LoopSignals& signals_of(GLFWwindow* window) { return *static_cast<LoopSignals*>(glfwGetWindowUserPointer(window)); }

void note_input(GLFWwindow* window) { signals_of(window).input = true; }

void record(GLFWwindow* window, InputEvent event) {
    auto& signals = signals_of(window);
    signals.input = true;
    push_frame_event(signals.events, event);
}

bool key_held(GLFWwindow* window, int key) { return glfwGetKey(window, key) == GLFW_PRESS; }

// GLFW has updated its key table when a callback runs, so this is the state as the event came.
Modifiers modifiers_now(GLFWwindow* window) {
    const bool right_alt = key_held(window, GLFW_KEY_RIGHT_ALT);
    return Modifiers{
        .ctrl = key_held(window, GLFW_KEY_LEFT_CONTROL) || key_held(window, GLFW_KEY_RIGHT_CONTROL),
        .shift = key_held(window, GLFW_KEY_LEFT_SHIFT) || key_held(window, GLFW_KEY_RIGHT_SHIFT),
        .alt = key_held(window, GLFW_KEY_LEFT_ALT) || right_alt,
        .right_alt = right_alt,
        // The Super keys are not the Mac's Command key.
        .command = false,
    };
}

// GLFW's key tokens name the key at a place of a US keyboard, as KeyName does.
std::optional<KeyName> key_name(int key) {
    if (key >= GLFW_KEY_A && key <= GLFW_KEY_Z) return static_cast<KeyName>(static_cast<int>(KeyName::A) + key - GLFW_KEY_A);
    if (key >= GLFW_KEY_0 && key <= GLFW_KEY_9) {
        return static_cast<KeyName>(static_cast<int>(KeyName::Num0) + key - GLFW_KEY_0);
    }
    if (key >= GLFW_KEY_F1 && key <= GLFW_KEY_F20) {
        return static_cast<KeyName>(static_cast<int>(KeyName::F1) + key - GLFW_KEY_F1);
    }
    switch (key) {
        case GLFW_KEY_ENTER: return KeyName::Enter;
        case GLFW_KEY_ESCAPE: return KeyName::Escape;
        case GLFW_KEY_BACKSPACE: return KeyName::Backspace;
        case GLFW_KEY_TAB: return KeyName::Tab;
        case GLFW_KEY_SPACE: return KeyName::Space;
        case GLFW_KEY_MINUS: return KeyName::Minus;
        case GLFW_KEY_EQUAL: return KeyName::Equals;
        case GLFW_KEY_LEFT_BRACKET: return KeyName::OpenBracket;
        case GLFW_KEY_RIGHT_BRACKET: return KeyName::CloseBracket;
        case GLFW_KEY_BACKSLASH: return KeyName::Backslash;
        case GLFW_KEY_SEMICOLON: return KeyName::Semicolon;
        case GLFW_KEY_APOSTROPHE: return KeyName::Quote;
        case GLFW_KEY_GRAVE_ACCENT: return KeyName::Backtick;
        case GLFW_KEY_COMMA: return KeyName::Comma;
        case GLFW_KEY_PERIOD: return KeyName::Period;
        case GLFW_KEY_SLASH: return KeyName::Slash;
        case GLFW_KEY_INSERT: return KeyName::Insert;
        case GLFW_KEY_HOME: return KeyName::Home;
        case GLFW_KEY_PAGE_UP: return KeyName::PageUp;
        case GLFW_KEY_DELETE: return KeyName::Delete;
        case GLFW_KEY_END: return KeyName::End;
        case GLFW_KEY_PAGE_DOWN: return KeyName::PageDown;
        case GLFW_KEY_RIGHT: return KeyName::ArrowRight;
        case GLFW_KEY_LEFT: return KeyName::ArrowLeft;
        case GLFW_KEY_DOWN: return KeyName::ArrowDown;
        case GLFW_KEY_UP: return KeyName::ArrowUp;
        default: return std::nullopt;
    }
}

// The modifier keys, which the window reports through Modifiers alone.
bool is_modifier_key(int key) { return key >= GLFW_KEY_LEFT_SHIFT && key <= GLFW_KEY_RIGHT_SUPER; }

// GLFW's scancode on X is the X keycode: the key's place, whatever the layout. GLFW names only
// some keys (none the key left of Z, the Japanese keys, F21 and beyond), so the place is what
// tells most keys apart.
std::optional<KeyPlace> key_place(int scancode) {
    if (scancode < 0) return std::nullopt;
    const auto key = key_of_x_keycode(static_cast<unsigned>(scancode));
    if (!key) return std::nullopt;
    return KeyPlace{.scan_code = key->scan_code, .extended = key->extended};
}

void on_key(GLFWwindow* window, int key, int scancode, int action, int) {
    note_input(window);
    if (is_modifier_key(key)) return;
    const auto place = key_place(scancode);
    const auto name = key_name(key);
    if (!name && !place) return;
    const Modifiers modifiers = modifiers_now(window);
    const bool pressed = action != GLFW_RELEASE;
    // This system's clipboard shortcuts, as a first press of Control and the letter.
    if (action == GLFW_PRESS && modifiers.ctrl && !modifiers.alt && !modifiers.shift) {
        if (name == KeyName::C) record(window, input::Copy{});
        if (name == KeyName::X) record(window, input::Cut{});
        if (name == KeyName::V) record(window, input::Paste{});
    }
    record(window, input::Key{.key = name.value_or(KeyName::Other), .pressed = pressed, .repeat = action == GLFW_REPEAT,
                              .modifiers = modifiers, .place = place});
}

std::array<float, 2> cursor_points(GLFWwindow* window, double x, double y) {
    const float scale = signals_of(window).host->pixels_per_point();
    return {static_cast<float>(x) / scale, static_cast<float>(y) / scale};
}

void on_cursor(GLFWwindow* window, double x, double y) {
    auto& host = *signals_of(window).host;
    host.facts().cursor = {x, y};
    if (const auto last = host.take_cursor_place(x, y)) {
        const float dx = static_cast<float>(x - (*last)[0]);
        const float dy = static_cast<float>(y - (*last)[1]);
        if (dx != 0 || dy != 0) record(window, input::MouseMoved{dx, dy});
    }
    const auto place = cursor_points(window, x, y);
    record(window, input::PointerMoved{place[0], place[1]});
}

std::optional<PointerButton> pointer_button(int button) {
    switch (button) {
        case GLFW_MOUSE_BUTTON_LEFT: return PointerButton::Primary;
        case GLFW_MOUSE_BUTTON_RIGHT: return PointerButton::Secondary;
        case GLFW_MOUSE_BUTTON_MIDDLE: return PointerButton::Middle;
        // X's buttons 8 and 9, the side buttons of a mouse.
        case GLFW_MOUSE_BUTTON_4: return PointerButton::Back;
        case GLFW_MOUSE_BUTTON_5: return PointerButton::Forward;
        default: return std::nullopt;
    }
}

void on_button(GLFWwindow* window, int button, int action, int) {
    note_input(window);
    auto& signals = signals_of(window);
    // A press shorter than a frame still reaches the toolkit as held for one frame.
    if (action == GLFW_PRESS && button >= 0 && button < static_cast<int>(signals.pressed.size())) {
        signals.pressed[static_cast<std::size_t>(button)] = true;
    }
    const auto which = pointer_button(button);
    if (!which) return;
    double x = 0;
    double y = 0;
    glfwGetCursorPos(window, &x, &y);
    const auto place = cursor_points(window, x, y);
    record(window, input::Button{.x = place[0], .y = place[1], .button = *which, .pressed = action == GLFW_PRESS,
                                 .modifiers = modifiers_now(window)});
}

void on_scroll(GLFWwindow* window, double dx, double dy) {
    // X reports wheel notches, one line each.
    record(window, input::Wheel{.unit = WheelUnit::Line, .dx = static_cast<float>(dx), .dy = static_cast<float>(dy),
                                .modifiers = modifiers_now(window)});
}

// Installed before the toolkit's back end, which calls them after its own.
void install_callbacks(GLFWwindow* window) {
    glfwSetCursorPosCallback(window, on_cursor);
    glfwSetMouseButtonCallback(window, on_button);
    glfwSetScrollCallback(window, on_scroll);
    glfwSetKeyCallback(window, on_key);
    glfwSetCharCallback(window, [](GLFWwindow* w, unsigned int) { note_input(w); });
    // The window's facts follow its events, so that no frame has to ask the X server for them.
    glfwSetCursorEnterCallback(window, [](GLFWwindow* w, int entered) {
        auto& host = *signals_of(w).host;
        host.facts().hovered = entered == GLFW_TRUE;
        if (entered == GLFW_TRUE) host.read_cursor();
        note_input(w);
    });
    glfwSetWindowFocusCallback(window, [](GLFWwindow* w, int focused) {
        signals_of(w).host->facts().focused = focused == GLFW_TRUE;
        note_input(w);
    });
    glfwSetWindowSizeCallback(window, [](GLFWwindow* w, int width, int height) {
        auto& facts = signals_of(w).host->facts();
        facts.width = width;
        facts.height = height;
        note_input(w);
    });
    glfwSetFramebufferSizeCallback(window, [](GLFWwindow* w, int width, int height) {
        auto& facts = signals_of(w).host->facts();
        facts.framebuffer_width = width;
        facts.framebuffer_height = height;
        note_input(w);
    });
    glfwSetWindowIconifyCallback(window, [](GLFWwindow* w, int iconified) {
        signals_of(w).host->facts().iconified = iconified == GLFW_TRUE;
        note_input(w);
    });
    glfwSetWindowMaximizeCallback(window, [](GLFWwindow* w, int maximised) {
        signals_of(w).host->facts().maximised = maximised == GLFW_TRUE;
        note_input(w);
    });
    // A window moved under a pointer that stays is no motion of the pointer for the X server.
    glfwSetWindowPosCallback(window, [](GLFWwindow* w, int, int) { signals_of(w).host->read_cursor(); });
    glfwSetWindowRefreshCallback(window, [](GLFWwindow* w) {
        note_input(w);
        signals_of(w).lost = true;
    });
    glfwSetWindowCloseCallback(window, [](GLFWwindow* w) {
        // The app decides in its next frame whether the window really closes.
        glfwSetWindowShouldClose(w, GLFW_FALSE);
        auto& signals = signals_of(w);
        signals.host->close_asked();
        signals.input = true;
    });
}

// The frame's input: the events since the last frame, the modifiers held now, the pointer.
FrameInput take_frame_input(GLFWwindow* window, LoopSignals& signals) {
    FrameInput input;
    input.events = std::exchange(signals.events, {});
    input.modifiers = modifiers_now(window);
    const bool grabbed = glfwGetInputMode(window, GLFW_CURSOR) == GLFW_CURSOR_DISABLED;
    const WindowFacts& facts = signals.host->facts();
    if (grabbed || facts.hovered) input.pointer = cursor_points(window, facts.cursor[0], facts.cursor[1]);
    return input;
}

// The toolkit's platform side of a frame, from the window's facts: what the toolkit's GLFW back
// end does at a frame's start, less its queries of the X server (four round trips a frame). The
// back end's callbacks still bring keys, characters, wheel and focus.
class ToolkitFrames {
public:
    ToolkitFrames() {
        cursors_[ImGuiMouseCursor_Arrow] = glfwCreateStandardCursor(GLFW_ARROW_CURSOR);
        cursors_[ImGuiMouseCursor_TextInput] = glfwCreateStandardCursor(GLFW_IBEAM_CURSOR);
        cursors_[ImGuiMouseCursor_ResizeNS] = glfwCreateStandardCursor(GLFW_VRESIZE_CURSOR);
        cursors_[ImGuiMouseCursor_ResizeEW] = glfwCreateStandardCursor(GLFW_HRESIZE_CURSOR);
        cursors_[ImGuiMouseCursor_Hand] = glfwCreateStandardCursor(GLFW_HAND_CURSOR);
    }
    ToolkitFrames(const ToolkitFrames&) = delete;
    ToolkitFrames& operator=(const ToolkitFrames&) = delete;
    ~ToolkitFrames() {
        for (GLFWcursor* cursor : cursors_)
            if (cursor) glfwDestroyCursor(cursor);
    }

    void begin(GLFWwindow* window, LoopSignals& signals) {
        auto& io = ImGui::GetIO();
        const WindowFacts& facts = signals.host->facts();
        io.DisplaySize = ImVec2(static_cast<float>(facts.width), static_cast<float>(facts.height));
        if (facts.width > 0 && facts.height > 0) {
            io.DisplayFramebufferScale = ImVec2(static_cast<float>(facts.framebuffer_width) / facts.width,
                                                static_cast<float>(facts.framebuffer_height) / facts.height);
        }
        const double now = glfwGetTime();
        io.DeltaTime = time_ > 0 && now > time_ ? static_cast<float>(now - time_) : 1.0f / 60.0f;
        time_ = now;

        for (std::size_t n = 0; n < signals.pressed.size(); ++n) {
            io.MouseDown[n] = std::exchange(signals.pressed[n], false) ||
                              glfwGetMouseButton(window, static_cast<int>(n)) == GLFW_PRESS;
        }
        // The pointer counts where it is over the window, and outside it while a button pressed in
        // it is held (the X server then reports its motion to the window).
        const bool dragging = facts.focused && std::any_of(std::begin(io.MouseDown), std::end(io.MouseDown),
                                                           [](bool down) { return down; });
        if (facts.hovered || dragging) {
            io.MousePos = ImVec2(static_cast<float>(facts.cursor[0]), static_cast<float>(facts.cursor[1]));
        } else {
            io.MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
        }
        std::fill(std::begin(io.NavInputs), std::end(io.NavInputs), 0.0f);
        update_cursor_shape(window);
    }

private:
    // The pointer's shape the toolkit asks for, set only when it changes.
    void update_cursor_shape(GLFWwindow* window) {
        auto& io = ImGui::GetIO();
        if ((io.ConfigFlags & ImGuiConfigFlags_NoMouseCursorChange) ||
            glfwGetInputMode(window, GLFW_CURSOR) == GLFW_CURSOR_DISABLED) {
            return;
        }
        const ImGuiMouseCursor wanted = ImGui::GetMouseCursor();
        if (wanted == ImGuiMouseCursor_None || io.MouseDrawCursor) {
            glfwSetInputMode(window, GLFW_CURSOR, GLFW_CURSOR_HIDDEN);
            return;
        }
        if (wanted != shape_) {
            GLFWcursor* cursor = wanted >= 0 && wanted < ImGuiMouseCursor_COUNT ? cursors_[wanted] : nullptr;
            glfwSetCursor(window, cursor ? cursor : cursors_[ImGuiMouseCursor_Arrow]);
            shape_ = wanted;
        }
        glfwSetInputMode(window, GLFW_CURSOR, GLFW_CURSOR_NORMAL);
    }

    std::array<GLFWcursor*, ImGuiMouseCursor_COUNT> cursors_{};
    ImGuiMouseCursor shape_ = ImGuiMouseCursor_None;
    double time_ = 0;
};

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

// Brings the font atlas's texture up to the atlas: only the rows new glyphs went into, so that a
// frame's new characters cost what they take of the texture, not the whole of it; made anew when
// it grew.
void upload_font_atlas(const FontAtlasChange& change) {
    ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
    if (change.whole || !atlas.TexID) {
        ImGui_ImplOpenGL3_DestroyFontsTexture();
        ImGui_ImplOpenGL3_CreateFontsTexture();
        return;
    }
    unsigned char* pixels = nullptr;
    int width = 0;
    int height = 0;
    atlas.GetTexDataAsRGBA32(&pixels, &width, &height);
    const int first = std::clamp(change.first_row, 0, height);
    const int rows = std::min(change.rows, height - first);
    if (!pixels || rows <= 0) return;
    GLint bound = 0;
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
    glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(reinterpret_cast<std::intptr_t>(atlas.TexID)));
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, first, width, rows, GL_RGBA, GL_UNSIGNED_BYTE,
                    pixels + static_cast<std::ptrdiff_t>(first) * width * 4);
    glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(bound));
}

// How often the button is looked at while the window manager moves or resizes the window.
constexpr auto kWindowMoveLook = std::chrono::milliseconds(50);

// Sleeps until input arrives or the next frame is due.
void wait_for_frame(GLFWwindow* window, GlfwRepainter& repainter) {
    auto& signals = signals_of(window);
    glfwPollEvents();
    for (;;) {
        if (signals.input) return;
        const bool move_held = signals.host->follow_window_move();
        const auto due = repainter.due();
        const auto now = GlfwRepainter::Clock::now();
        if (due && *due <= now) return;
        auto until = due;
        if (move_held && (!until || *until > now + kWindowMoveLook)) until = now + kWindowMoveLook;
        if (until) glfwWaitEventsTimeout(std::chrono::duration<double>(*until - now).count());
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
        host_.gl_textures().set_picture_window(pictures_window_.get());
        glfwSetWindowUserPointer(window_, &signals_);
        install_callbacks(window_);
    }

    GlfwWindowHost& host() { return host_; }

    Status run(const MakeWindowApp& make_app) {
        auto app = make_app(host_);
        std::optional<RgbaPicture> screenshot;
        repainter_->request_repaint();
        bool again = false;
        for (;;) {
            if (!std::exchange(again, false)) wait_for_frame(window_, *repainter_);
            repainter_->frame_started(GlfwRepainter::Clock::now());
            const bool had_input = std::exchange(signals_.input, false);

            ImGui_ImplOpenGL3_NewFrame();
            toolkit_frames_.begin(window_, signals_);
            use_points(host_.pixels_per_point());
            ImGui::NewFrame();
            WindowFrame frame{.host = host_, .close_requested = false, .screenshot = std::move(screenshot),
                              .input = take_frame_input(window_, signals_)};
            screenshot.reset();
            frame.close_requested = host_.close_pending();
            app->update(frame);
            ImGui::Render();
            if (const auto change = app->update_font_atlas(host_); change.any()) {
                // The frame wanted glyphs the atlas lacked: rather than show it with them missing,
                // the next frame runs at once on the atlas the app has drawn them into.
                upload_font_atlas(change);
                ++font_builds_;
                if (host_.closes_after_frame()) break;
                again = true;
                continue;
            }
            present(*app, screenshot);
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
        host_.gl_textures().set_picture_window(nullptr);
        host_.gl_textures().release_all();
        overlay_.release();
        pictures_.release();
        pictures_window_.reset();
    }

private:
    // Draws the frame and swaps it to the screen, unless it would show exactly what the window
    // shows already: the app's frames run at its own pace (every 16 ms in a session), but only a
    // new picture, a change of the toolkit's drawing or a loss of the window's contents needs the
    // renderer. A screenshot is always drawn, since it is read from the frame's back buffer.
    void present(const WindowApp& app, std::optional<RgbaPicture>& screenshot) {
        const int width = host_.facts().framebuffer_width;
        const int height = host_.facts().framebuffer_height;
        auto& textures = host_.gl_textures();
        ImDrawData& data = *ImGui::GetDrawData();
        const bool shoot = host_.take_screenshot_request();
        // Where the frame draws over no more than a few small parts of the host's picture, windows
        // of their own show the picture and those parts: a new picture (or the host's pointer moving
        // over it) then costs no drawing of the whole frame.
        std::optional<LonePicture> lone;
        const auto picture = pictures_window_ ? textures.picture_texture() : std::nullopt;
        if (const auto facts = picture ? textures.facts(*picture) : std::nullopt)
            lone = lone_picture(data, *picture, facts->width, facts->height);
        const auto colour = app.clear_colour();
        const bool changed = shown_.take(FrameContent{.draw_data = data,
                                                      .framebuffer = {width, height},
                                                      .clear_colour = colour,
                                                      .texture_writes = textures.writes(),
                                                      .font_builds = font_builds_,
                                                      .picture_writes = lone ? 0 : textures.picture_writes(),
                                                      .picture_aside = lone.has_value(),
                                                      .hidden = lone ? std::optional(lone->place) : std::nullopt});
        bool lost = std::exchange(signals_.lost, false);
        if (!lone && pictures_window_ && pictures_window_->shown()) {
            pictures_window_->hide();
            lost = true;
        }
        if (changed || lost || shoot) {
            // A screenshot is read from the frame, so it draws the picture too.
            if (lone && !shoot) leave_undrawn(*lone->command);
            else textures.catch_up_picture();
            draw(data, colour, width, height);
            if (shoot) {
                screenshot = read_back_buffer(width, height);
                repainter_->request_repaint();
            }
            glfwSwapBuffers(window_);
        }
        if (!lone) return;
        pictures_window_->show(lone->place, lone->source_x, lone->source_y);
        // A new picture shows under the covers by itself; they are drawn again when the frame's
        // drawing over the picture changes.
        const bool covers_due = shown_.hidden_changed() || lost || cover_places_ != lone->covers;
        if (covers_due) draw_covers(data, *lone, width, height);
    }

    void draw(ImDrawData& data, const std::array<float, 4>& colour, int width, int height) {
        glViewport(0, 0, width, height);
        // The compositor takes premultiplied colour.
        glClearColor(colour[0] * colour[3], colour[1] * colour[3], colour[2] * colour[3], colour[3]);
        glClear(GL_COLOR_BUFFER_BIT);
        pictures_.take_over(data, host_.gl_textures(), height);
        ImGui_ImplOpenGL3_RenderDrawData(&data);
    }

    // Draws each part of the frame over the picture without the picture (and without what the
    // picture hides) into an offscreen buffer and hands it to its cover, which lays it over each
    // picture it shows: a new picture then needs no drawing.
    void draw_covers(ImDrawData& data, const LonePicture& lone, int width, int height) {
        if (!overlay_.bind(width, height)) {
            log::info(kWindowLog, "window: pictures are drawn with OpenGL: no offscreen buffer for the parts over them");
            pictures_window_->hide();
            pictures_window_.reset();
            host_.gl_textures().set_picture_window(nullptr);
            repainter_->request_repaint();
            return;
        }
        const auto clips = clip_rects(data);
        // All the parts drawn first, then read: the renderer finishes its work once for them all.
        glViewport(0, 0, width, height);
        glClearColor(0, 0, 0, 0);
        for (const PixelRect& cover : lone.covers) {
            narrow_after(data, clips, cover, *lone.command);
            glEnable(GL_SCISSOR_TEST);
            glScissor(cover.left, height - cover.bottom, cover.width(), cover.height());
            glClear(GL_COLOR_BUFFER_BIT);
            glDisable(GL_SCISSOR_TEST);
            ImGui_ImplOpenGL3_RenderDrawData(&data);
        }
        glPixelStorei(GL_PACK_ALIGNMENT, 4);
        glPixelStorei(GL_PACK_ROW_LENGTH, 0);
        for (std::size_t n = 0; n < lone.covers.size(); ++n) {
            const PixelRect& cover = lone.covers[n];
            cover_pixels_.resize(std::size_t(cover.width()) * std::size_t(cover.height()) * 4);
            glReadPixels(cover.left, height - cover.bottom, cover.width(), cover.height(), GL_BGRA, GL_UNSIGNED_BYTE,
                         cover_pixels_.data());
            pictures_window_->show_cover(n, cover, cover_pixels_);
        }
        overlay_.unbind();
        pictures_window_->hide_covers(lone.covers.size());
        cover_places_ = lone.covers;
    }

    GLFWwindow* window_;
    // Before any input: keys already down as the window first gets the keyboard count too.
    X11KeyFilter key_filter_{window_};
    std::shared_ptr<GlfwRepainter> repainter_;
    GlfwWindowHost host_;
    LoopSignals signals_{};
    ToolkitFrames toolkit_frames_;
    ShownFrame shown_;
    std::uint64_t font_builds_ = 0;
    OpaquePictures pictures_;
    std::unique_ptr<PictureWindow> pictures_window_ = PictureWindow::open(x11_window_id(window_));
    // Where the covers are, and the buffer their drawing is read through.
    OverlayTarget overlay_;
    std::vector<PixelRect> cover_places_;
    std::vector<std::uint8_t> cover_pixels_;
};

}  // namespace

Status run_native_window(const WindowDescription& description, const MakeWindowApp& make_app) {
    glfwSetErrorCallback(record_glfw_error);
    if (!start_glfw()) return fail("{}", last_glfw_error().empty() ? "GLFW could not start" : last_glfw_error());

    const float pixels_per_point = pixels_per_point_of(glfwGetPrimaryMonitor());
    glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
    glfwWindowHint(GLFW_TRANSPARENT_FRAMEBUFFER, description.transparent ? GLFW_TRUE : GLFW_FALSE);
    // The toolkit draws without depth or stencil tests; and Mesa's llvmpipe copies rows of an
    // opaque picture into a framebuffer only when it has no depth buffer.
    glfwWindowHint(GLFW_DEPTH_BITS, 0);
    glfwWindowHint(GLFW_STENCIL_BITS, 0);
    const auto pixels = [&](float points) { return size_in_pixels(points, pixels_per_point); };
    const std::array<int, 2> place = description.position
                                         ? std::array<int, 2>{place_in_pixels((*description.position)[0], pixels_per_point),
                                                              place_in_pixels((*description.position)[1], pixels_per_point)}
                                         : std::array<int, 2>{0, 0};
    GLFWmonitor* monitor = description.position ? monitor_at(place[0], place[1]) : glfwGetPrimaryMonitor();
    // No larger than the monitor's work area here; the renderer's limit follows once it runs.
    const auto largest = largest_window_size(monitor, 0);
    GLFWwindow* window = glfwCreateWindow(std::min(pixels(description.width), largest[0]),
                                          std::min(pixels(description.height), largest[1]), description.title.c_str(),
                                          nullptr, nullptr);
    if (!window) {
        const auto why = last_glfw_error().empty() ? std::string("GLFW made no window") : last_glfw_error();
        end_glfw();
        return fail("{}", why);
    }
    if (description.min_width > 0 || description.min_height > 0) {
        glfwSetWindowSizeLimits(window, pixels(description.min_width), pixels(description.min_height), GLFW_DONT_CARE,
                                GLFW_DONT_CARE);
    }
    if (description.position) glfwSetWindowPos(window, place[0], place[1]);
    glfwMakeContextCurrent(window);
    keep_gl_driver_loaded();
    const int renderer_limit = renderer_size_limit();
    int width = 0;
    int height = 0;
    glfwGetWindowSize(window, &width, &height);
    if (renderer_limit > 0 && (width > renderer_limit || height > renderer_limit)) {
        glfwSetWindowSize(window, std::min(width, renderer_limit), std::min(height, renderer_limit));
    }
    // Frames come on request, not with the screen's refresh.
    glfwSwapInterval(0);

    IMGUI_CHECKVERSION();
    ImGui::CreateContext();
    // The window keeps nothing of the toolkit's between runs (no imgui.ini in the working folder).
    ImGui::GetIO().IniFilename = nullptr;
    Status result;
    {
        OpenWindow open(window, pixels_per_point);
        open.host().set_renderer_limit(renderer_limit);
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
    end_glfw();
    return result;
}

}  // namespace corvane::platform
