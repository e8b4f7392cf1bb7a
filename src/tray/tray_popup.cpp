/*
 * Shows a menu as a stack of windows: level 0 is the menu, and each further level is the submenu
 * of a row in the one before. track opens level 0 at the pointer, and a window's input reaches
 * on_input with the number of its level. Pointer and keys move the hovered row, which closes the
 * deeper levels and may open a new one. finish ends it all and hands the chosen id to the caller,
 * or 0 when nothing was chosen. Closed levels are kept aside until the next track, because a level
 * can be closed from within its own input callback.
 */
#include "tray_popup.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "corvane/base/overloaded.hpp"
#include "pane_window_proc.hpp"

namespace corvane::tray {

namespace {

// Also the height of the arrow strips in a scrolling level and the distance one press on them or
// one wheel notch scrolls.
constexpr int kRowDips = 26;
constexpr int kSeparatorDips = 9;
constexpr int kEdgeDips = 4;
constexpr int kCheckColumnDips = 26;
constexpr int kArrowColumnDips = 26;
// The room given for measuring a label, far more than a row allows; lay_out_menu cuts the measured
// width down afterwards.
constexpr int kLabelLimit = 4000;
// A label wider than this ends in an ellipsis: a menu is a column beside the pointer, not a
// banner across the screen.
constexpr int kLongestLabelDips = 420;

// The view points into the item, so it holds only while the item lives unchanged.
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

// A submenu row has no command of its own but can still be opened, so it counts as enabled.
// Labels, separators and entries with id 0 do not.
bool row_enabled(const MenuItem& item) {
    return std::holds_alternative<menu_item::Submenu>(item.item) || row_command(item) != 0;
}

}  // namespace

// 0 means that the row cannot be chosen. finish uses the same 0 for a dismissed menu, so no real
// entry may have it as its id.
std::uint32_t row_command(const MenuItem& item) {
    if (const auto* i = std::get_if<menu_item::Item>(&item.item)) return i->id;
    if (const auto* c = std::get_if<menu_item::Check>(&item.item)) return c->id;
    return 0;
}

// Rows point into the given items, so that vector must outlive the layout and not reallocate. At
// scale 1, an entry, a separator and an entry with a widest label of 100 give a width of 100 + 52
// + 8 = 160, rows at 4 to 30, 30 to 39 and 39 to 65, and a height of 69.
MenuLayout lay_out_menu(const std::vector<MenuItem>& items, PaneFonts& fonts, double scale, int widest_label) {
    MenuLayout layout;
    const int edge = dip_pixels(kEdgeDips, scale);
    int widest = 0;
    for (const auto& item : items) {
        widest = std::max(widest, std::min(widest_label, measure_text(*fonts.body, item_text(item), kLabelLimit, kOneLine).width));
    }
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
    // A menu still open is ended first, so its own caller hears 0 before the new callback takes
    // its place.
    if (!levels_.empty()) finish(0);
    retired_.clear();
    chosen_ = std::move(chosen);
    const auto pointer = desktop_.pointer_position().value_or(std::pair(0, 0));
    open_level(std::move(model), pointer.first, pointer.second, true, std::nullopt, false);
    // If the first level could not be opened, the caller still gets an answer, the same as for a
    // dismissed menu.
    if (levels_.empty()) finish(0);
}

// Each early return leaves the stack as it was, because the level is added only after its window
// has been made.
void PanePopupMenu::open_level(std::vector<MenuItem> items, int x, int y, bool bottom_aligned, std::optional<int> beside_left,
                               bool hover_first) {
    const double scale = scale_for_dpi(desktop_.system_dpi());
    if (!fonts_) {
        auto fonts = make_pane_fonts(scale);
        if (!fonts) return;
        fonts_ = std::move(*fonts);
    }
    const auto work = desktop_.work_area_at(x, y).value_or(kFallbackWorkArea);
    auto level = std::make_unique<Level>();
    // The items move into the level before the layout, since the rows will point at them. The
    // level sits on the heap, so those pointers stay good when the stack grows or the level is set
    // aside.
    level->items = std::move(items);
    const int columns = dip_pixels(kCheckColumnDips + kArrowColumnDips + 2 * kEdgeDips, scale);
    // At scale 1 the columns and edges take 60 pixels, so a work area 300 wide leaves 240 for the
    // label instead of 420.
    const int widest_label = std::max(0, std::min(dip_pixels(kLongestLabelDips, scale), work.width() - columns));
    auto layout = lay_out_menu(level->items, *fonts_, scale, widest_label);
    level->rows = std::move(layout.rows);
    level->width = layout.width;
    level->content_height = layout.height;
    level->height = layout.height;
    // Taller than the work area: the level is as tall as the work area and scrolls its rows
    // between two arrows.
    if (layout.height > work.height()) {
        level->height = work.height();
        level->strip = dip_pixels(kRowDips, scale);
    }
    // The picture is made before anything shows, so that a menu that cannot be drawn never
    // leaves an empty window holding the pointer.
    if (!Canvas::make(level->width, level->height)) {
        if (failed_) {
            failed_(fmt::format("The menu could not be shown: no picture of {}×{} pixels can be made.", level->width, level->height));
        }
        return;
    }
    // Kept on the work area, above and to the left of the pointer when it must.
    int left = x;
    // A submenu without room on the right goes to the left of its parent. With a parent from 1500
    // to 1700, a level 260 wide and a work area ending at 1920, 1700 + 260 is too far, so it
    // starts at 1240.
    if (beside_left && left + level->width > work.right) left = *beside_left - level->width;
    // The inner max keeps the upper bound from falling below the lower one, which std::clamp does
    // not allow. A level wider than the work area starts at its left edge.
    left = std::clamp(left, work.left, std::max(work.left, work.right - level->width));
    int top = bottom_aligned ? y - level->height : y;
    // A pointer at 1060 with a menu 200 high gives 860; a work area ending at 1040 moves that up
    // to 840.
    top = std::clamp(top, work.top, std::max(work.top, work.bottom - level->height));
    // The place the level will take in the stack when it is added below. Input that comes before
    // then fails the range check in on_input.
    const std::size_t index = levels_.size();
    auto window = desktop_.create(platform::PaneWindowLook{.title = "Corvane Host", .popup = true}, level->width, level->height,
                                  [this, index](const platform::PaneInput& input) { on_input(index, input); });
    if (!window) return;
    level->window = std::move(*window);
    level->window->set_rect({left, top, left + level->width, top + level->height});
    // Set when the keyboard opened the submenu, so that Enter has a row to act on. With the
    // pointer, no row is marked until it moves onto one.
    if (hover_first) {
        const auto first = std::ranges::find_if(level->rows, [](const Row& row) { return row_enabled(*row.item); });
        if (first != level->rows.end()) level->hover = static_cast<std::size_t>(first - level->rows.begin());
    }
    // Added before it is shown, so that input caused by showing already finds the level.
    levels_.push_back(std::move(level));
    levels_.back()->window->show(true);
    levels_.back()->window->invalidate();
}

// The deeper levels must be closed by now, or the new one would not land directly after its
// parent.
void PanePopupMenu::open_submenu(std::size_t index, std::size_t row, bool hover_first) {
    auto& level = *levels_[index];
    const auto* sub = std::get_if<menu_item::Submenu>(&level.rows[row].item->item);
    const auto at = level.window->rect();
    if (sub == nullptr || !at) return;
    // From the row's place in the content to the screen: a window at 300, a row at 56, a scroll of
    // 40 and a strip of 26 give 342.
    const int row_top = at->top + level.rows[row].rect.top - level.scroll + level.strip;
    // The items are copied, so the submenu does not depend on the parent's.
    open_level(sub->items, at->right, row_top, false, at->left, hover_first);
}

// Closes from the innermost level outwards and keeps the windows alive in retired_: the call may
// come from the callback of the very window being closed, which must not be destroyed under it. A
// number past the last level changes nothing.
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
    // The callback is taken out before it is called, so it runs once at most and may itself start
    // a new menu.
    if (auto chosen = std::exchange(chosen_, nullptr)) chosen(id);
}

