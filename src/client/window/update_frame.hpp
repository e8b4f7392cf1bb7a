#pragma once

#include <memory>

#include "corvane/platform/window_host.hpp"
#include "window/app.hpp"
#include "window/text_styles.hpp"

namespace corvane::client {

// One frame of the window, in order: the window's handle, the event pump, the scripted actions,
// the visibility hints, the close request, then the screen of the moment.
void update_frame(App& app, const TextStyles& text, platform::WindowFrame& frame);

// The window's end: a session still on the screen says goodbye to its host.
void on_exit(App& app);

// The toolkit's application object: the App with its text styles.
class AppWindow final : public platform::WindowApp {
public:
    AppWindow(std::unique_ptr<App> app, TextStyles text) : app_(std::move(app)), text_(text) {}

    void update(platform::WindowFrame& frame) override { update_frame(*app_, text_, frame); }
    // The characters the frame showed and the font atlas lacked drawn into it; while the bound on
    // its changes holds them back, a frame is asked for when they are due.
    platform::FontAtlasChange update_font_atlas(platform::WindowHost& host) override;
    void on_exit() override { client::on_exit(*app_); }
    std::array<float, 4> clear_colour() const override;

    App& app() { return *app_; }

private:
    std::unique_ptr<App> app_;
    TextStyles text_;
};

}  // namespace corvane::client
