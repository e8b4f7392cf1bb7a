#include "tray_popup.hpp"

#include <algorithm>

#include "corvane/base/overloaded.hpp"
#include "pane_window_proc.hpp"

namespace corvane::tray {

namespace {

constexpr int kRowDips = 26;
constexpr int kSeparatorDips = 9;
constexpr int kEdgeDips = 4;
constexpr int kCheckColumnDips = 26;
constexpr int kArrowColumnDips = 26;
constexpr int kLabelLimit = 4000;

std::string_view item_text(const MenuItem& item) {
    return std::visit(Overloaded{
                          [](const menu_item::Label& i) -> std::string_view { return i.text; },
                          [](const menu_item::Item& i) -> std::string_view { return i.text; },
                          [](const menu_item::Check& i) -> std::string_view { return i.text; },
                          [](const menu_item::Submenu& i) -> std::string_view { return i.text; },
                          [](const menu_item::Separator&) -> std::string_view { return {}; },
                      },
                      item.item);
}

bool row_enabled(const MenuItem& item) {
    return std::holds_alternative<menu_item::Submenu>(item.item) || row_command(item) != 0;
}

}  // namespace

std::uint32_t row_command(const MenuItem& item) {
    if (const auto* i = std::get_if<menu_item::Item>(&item.item)) return i->id;
    if (const auto* c = std::get_if<menu_item::Check>(&item.item)) return c->id;
    return 0;
}

MenuLayout lay_out_menu(const std::vector<MenuItem>& items, PaneFonts& fonts, double scale) {
    MenuLayout layout;
    const int edge = dip_pixels(kEdgeDips, scale);
    int widest = 0;
    for (const auto& item : items) widest = std::max(widest, measure_text(*fonts.body, item_text(item), kLabelLimit, kOneLine).width);
    layout.width = widest + dip_pixels(kCheckColumnDips + kArrowColumnDips, scale) + 2 * edge;
    int y = edge;
    for (const auto& item : items) {
        const int h = dip_pixels(std::holds_alternative<menu_item::Separator>(item.item) ? kSeparatorDips : kRowDips, scale);
        layout.rows.push_back({PixelRect{edge, y, layout.width - edge, y + h}, &item});
        y += h;
    }
    layout.height = y + edge;
    return layout;
}

PanePopupMenu::~PanePopupMenu() = default;

void PanePopupMenu::track(std::vector<MenuItem> model, std::function<void(std::uint32_t)> chosen) {
    if (!levels_.empty()) finish(0);
    retired_.clear();
    chosen_ = std::move(chosen);
    const auto pointer = desktop_.pointer_position().value_or(std::pair(0, 0));
    open_level(std::move(model), pointer.first, pointer.second, true);
    if (levels_.empty()) finish(0);
}

void PanePopupMenu::open_level(std::vector<MenuItem> items, int x, int y, bool bottom_aligned) {
    const double scale = scale_for_dpi(desktop_.system_dpi());
    if (!fonts_) {
        auto fonts = make_pane_fonts(scale);
        if (!fonts) return;
        fonts_ = std::move(*fonts);
    }
    auto level = std::make_unique<Level>();
    level->items = std::move(items);
    auto layout = lay_out_menu(level->items, *fonts_, scale);
    level->rows = std::move(layout.rows);
    level->width = layout.width;
    level->height = layout.height;
    // Kept on the screen's work area, above and to the left of the pointer when it must.
    const auto work = desktop_.work_area().value_or(kFallbackWorkArea);
    int left = std::clamp(x, work.left, std::max(work.left, work.right - level->width));
    int top = bottom_aligned ? y - level->height : y;
    top = std::clamp(top, work.top, std::max(work.top, work.bottom - level->height));
    const std::size_t index = levels_.size();
    auto window = desktop_.create(platform::PaneWindowLook{.title = "Corvane Host", .popup = true}, level->width, level->height,
                                  [this, index](const platform::PaneInput& input) { on_input(index, input); });
    if (!window) return;
    level->window = std::move(*window);
    level->window->set_rect({left, top, left + level->width, top + level->height});
    levels_.push_back(std::move(level));
    levels_.back()->window->show(true);
    levels_.back()->window->invalidate();
}

void PanePopupMenu::close_from(std::size_t level) {
    const bool closing = levels_.size() > level;
    while (levels_.size() > level) {
        levels_.back()->window->hide();
        retired_.push_back(std::move(levels_.back()));
        levels_.pop_back();
    }
    // A submenu held the pointer; the level left open takes it back.
    if (closing && !levels_.empty()) levels_.back()->window->show(false);
}

void PanePopupMenu::finish(std::uint32_t id) {
    close_from(0);
    if (auto chosen = std::exchange(chosen_, nullptr)) chosen(id);
}

void PanePopupMenu::paint(std::size_t index) {
    auto& level = *levels_[index];
    auto canvas = Canvas::make(level.width, level.height);
    if (!canvas || !fonts_) return;
    const double scale = fonts_->scale;
    const auto palette = make_palette(dark_ && dark_());
    canvas->round_rect({0, 0, level.width, level.height}, palette.button, palette.button_border, 0);
    for (std::size_t i = 0; i < level.rows.size(); ++i) {
        const auto& row = level.rows[i];
        const auto& item = *row.item;
        if (std::holds_alternative<menu_item::Separator>(item.item)) {
            const int middle = (row.rect.top + row.rect.bottom) / 2;
            canvas->fill_rect({row.rect.left + dip_pixels(8, scale), middle, row.rect.right - dip_pixels(8, scale), middle + 1},
                              palette.divider);
            continue;
        }
        const bool enabled = row_enabled(item);
        if (enabled && level.hover == i) canvas->fill_rect(row.rect, palette.button_hover);
        const auto colour = enabled ? palette.text : palette.off;
        const int check_column = dip_pixels(kCheckColumnDips, scale);
        if (const auto* check = std::get_if<menu_item::Check>(&item.item); check && check->checked) {
            draw_text(*canvas, *fonts_->body, "\u2713", colour, {row.rect.left, row.rect.top, row.rect.left + check_column, row.rect.bottom},
                      kOneLineCentred | kVCenter);
        }
        draw_text(*canvas, *fonts_->body, item_text(item), colour,
                  {row.rect.left + check_column, row.rect.top, row.rect.right - dip_pixels(kArrowColumnDips, scale), row.rect.bottom},
                  kOneLineMiddleCut);
        if (std::holds_alternative<menu_item::Submenu>(item.item)) {
            draw_text(*canvas, *fonts_->body, "\u203A", colour,
                      {row.rect.right - dip_pixels(kArrowColumnDips, scale), row.rect.top, row.rect.right, row.rect.bottom},
                      kOneLineCentred | kVCenter);
        }
    }
    level.window->present(canvas->pixels(), canvas->width(), canvas->height());
}

void PanePopupMenu::on_input(std::size_t index, const platform::PaneInput& input) {
    if (index >= levels_.size()) return;
    auto& level = *levels_[index];
    auto row_at = [&](int x, int y) -> std::optional<std::size_t> {
        for (std::size_t i = 0; i < level.rows.size(); ++i) {
            if (level.rows[i].rect.holds(x, y)) return i;
        }
        return std::nullopt;
    };
    auto outside = [&](int x, int y) { return x < 0 || y < 0 || x >= level.width || y >= level.height; };
    std::visit(Overloaded{
                   [&](const platform::pane_input::Paint&) { paint(index); },
                   [&](const platform::pane_input::Close&) { finish(0); },
                   [&](const platform::pane_input::PointerMove& m) {
                       const auto hover = row_at(m.x, m.y);
                       if (hover == level.hover) return;
                       level.hover = hover;
                       level.window->invalidate();
                       close_from(index + 1);
                       if (!hover) return;
                       if (const auto* sub = std::get_if<menu_item::Submenu>(&level.rows[*hover].item->item)) {
                           const auto at = level.window->rect();
                           if (at) open_level(sub->items, at->right, at->top + level.rows[*hover].rect.top, false);
                       }
                   },
                   [&](const platform::pane_input::ButtonDown& m) {
                       // A press anywhere else dismisses the menu, as a click off a Windows menu does.
                       if (outside(m.x, m.y)) finish(0);
                   },
                   [&](const platform::pane_input::ButtonUp& m) {
                       if (outside(m.x, m.y)) return;
                       const auto row = row_at(m.x, m.y);
                       if (!row) return;
                       if (const auto id = row_command(*level.rows[*row].item); id != 0) finish(id);
                   },
                   [&](const platform::pane_input::PointerLeave&) {},
                   [&](const platform::pane_input::Wheel&) {},
                   [&](const platform::pane_input::Key&) {},
                   [&](const platform::pane_input::ViewChange&) {},
               },
               input);
}

}  // namespace corvane::tray