// Takes window coordinates and gives no row on the strips or the edges. It may return a separator
// or a row that is off, so callers check what they got. With a strip of 26 and a scroll of 40, y =
// 60 is 74 in the content.
std::optional<std::size_t> PanePopupMenu::row_at(const Level& level, int x, int y) const {
    if (x < 0 || x >= level.width || y < level.strip || y >= level.height - level.strip) return std::nullopt;
    const int content_y = y - level.strip + level.scroll;
    for (std::size_t i = 0; i < level.rows.size(); ++i) {
        if (level.rows[i].rect.holds(x, content_y)) return i;
    }
    return std::nullopt;
}

void PanePopupMenu::scroll_by(Level& level, int pixels) {
    // Content 700 high in a level of 500 with strips of 26 shows 448 at a time, so it scrolls by
    // at most 252.
    const int most = std::max(0, level.content_height - (level.height - 2 * level.strip));
    const int scroll = std::clamp(level.scroll + pixels, 0, most);
    if (scroll == level.scroll) return;
    level.scroll = scroll;
    level.window->invalidate();
}

void PanePopupMenu::scroll_into_view(Level& level, std::size_t row) {
    // Without strips the whole menu is in view.
    if (level.strip == 0) return;
    const auto& rect = level.rows[row].rect;
    const int view = level.height - 2 * level.strip;
    if (rect.top < level.scroll) scroll_by(level, rect.top - level.scroll);
    // With 448 in view and no scroll, a row ending at 485 scrolls the level by 37, just enough to
    // show it whole.
    if (rect.bottom > level.scroll + view) scroll_by(level, rect.bottom - level.scroll - view);
}

