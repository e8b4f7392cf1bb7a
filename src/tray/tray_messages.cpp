/*
 * Shows message boxes one at a time without blocking the UI loop. A message is queued, gets a
 * window once no other box is in front, is measured, placed and shown, and from then on is driven
 * by its window's input reports. Closing it hides the window, puts off its destruction, opens the
 * next box and then runs the callback of the closed one. One drawing function serves measuring,
 * painting and the stand-alone picture, so heights and button zones agree with what is seen.
 */
#include "tray_messages.hpp"

#include <algorithm>

#include "corvane/base/overloaded.hpp"

namespace corvane::tray {

namespace {

constexpr int kClientWidthDips = 420;
// The window's height at creation only; it is resized before it is shown, once the text has been
// measured.
constexpr int kMessagesInitialHeightDips = 160;
constexpr int kMessagesMarginDips = 20;
constexpr int kTopDips = 16;
constexpr int kBottomDips = 14;
constexpr int kSignDips = 24;
constexpr int kTextIndentDips = 36;
constexpr int kButtonGapDips = 12;
constexpr int kPlacementMarginDips = 16;
// The least height limit a box gets, however small the work area is.
constexpr int kMessagesSmallestLimitDips = 160;

// The box's content: a warning sign, the text wrapped beside it, and the OK button under both.
PaneDrawing draw_message(Canvas* canvas, double scale, PaneFonts& fonts, const Palette& palette, const std::string& text,
                         const Pane& pane) {
    Painter p{.fonts = fonts, .palette = palette, .canvas = canvas, .scale = scale};
    p.hover = &pane.hover;
    p.pressed = &pane.pressed;
    p.drawing = canvas != nullptr;
    p.left = p.px(kMessagesMarginDips);
    p.width = p.px(kClientWidthDips) - 2 * p.left;
    p.y = p.px(kTopDips) - pane.scroll;
    const int top = p.y;
    const int sign = p.px(kSignDips);
    const PixelRect sign_box{p.left, top, p.left + sign, top + sign};
    if (p.drawing) canvas->ellipse(sign_box, palette.warning);
    p.text("!", *fonts.body_bold, palette.background, sign_box, kOneLineCentred | kVCenter);
    // The text is moved right and narrowed by the same amount, so its right edge stays put. At
    // scale 1 the width goes from 380 to 344. Both values are restored afterwards for the button
    // row.
    const int indent = p.px(kTextIndentDips);
    p.left += indent;
    p.width -= indent;
    p.text_block(text, *fonts.body, palette.text, 4);
    p.left -= indent;
    p.width += indent;
    // A short text may end above the sign's lower edge, so the button goes below whichever of the
    // two reaches lower.
    p.y = std::max(p.y, top + sign) + p.px(kButtonGapDips);
    const ButtonSpec ok[] = {{action::Done{}, "OK", true, true}};
    p.button_row(ok);
    // Adding the scroll back cancels its subtraction at the top, so the content height is the same
    // at any scroll position.
    return {pane.scroll + p.y + p.px(kBottomDips), std::move(p.zones)};
}

}  // namespace

std::optional<PanePicture> render_message_picture(const std::string& text, double scale, bool dark) {
    auto fonts = make_pane_fonts(scale);
    if (!fonts) return std::nullopt;
    const auto palette = make_palette(dark);
    const Pane still;
    // The height has to be known before the canvas can be made, hence a first pass without one.
    const int height = draw_message(nullptr, scale, *fonts, palette, text, still).content_height;
    auto canvas = Canvas::make(truncated_pixels(kClientWidthDips, scale), height);
    if (!canvas) return std::nullopt;
    canvas->fill(palette.background);
    auto drawn = draw_message(&*canvas, scale, *fonts, palette, text, still);
    return PanePicture{canvas->rgb_bytes(), canvas->width(), canvas->height(), std::move(drawn.zones)};
}

TrayMessages::TrayMessages(platform::PaneDesktop& desktop, std::shared_ptr<platform::UiPoster> poster, std::function<bool()> dark)
    : desktop_(desktop), poster_(std::move(poster)), dark_(std::move(dark)) {}

// Clean-up tasks already posted share this flag and find it false, so they leave the destroyed
// object alone.
TrayMessages::~TrayMessages() { *alive_ = false; }

// Points into the box in front, so it must not be kept beyond that box's closing.
const std::string* TrayMessages::text() const { return current_ ? &current_->text : nullptr; }

const Pane* TrayMessages::pane() const { return current_ ? &current_->pane : nullptr; }

void TrayMessages::show(std::string caption, std::string text, std::function<void()> closed) {
    auto box = std::make_unique<Box>();
    box->caption = std::move(caption);
    box->text = std::move(text);
    box->closed = std::move(closed);
    waiting_.push_back(std::move(box));
    if (!current_) open_next();
}

void TrayMessages::open_next() {
    // current_ is tested on each round because a callback run below may call show() and so open a
    // box itself.
    while (!current_ && !waiting_.empty()) {
        auto box = std::move(waiting_.front());
        waiting_.pop_front();
        const double scale = scale_for_dpi(desktop_.system_dpi());
        auto fonts = make_pane_fonts(scale);
        auto window = desktop_.create(platform::PaneWindowLook{.title = box->caption, .topmost = true},
                                      truncated_pixels(kClientWidthDips, scale), truncated_pixels(kMessagesInitialHeightDips, scale),
                                      [this](const platform::PaneInput& input) { on_input(input); });
        if (!fonts || !window) {
            // Nowhere to show it: what waited for it goes on at once.
            if (box->closed) box->closed();
            continue;
        }
        box->fonts = std::move(*fonts);
        box->pane.window = std::move(*window);
        // Set before the window is placed and shown, since on_input ignores reports while there is
        // no current box.
        current_ = std::move(box);

        // As tall as its text, within the work area, centred in it.
        auto& pane = current_->pane;
        const auto [frame_width, frame_height] = pane.window->frame_size();
        const auto work = desktop_.work_area().value_or(kFallbackWorkArea);
        const int margin = truncated_pixels(kPlacementMarginDips, scale);
        // The work area less a margin above and below and the window's frame: at scale 1, a height
        // of 1040 and a frame of 40 leave 968.
        pane.height_limit = std::max(truncated_pixels(kMessagesSmallestLimitDips, scale), work.height() - 2 * margin - frame_height);
        pane.content_height = draw_message(nullptr, scale, *current_->fonts, make_palette(dark_ && dark_()), current_->text, pane)
                                  .content_height;
        pane.view_height = std::min(*pane.height_limit, pane.content_height);
        const int width = truncated_pixels(kClientWidthDips, scale) + frame_width;
        const int height = pane.view_height + frame_height;
        const int x = work.left + (work.width() - width) / 2;
        // Never above the work area's top, even when the window is taller than the area, so the
        // title stays in reach.
        const int y = work.top + std::max(0, (work.height() - height) / 2);
        pane.window->set_rect({x, y, x + width, y + height});
        pane.window->show(true);
        pane.window->invalidate();
    }
}

void TrayMessages::paint() {
    // Needs a current box; on_input has checked for one before it calls this.
    auto& box = *current_;
    const auto rect = box.pane.window->rect();
    if (!rect || !box.fonts) return;
    const auto [frame_width, frame_height] = box.pane.window->frame_size();
    auto canvas = Canvas::make(rect->width() - frame_width, rect->height() - frame_height);
    if (!canvas) return;
    const auto palette = make_palette(dark_ && dark_());
    canvas->fill(palette.background);
    // The zones are replaced at each paint, so they follow the scroll position that was just
    // drawn.
    box.pane.zones = draw_message(&*canvas, box.fonts->scale, *box.fonts, palette, box.text, box.pane).zones;
    box.pane.window->present(canvas->pixels(), canvas->width(), canvas->height());
}

void TrayMessages::close() {
    // Moving the box out leaves current_ empty, so input reported while the window hides is
    // ignored and open_next can proceed.
    auto box = std::move(current_);
    box->pane.window->hide();
    auto closed = std::move(box->closed);
    retired_.push_back(std::move(box));
    // The box may be closing from within its own window's report, so it is destroyed by a later
    // task of the loop. The task holds its own share of the flag, as it may outlive this object.
    poster_->post([this, alive = alive_] {
        if (*alive) retired_.clear();
    });
    // The next waiting box opens before the callback runs, so a message the callback shows queues
    // behind those already waiting.
    open_next();
    if (closed) closed();
}

void TrayMessages::on_input(const platform::PaneInput& input) {
    if (!current_) return;
    auto& pane = current_->pane;
    std::visit(Overloaded{
                   [&](const platform::pane_input::Paint&) { paint(); },
                   [&](const platform::pane_input::Close&) { close(); },
                   [&](const platform::pane_input::Key& k) {
                       if (k.key == platform::PaneKey::Escape || k.key == platform::PaneKey::Enter) close();
                   },
                   [&](const platform::pane_input::Wheel& w) {
                       scroll_pane(pane, w.delta, current_->fonts ? current_->fonts->scale : 1.0);
                       pane.window->invalidate();
                   },
                   [&](const platform::pane_input::ViewChange&) {},
                   [&](const auto&) {
                       const auto outcome = pane_pointer(pane, input);
                       if (outcome.act) {
                           // OK is the box's only button, so which action came back need not be
                           // looked at.
                           close();
                           return;
                       }
                       if (outcome.repaint) pane.window->invalidate();
                   },
               },
               input);
}

}  // namespace corvane::tray
