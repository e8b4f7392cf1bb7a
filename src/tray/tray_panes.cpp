/*
 * Keeps one window for each created pane and draws the tray's state into it. The desktop reports
 * what happens to a window through the callback set in create; on_input finds the pane by its kind
 * and paints, scrolls, closes or presses. State is borrowed through with_tray_state for one step
 * at a time, and the effects a step returns are applied after the borrow has ended. Sizes come
 * from fit, which measures the content by drawing it without a canvas, while paint draws the same
 * view for real and keeps the button zones it got.
 */
#include "tray_panes.hpp"

#include <algorithm>

#include "corvane/base/overloaded.hpp"
#include "corvane/tray/tray_icon_picture.hpp"
#include "tray_window.hpp"

namespace corvane::tray {

namespace {

// A provisional height: fit replaces it once the content has been measured.
constexpr int kInitialHeightDips = 200;
constexpr int kMarginDips = 16;
// Keeps the height limit positive where the work area is smaller than the margins and the frame.
constexpr int kSmallestLimitDips = 160;
constexpr std::uint32_t kPaneIconColour = 0x2B88D8;
constexpr std::uint32_t kSmallIcon = 16;
constexpr std::uint32_t kBigIcon = 32;

// Answers false when the state cannot be borrowed, so the caller needs no case of its own for
// that.
bool icon_mode_now() {
    return with_tray_state([](TrayState& state, TrayWindow&) { return in_mode<mode::Icon>(state); }).value_or(false);
}

}  // namespace

// The pane joins the list only once its window exists, so a failure leaves the list as it was. The
// callback keeps the kind and not a pointer to the pane, because a later push_back may move the
// panes. It also keeps this object's address, which must therefore not change while the windows
// live.
Status TrayPanes::create(PaneKind kind, bool icon_mode, bool dark) {
    (void)dark;  // the frame's colours are the window manager's here
    // No window exists yet to ask, so the system's dpi stands in; later steps use the window's
    // own.
    const double scale = scale_for_dpi(desktop_.system_dpi());
    const int width = truncated_pixels(pane_client_width_dips(kind), scale);
    const int height = truncated_pixels(kInitialHeightDips, scale);
    auto window = desktop_.create(pane_look(kind, icon_mode), width, height,
                                  [this, kind](const platform::PaneInput& input) { on_input(kind, input); });
    if (!window) return std::unexpected(std::move(window.error()));
    const auto small = draw_tray_icon(kSmallIcon, static_cast<std::uint8_t>(TrayIconKind::Idle), kPaneIconColour);
    const auto big = draw_tray_icon(kBigIcon, static_cast<std::uint8_t>(TrayIconKind::Idle), kPaneIconColour);
    (*window)->set_icons({kSmallIcon, small}, {kBigIcon, big});
    Pane pane;
    pane.kind = kind;
    pane.window = std::move(*window);
    panes_.push_back(std::move(pane));
    return {};
}

// The pointer holds until the next create, which may move the panes. Null means that no pane of
// this kind was made.
Pane* TrayPanes::find(PaneKind kind) {
    const auto found = std::ranges::find(panes_, kind, &Pane::kind);
    return found == panes_.end() ? nullptr : &*found;
}

const Pane* TrayPanes::pane(PaneKind kind) const {
    const auto found = std::ranges::find(panes_, kind, &Pane::kind);
    return found == panes_.end() ? nullptr : &*found;
}

bool TrayPanes::visible(PaneKind kind) const {
    const auto* p = pane(kind);
    return p != nullptr && p->window->visible();
}

bool TrayPanes::minimised(PaneKind kind) const {
    const auto* p = pane(kind);
    return p != nullptr && p->window->minimised();
}

bool TrayPanes::any_visible() const {
    return std::ranges::any_of(panes_, [](const Pane& p) { return p.window->visible(); });
}

platform::ScreenRect TrayPanes::work_area() const { return desktop_.work_area().value_or(kFallbackWorkArea); }

// Fonts are kept for one dpi and made again when the window's dpi differs. The old ones go first,
// so after a failure the pane has none: fit and paint then stop early, and the next call tries
// again.
void TrayPanes::ensure_fonts(Pane& pane) {
    const int dpi = pane.window->dpi();
    if (pane.fonts && pane.fonts_dpi == dpi) return;
    pane.fonts.reset();
    auto fonts = make_pane_fonts(scale_for_dpi(dpi));
    if (!fonts) return;
    pane.fonts = std::move(*fonts);
    pane.fonts_dpi = dpi;
}

void TrayPanes::show(PaneKind kind, bool activate) {
    auto* p = find(kind);
    // Both fit and icon_mode_now must borrow the state, so nothing is shown while someone else
    // holds it.
    if (p == nullptr || !tray_slot().state || tray_slot().borrowed) return;
    fit(kind);
    // A pane already in view stays where it is. A hidden one is placed after the first fit,
    // because the placement needs its fitted size.
    if (!p->window->visible()) {
        const auto window = p->window->rect();
        if (window) {
            const int margin = truncated_pixels(kMarginDips, scale_for_dpi(p->window->dpi()));
            p->window->set_rect(placed_rect(kind, icon_mode_now(), work_area(), *window, margin));
        }
    }
    p->window->show(activate);
    with_tray_state([this](TrayState& state, TrayWindow&) {
        state.live->store(any_visible());
        return 0;
    });
    // The dpi and frame reported after showing may differ from those of the hidden window, so the
    // size is worked out again.
    fit(kind);
}

void TrayPanes::hide(PaneKind kind) {
    if (auto* p = find(kind)) p->window->hide();
}

void TrayPanes::fit(PaneKind kind) {
    auto* p = find(kind);
    if (p == nullptr) return;
    ensure_fonts(*p);
    const double scale = scale_for_dpi(p->window->dpi());
    const auto [frame_width, frame_height] = p->window->frame_size();
    const int width = truncated_pixels(pane_client_width_dips(kind), scale) + frame_width;
    const auto work = work_area();
    const int margin = truncated_pixels(kMarginDips, scale);
    // At scale 1, with a work area 1040 high and a frame of 39, the limit is 1040 - 32 - 39 = 969
    // pixels.
    p->height_limit = std::max(truncated_pixels(kSmallestLimitDips, scale), work.height() - 2 * margin - frame_height);
    // Two layers can be empty: the outer when the state could not be borrowed, the inner when
    // there are no fonts. In both cases the pane keeps its size and scroll.
    auto measured = with_tray_state([&](TrayState& state, TrayWindow&) -> std::optional<std::pair<int, bool>> {
        if (!p->fonts) return std::nullopt;
        const auto view = pane_view(*p, state, TrayClock::now());
        return std::pair(draw_pane(nullptr, scale, *p->fonts, make_palette(state.dark), view).content_height,
                         in_mode<mode::Icon>(state));
    });
    if (!measured || !*measured) return;
    const auto [content, icon_mode] = **measured;
    const int old_view = p->view_height;
    p->content_height = content;
    p->view_height = std::min(*p->height_limit, content);
    // Shrinking content pulls the scroll back, so no blank space shows below it. With a view of
    // 969, content going from 1200 to 1000 lowers the largest scroll from 231 to 31.
    p->scroll = std::clamp(p->scroll, 0, std::max(0, p->content_height - p->view_height));
    if (p->view_height != old_view) {
        if (const auto window = p->window->rect()) {
            p->window->set_rect(refitted_rect(kind, icon_mode, work, *window, width, p->view_height + frame_height, margin));
        }
    }
    // Needed even at an unchanged height, since the content itself may be different.
    p->window->invalidate();
}

void TrayPanes::repaint(PaneKind kind) {
    if (auto* p = find(kind)) p->window->invalidate();
}

// The argument is not used: paint takes the palette from the state's dark flag, which must hold
// the new value before the repaint happens.
void TrayPanes::set_dark(bool) {
    for (auto& p : panes_) p.window->invalidate();
}

void TrayPanes::paint(Pane& pane) {
    ensure_fonts(pane);
    const auto rect = pane.window->rect();
    if (!rect || !pane.fonts) return;
    const auto [frame_width, frame_height] = pane.window->frame_size();
    auto canvas = Canvas::make(rect->width() - frame_width, rect->height() - frame_height);
    if (!canvas) return;
    const double scale = scale_for_dpi(pane.window->dpi());
    // Picture and zones come from one draw, so the zones match what is on screen. If the state is
    // not to be had, nothing is presented and the earlier zones stay.
    const bool drawn = with_tray_state([&](TrayState& state, TrayWindow&) {
                           const auto palette = make_palette(state.dark);
                           canvas->fill(palette.background);
                           pane.zones = draw_pane(&*canvas, scale, *pane.fonts, palette, pane_view(pane, state, TrayClock::now())).zones;
                           return true;
                       }).value_or(false);
    if (drawn) pane.window->present(canvas->pixels(), canvas->width(), canvas->height());
}

// A pane came into view or left it. A request's Approve delay counts only while the person can
// see the pairing pane: one that went out of view before its moment waits for the view again.
void TrayPanes::view_changed(Pane& pane) {
    const bool seen = pane.window->visible() && !pane.window->minimised();
    with_tray_state([&](TrayState& state, TrayWindow&) {
        state.live->store(any_visible());
        // A delay that has already run out is left alone, so hiding the pane then does not make
        // the person wait again.
        if (!seen && pane.kind == PaneKind::PairingPane && state.alerted_request && TrayClock::now() < state.approve_after) {
            state.approve_after = kApproveWaitsForView;
        }
        return 0;
    });
    apply_tray_effects({});
}

void TrayPanes::on_input(PaneKind kind, const platform::PaneInput& input) {
    auto* p = find(kind);
    if (p == nullptr) return;
    std::visit(Overloaded{
                   [&](const platform::pane_input::Paint&) { paint(*p); },
                   [&](const platform::pane_input::Close&) {
                       // The effects leave the borrow before they are applied: show returns at
                       // once while the state is borrowed, so an effect that shows a pane would be
                       // lost inside it.
                       auto effects = with_tray_state([&](TrayState& state, TrayWindow&) { return close_pane(state, kind); });
                       if (effects) apply_tray_effects(std::move(*effects));
                   },
                   [&](const platform::pane_input::Wheel& w) {
                       scroll_pane(*p, w.delta, scale_for_dpi(p->window->dpi()));
                       p->window->invalidate();
                   },
                   [&](const platform::pane_input::ViewChange&) { view_changed(*p); },
                   // A pane presses no button from the keyboard.
                   [](const platform::pane_input::Key&) {},
                   [&](const auto&) {
                       // Pointer input arrives here. It is dropped before pane_pointer sees it
                       // when the state is not free, so a press is not used up without its action
                       // being carried out.
                       if (!tray_slot().state || tray_slot().borrowed) return;
                       const auto outcome = pane_pointer(*p, input);
                       std::vector<TrayEffect> effects;
                       if (outcome.act) {
                           effects = with_tray_state([&](TrayState& state, TrayWindow&) {
                                         return carry_out_pane_action(state, *outcome.act, TrayClock::now());
                                     }).value_or(std::vector<TrayEffect>{});
                       }
                       if (outcome.repaint) p->window->invalidate();
                       if (!effects.empty()) apply_tray_effects(std::move(effects));
                   },
               },
               input);
}

}  // namespace corvane::tray