void PanePopupMenu::paint(std::size_t index) {
    auto& level = *levels_[index];
    auto canvas = Canvas::make(level.width, level.height);
    if (!canvas || !fonts_) return;
    const double scale = fonts_->scale;
    // Asked at each paint, so a changed theme shows at the next one. Without the function the menu
    // is light.
    const auto palette = make_palette(dark_ && dark_());
    canvas->round_rect({0, 0, level.width, level.height}, palette.button, palette.button_border, 0);
    // The reverse of the step in row_at; the two must agree, or a click would hit another row than
    // the one drawn there.
    const int shift = level.strip - level.scroll;
    const PixelRect view{1, level.strip, level.width - 1, level.height - level.strip};
    for (std::size_t i = 0; i < level.rows.size(); ++i) {
        const auto& item = *level.rows[i].item;
        const PixelRect row{level.rows[i].rect.left, level.rows[i].rect.top + shift, level.rows[i].rect.right,
                            level.rows[i].rect.bottom + shift};
        // Rows wholly out of view are skipped. One partly in view is drawn whole, and the strips
        // painted afterwards cover what sticks out.
        if (row.bottom <= view.top || row.top >= view.bottom) continue;
        if (std::holds_alternative<menu_item::Separator>(item.item)) {
            const int middle = (row.top + row.bottom) / 2;
            canvas->fill_rect({row.left + dip_pixels(8, scale), middle, row.right - dip_pixels(8, scale), middle + 1}, palette.divider);
            continue;
        }
        const bool enabled = row_enabled(item);
        // The pointer can rest on a row that is off, so being hovered is not enough for the
        // highlight.
        if (enabled && level.hover == i) canvas->fill_rect(row, palette.button_hover);
        const auto colour = enabled ? palette.text : palette.off;
        const int check_column = dip_pixels(kCheckColumnDips, scale);
        if (const auto* check = std::get_if<menu_item::Check>(&item.item); check && check->checked) {
            draw_text(*canvas, *fonts_->body, "\u2713", colour, {row.left, row.top, row.left + check_column, row.bottom},
                      kOneLineCentred | kVCenter);
        }
        // Each label starts after the check column, whether or not the row has a check, so the
        // texts line up.
        draw_text(*canvas, *fonts_->body, item_text(item), colour,
                  {row.left + check_column, row.top, row.right - dip_pixels(kArrowColumnDips, scale), row.bottom}, kOneLineMiddleCut);
        if (std::holds_alternative<menu_item::Submenu>(item.item)) {
            draw_text(*canvas, *fonts_->body, "\u203A", colour, {row.right - dip_pixels(kArrowColumnDips, scale), row.top, row.right, row.bottom},
                      kOneLineCentred | kVCenter);
        }
    }
    if (level.strip > 0) {
        // The arrows over the rows scrolled past, greyed at either end.
        const int most = level.content_height - (level.height - 2 * level.strip);
        const PixelRect up{1, 1, level.width - 1, level.strip};
        const PixelRect down{1, level.height - level.strip, level.width - 1, level.height - 1};
        canvas->fill_rect(up, palette.button);
        canvas->fill_rect(down, palette.button);
        draw_text(*canvas, *fonts_->body, "\u25B2", level.scroll > 0 ? palette.text : palette.off, up, kOneLineCentred | kVCenter);
        draw_text(*canvas, *fonts_->body, "\u25BC", level.scroll < most ? palette.text : palette.off, down, kOneLineCentred | kVCenter);
    }
    level.window->present(canvas->pixels(), canvas->width(), canvas->height());
}

