/*
 * Opens the pen readings for a window, from a script when CORVANE_TEST_PEN gives a path and
 * otherwise from an X11 reader whose readings each poll passes on unchanged.
 */
#include "corvane/platform/pen_input.hpp"

#include "corvane/platform/environment.hpp"
#include "linux/x11_pen.hpp"

namespace corvane::platform {

namespace {

class X11PenSource final : public PenSource {
public:
    explicit X11PenSource(std::unique_ptr<x11::PenReader> reader) : reader_(std::move(reader)) {}
    std::vector<PenReading> poll() override { return reader_->poll(); }

private:
    std::unique_ptr<x11::PenReader> reader_;
};

}  // namespace

Result<std::unique_ptr<PenSource>> open_pen_source(std::uintptr_t window) {
    // Looked up before the X11 reader is opened; with a script, `window` goes unused.
    if (auto script = environment_path("CORVANE_TEST_PEN")) return scripted_pen_source(*script);
    auto reader = x11::PenReader::open({}, static_cast<unsigned long>(window));
    if (!reader) return fail(std::move(reader.error()));
    return std::unique_ptr<PenSource>(std::make_unique<X11PenSource>(std::move(*reader)));
}

}  // namespace corvane::platform
