#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "corvane/base/error.hpp"
#include "corvane/platform/ui_loop.hpp"

// One program's icon in the desktop's notification area, shaped as Shell_NotifyIcon's: added,
// modified and deleted with a picture and a tooltip, reporting clicks, and told when a new
// notification area starts (Windows: the "TaskbarCreated" broadcast) so the icon can be added
// again. Linux: the freedesktop system tray on the X server DISPLAY names: a small window docked
// into the owner of "_NET_SYSTEM_TRAY_S<screen>" with SYSTEM_TRAY_REQUEST_DOCK (XEmbed), in the
// visual the tray names, with size hints for the tray, the picture drawn into it at the size the
// tray gives, its tooltip as the window's name; the window goes with the tray that held it, and
// the selection's MANAGER broadcast stands for a tray that starts.
namespace corvane::platform {

// A square picture: size × size pixels, rows from the top, four bytes each in the order blue,
// green, red, alpha, with straight (not premultiplied) alpha.
struct IconPicture {
    std::uint32_t size = 0;
    std::span<const std::uint8_t> pixels;
};

// The events of the icon, as Windows' notification icon version 4 reports them.
enum class IconEvent {
    Select,       // the primary button (NIN_SELECT)
    KeySelect,    // chosen with the keyboard (NIN_KEYSELECT)
    ContextMenu,  // the secondary button (WM_CONTEXTMENU)
};

struct NotificationEvents {
    std::function<void(IconEvent)> icon_event;
    // A notification area started (again): icons added earlier are gone.
    std::function<void()> area_created;
    // The area gave the icon another size (`small_icon_size`): its picture is drawn again at it.
    std::function<void()> icon_resized{};
    // The desktop itself is gone (Linux: the connection to its X server ended), as a Windows
    // session's end takes its programs with it.
    std::function<void()> desktop_ended{};
};

class NotificationArea {
public:
    virtual ~NotificationArea() = default;

    // The desktop of this session. The events run on the loop's thread, which is the only
    // thread that may use the object. Fails when there is no desktop to show icons on.
    static Result<std::unique_ptr<NotificationArea>> open(UiLoop& loop, NotificationEvents events);

    // The side of the system's small icons in pixels (SM_CXSMICON). Linux: the smaller side of
    // the place the tray gave the docked icon, 16 before it gave one.
    virtual std::uint32_t small_icon_size() const = 0;

    // NIM_ADD: fails while no notification area runs (the icon is then not shown).
    virtual Status add(const IconPicture& picture, const std::u16string& tooltip) = 0;
    // NIM_MODIFY of the added icon.
    virtual Status modify(const IconPicture& picture, const std::u16string& tooltip) = 0;
    // NIM_DELETE; nothing when no icon is added.
    virtual void remove() = 0;
};

}  // namespace corvane::platform