void PanePopupMenu::on_key(std::size_t index, platform::PaneKey key) {
    auto& level = *levels_[index];
    // Moves to the next enabled row and wraps at the ends. With five rows and none hovered, Down
    // starts at -1 and reaches 0, while Up starts at 5 and reaches 4. At most one round is tried,
    // so a menu with every row off stays as it is, and an empty one never reaches the modulo.
    const auto step = [&](int direction) {
        const auto count = static_cast<int>(level.rows.size());
        int at = level.hover ? static_cast<int>(*level.hover) : (direction > 0 ? -1 : count);
        for (int tried = 0; tried < count; ++tried) {
            at = (at + direction + count) % count;
            if (row_enabled(*level.rows[static_cast<std::size_t>(at)].item)) {
                level.hover = static_cast<std::size_t>(at);
                scroll_into_view(level, *level.hover);
                level.window->invalidate();
                // An open submenu belongs to the row just left.
                close_from(index + 1);
                return;
            }
        }
    };
    switch (key) {
        case platform::PaneKey::Escape:
            // The innermost level closes; the menu itself goes with its own.
            if (index == 0) {
                finish(0);
            } else {
                close_from(index);
            }
            break;
        case platform::PaneKey::Left:
            if (index > 0) close_from(index);
            break;
        case platform::PaneKey::Up: step(-1); break;
        case platform::PaneKey::Down: step(1); break;
        case platform::PaneKey::Right:
        case platform::PaneKey::Enter: {
            // Right and Enter both open a submenu, but only Enter chooses an entry.
            if (!level.hover) break;
            const auto& item = *level.rows[*level.hover].item;
            if (std::holds_alternative<menu_item::Submenu>(item.item)) {
                // The pointer may have opened this submenu already; it is opened anew, this time
                // with its first enabled row hovered.
                close_from(index + 1);
                open_submenu(index, *level.hover, true);
            } else if (key == platform::PaneKey::Enter && row_command(item) != 0) {
                finish(row_command(item));
            }
            break;
        }
    }
}

void PanePopupMenu::on_input(std::size_t index, const platform::PaneInput& input) {
    // A level may be gone by the time its input arrives.
    if (index >= levels_.size()) return;
    auto& level = *levels_[index];
    auto outside = [&](int x, int y) { return x < 0 || y < 0 || x >= level.width || y >= level.height; };
    const int row_step = fonts_ ? dip_pixels(kRowDips, fonts_->scale) : kRowDips;
    std::visit(Overloaded{
                   [&](const platform::pane_input::Paint&) { paint(index); },
                   [&](const platform::pane_input::Close&) { finish(0); },
                   [&](const platform::pane_input::PointerMove& m) {
                       const auto hover = row_at(level, m.x, m.y);
                       // Moves within one row end here; otherwise each would close and reopen its
                       // submenu.
                       if (hover == level.hover) return;
                       level.hover = hover;
                       level.window->invalidate();
                       // Happens for any change of row, also when the pointer is now on none, so
                       // at most one branch of submenus is open.
                       close_from(index + 1);
                       if (hover && std::holds_alternative<menu_item::Submenu>(level.rows[*hover].item->item)) {
                           open_submenu(index, *hover, false);
                       }
                   },
                   [&](const platform::pane_input::ButtonDown& m) {
                       // A press anywhere else dismisses the menu, as a click off a Windows menu does.
                       if (outside(m.x, m.y)) {
                           finish(0);
                           return;
                       }
                       // A press on a strip scrolls one row towards its arrow; scroll_by stops at
                       // the ends.
                       if (level.strip > 0 && m.y < level.strip) scroll_by(level, -row_step);
                       if (level.strip > 0 && m.y >= level.height - level.strip) scroll_by(level, row_step);
                   },
                   [&](const platform::pane_input::ButtonUp& m) {
                       // Letting go of a button outside does not dismiss the menu; only a press
                       // there does.
                       if (outside(m.x, m.y)) return;
                       const auto row = row_at(level, m.x, m.y);
                       if (!row) return;
                       // Entries are chosen on release. Rows without a command, submenus among
                       // them, leave the menu open.
                       if (const auto id = row_command(*level.rows[*row].item); id != 0) finish(id);
                   },
                   [&](const platform::pane_input::Wheel& w) {
                       // The product comes before the division, so that small turns still count:
                       // with a step of 26, a delta of 120 scrolls up 26 pixels and a delta of 30
                       // scrolls up 6.
                       if (level.strip > 0) scroll_by(level, w.delta * row_step / -120);
                   },
                   [&](const platform::pane_input::Key& k) { on_key(index, k.key); },
                   [&](const platform::pane_input::PointerLeave&) {},
                   [&](const platform::pane_input::ViewChange&) {},
               },
               input);
}

}  // namespace corvane::tray
