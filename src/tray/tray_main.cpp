#include "corvane/tray/tray_main.hpp"

#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "ask_thread.hpp"
#include "corvane/base/number_text.hpp"
#include "corvane/base/thread_name.hpp"
#include "corvane/host/control_client.hpp"
#include "corvane/host/program_stamp.hpp"
#include "corvane/platform/console.hpp"
#include "corvane/platform/desktop_connections.hpp"
#include "corvane/platform/desktop_theme.hpp"
#include "corvane/platform/process_watch.hpp"
#include "corvane/platform/program_path.hpp"
#include "corvane/platform/service_host_end.hpp"
#include "corvane/platform/services.hpp"
#include "pane_windows.hpp"
#include "tray_panes.hpp"
#include "tray_pictures.hpp"
#include "tray_options.hpp"
#include "tray_update.hpp"
#include "tray_window.hpp"

namespace corvane::tray {

namespace {

// What the service noted of its host's last end, for a tray of the service's host.
std::function<std::optional<std::string>()> service_host_end_text(std::string_view pipe) {
    if (pipe != host::kServicePipeName) return nullptr;
    return []() -> std::optional<std::string> {
        const auto end = platform::service_host_end();
        if (!end) return std::nullopt;
        return platform::host_end_text(*end);
    };
}

// The one-shot modes end this long after start when their command is never answered.
constexpr std::chrono::milliseconds kOneShotLimit{5000};
// A tray whose host has ended waits this long at most for its X server (one that is stopped or
// hung holds every call that waits for it, the last ones as the tray's windows go included).
constexpr std::chrono::milliseconds kDesktopPatienceAtHostEnd{5000};

// --scale's number; 1 when it is absent or no finite number above zero.
double picture_scale(Words own) {
    const auto word = option_value(own, "--scale");
    if (!word) return 1.0;
    const std::string text(*word);
    char* end = nullptr;
    const double scale = std::strtod(text.c_str(), &end);
    if (text.empty() || end != text.c_str() + text.size() || !std::isfinite(scale) || scale <= 0) return 1.0;
    return scale;
}

host::Command first_ask(const TrayMode& mode) {
    if (std::holds_alternative<mode::Pairing>(mode)) return begin_pairing_for(mode);
    if (const auto* forget = std::get_if<mode::Forget>(&mode)) return host::command::Forget{forget->device_id};
    // The privacy change goes out once the host's current settings are known.
    return host::command::State{};
}

// The tray ends when the host it serves ends: a thread waits on the host process and closes
// the tray window then. Without a process to watch the tray runs on, silently.
void watch_host(Words own, std::shared_ptr<platform::UiPoster> poster) {
    const auto word = option_value(own, "--host-pid");
    if (!word) return;
    const auto pid = parse_unsigned<std::uint32_t>(*word);
    if (!pid) return;
    auto watch = platform::ProcessWatch::open(*pid);
    if (!watch) return;
    try {
        start_thread("corvane-tray-host", [watch = std::move(*watch), poster = std::move(poster)] {
            watch.wait_for_end();
            post_tray_message(*poster, message::Close{});
            platform::cut_desktop_connections_at(std::chrono::steady_clock::now() + kDesktopPatienceAtHostEnd);
        }).detach();
    } catch (const std::system_error&) {
    }
}

}  // namespace

Status tray_main(Words words) {
    // 1, 2. The tray's own words, and the uses without a window.
    auto split = split_tray_words(words);
    const Words own = split.own;
    if (const auto label = option_value(own, "--choose")) return choose_menu_entry(*label, split.window_args);

    // 3, 4. The control pipe.
    auto pipe = tray_pipe_name(own, system_pipe_lookup());
    if (!pipe) return std::unexpected(std::move(pipe.error()));
    if (auto checked = check_pipe_name(*pipe); !checked) return checked;
    if (const auto folder = option_value(own, "--render")) return render_pictures(*pipe, *folder, picture_scale(own));

    // 6. The mode.
    auto mode = tray_mode(own);
    if (!mode) return std::unexpected(std::move(mode.error()));
    const bool icon_mode = std::holds_alternative<mode::Icon>(*mode);
    const bool pairing_mode = std::holds_alternative<mode::Pairing>(*mode);

    // 7. The console.
    platform::detach_console();

    // 8. One icon tray per pipe.
    if (icon_mode) {
        auto mutex = platform::NamedMutex::create(fmt::format("CorvaneTray-{}", *pipe));
        if (mutex && !*mutex) return {};
        if (mutex) keep_tray_mutex(std::move(**mutex));
    }

    // 9, 10. The tray window: its loop, and the notification area it shows the icon in.
    auto loop = platform::UiLoop::create();
    if (!loop) return std::unexpected(std::move(loop.error()));
    const auto poster = (*loop)->poster();
    std::unique_ptr<platform::NotificationArea> area;
    if (icon_mode) {
        auto opened = platform::NotificationArea::open(
            **loop, platform::NotificationEvents{
                        .icon_event = [](platform::IconEvent event) { tray_window_proc(message::TrayIcon{event}); },
                        .area_created = [] { tray_window_proc(message::TaskbarCreated{}); },
                        .icon_resized = [] { tray_window_proc(message::IconResized{}); },
                        .desktop_ended = [] { tray_window_proc(message::Close{}); },
                    });
        if (!opened) return std::unexpected(std::move(opened.error()));
        area = std::move(*opened);
    }

    // 11. The apps' theme (unreadable counts as light).
    const auto light = platform::read_theme_value(platform::ThemeValue::AppsUseLightTheme);
    const bool dark = light && *light == 0;

    // 12. The pane windows, hidden: both for the icon, the pairing pane alone for its window. The
    // one-shot modes need the desktop only for a message box, and go on without one.
    std::unique_ptr<platform::PaneDesktop> desktop;
    if (auto opened = platform::PaneDesktop::open(**loop)) {
        desktop = std::move(*opened);
    } else if (icon_mode || pairing_mode) {
        return std::unexpected(std::move(opened.error()));
    }
    std::unique_ptr<TrayPanes> panes;
    if (icon_mode || pairing_mode) {
        panes = std::make_unique<TrayPanes>(*desktop);
        if (icon_mode) {
            if (auto made = panes->create(PaneKind::StatusWindow, true, dark); !made) return made;
        }
        if (auto made = panes->create(PaneKind::PairingPane, icon_mode, dark); !made) return made;
    }
    const auto dark_now = [] { return with_tray_state([](TrayState& state, TrayWindow&) { return state.dark; }).value_or(false); };
    std::unique_ptr<TrayMessages> messages;
    if (desktop) messages = std::make_unique<TrayMessages>(*desktop, poster, dark_now);
    std::unique_ptr<PanePopupMenu> menu;
    if (icon_mode) {
        menu = std::make_unique<PanePopupMenu>(*desktop, dark_now,
                                               [](std::string text) { apply_tray_effects({effect::ShowMessage{std::move(text)}}); });
    }
    std::vector<std::string> restart_words{"tray"};
    restart_words.insert(restart_words.end(), words.begin(), words.end());
    TrayWindow window{.loop = **loop, .poster = poster, .area = area.get(),
                      .panes = panes ? static_cast<PaneWindows&>(*panes) : no_pane_windows(),
                      .restart_words = std::move(restart_words), .menu = menu.get(), .messages = messages.get()};

    // The desktop's word that its settings changed, for the theme.
    const auto theme_watch =
        platform::ThemeWatch::start(**loop, [] { tray_window_proc(message::SettingChange{}); });

    // 13, 15, 16. The channels, the first ask and the state.
    auto [asks, asks_received] = thread_channel<host::Command>();
    auto [answers_sent, answers] = thread_channel<TrayAnswer>();
    auto live = std::make_shared<std::atomic<bool>>(false);
    const auto first = first_ask(*mode);
    put_tray_state(
        TrayState{
            .asks = std::move(asks),
            .answers = std::move(answers),
            .pipe_name = *pipe,
            .window_args = icon_mode ? std::move(split.window_args) : std::vector<std::string>{},
            .mode = *mode,
            .live = live,
            // 14. The self-update thread, in the icon mode only.
            .update = icon_mode ? start_tray_update_check(poster) : nullptr,
            .dark = dark,
            .service_starting = platform::service_starting(),
        },
        window);

    // 17. The ask thread.
    start_ask_thread(AskLink{
        .pipe_name = *pipe,
        .asks = std::move(asks_received),
        .answers = std::move(answers_sent),
        .live = live,
        .wake = [poster] { post_tray_message(*poster, message::Answers{}); },
        .first_ask = first,
        .send = [](std::string_view name, const host::Command& command) { return host::exchange_with_host(name, command); },
        .why_no_host = service_host_end_text(*pipe),
    });

    // 18. By mode.
    if (icon_mode) {
        refresh_tray_icon();
    } else if (pairing_mode) {
        apply_tray_effects({effect::ShowPane{PaneKind::PairingPane, true}});
    } else {
        (*loop)->set_timer(kTimerClose, kOneShotLimit, [] { tray_window_proc(message::Timer{kTimerClose}); });
    }

    // 19. A tray that no host process owns restarts itself when its program file is replaced.
    if (icon_mode && !option_value(own, "--host-pid")) {
        const auto path = platform::own_program_path();
        if (auto stamp = host::program_stamp(path ? std::optional(*path) : std::nullopt); !stamp.empty()) {
            record_own_program(std::move(stamp));
        }
    }

    // 20. The host watcher.
    watch_host(own, poster);

    // 21, 22. The loop, until the tray window is gone.
    (*loop)->run();
    // The state goes first, then the panes' windows, before their desktop.
    take_tray_state();
    menu.reset();
    messages.reset();
    panes.reset();
    desktop.reset();
    return {};
}

}  // namespace corvane::tray
