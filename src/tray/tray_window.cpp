#include "tray_window.hpp"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <mutex>

#include <fmt/format.h>

#include "corvane/base/overloaded.hpp"
#include "corvane/host/program_stamp.hpp"
#include "corvane/platform/desktop_theme.hpp"
#include "corvane/platform/process.hpp"
#include "corvane/platform/program_path.hpp"
#include "corvane/update/update_source.hpp"
#include "menu_hosts.hpp"
#include "tray_answers.hpp"
#include "tray_menu.hpp"
#include "corvane/tray/tray_icon_picture.hpp"

namespace corvane::tray {

namespace {

constexpr std::uint32_t kLightTaskbarColour = 0x202020;
constexpr std::uint32_t kDarkTaskbarColour = 0xFFFFFF;
constexpr std::uint32_t kSmallestIcon = 16;
constexpr std::chrono::milliseconds kAddIconRetry{2000};
constexpr std::chrono::milliseconds kApproveDelay{1000};
// The pane is repainted a little after the delay has passed, so its Approve button is live then.
constexpr std::uint32_t kApproveRepaintMs = 1050;
constexpr std::string_view kMessageCaption = "Corvane Host";
constexpr std::string_view kClientWindowCaption = "Corvane";

std::optional<platform::NamedMutex> tray_mutex;  // user interface thread only
std::once_flag own_program_once;
std::optional<std::string> own_program;
std::atomic<bool> restart_tried{false};

void destroy_tray_window() {
    auto* window = tray_slot().window;
    if (window == nullptr || window->destroyed) return;
    window->destroyed = true;
    with_tray_state([](TrayState& state, TrayWindow& w) {
        if (state.icon_added && w.area != nullptr) w.area->remove();
        state.icon_added = false;
        return 0;
    });
    window->loop.quit();
}

// Starts this program again without a console and without waiting for it.
Status start_detached(const std::vector<std::string>& words) {
    auto program = platform::own_program_path();
    if (!program) return std::unexpected(std::move(program.error()));
    auto started = platform::start_process(platform::ProcessCommand{.program = *program, .args = words, .no_window = true});
    if (!started) return std::unexpected(std::move(started.error()));
    return {};
}

// The tray restarts itself once when its program file was replaced by the host's.
void check_program(const std::optional<host::Snapshot>& snapshot, const std::vector<std::string>& words) {
    const auto path = platform::own_program_path();
    const auto file_now = host::program_stamp(path ? std::optional(*path) : std::nullopt);
    if (!program_replaced(own_program, snapshot, file_now)) return;
    if (restart_tried.exchange(true)) return;
    tray_mutex.reset();
    if (start_detached(words)) destroy_tray_window();
}

void on_answers() {
    auto outcome = with_tray_state([](TrayState& state, TrayWindow& window) {
        std::vector<TrayAnswer> batch;
        while (auto answer = state.answers.try_recv()) batch.push_back(std::move(*answer));
        auto effects = fold_answers(state, std::move(batch), window.panes.visible(PaneKind::PairingPane),
                                    window.panes.minimised(PaneKind::PairingPane));
        return std::pair(std::move(effects), state.snapshot);
    });
    if (!outcome) return;
    const bool had_answers = !outcome->first.empty();
    apply_tray_effects(std::move(outcome->first));
    // Nobody is disturbed by an install and a restart while the host has no session.
    with_tray_state([](TrayState& state, TrayWindow&) {
        if (state.update) {
            state.update->idle = state.snapshot && !state.snapshot->session && state.snapshot->sessions == 0;
        }
        return 0;
    });
    if (had_answers && tray_slot().window != nullptr) check_program(outcome->second, tray_slot().window->restart_words);
}

// A new program is in place: a host of this user restarts and starts its new tray itself;
// otherwise this tray starts the new program itself and goes.
void on_restart() {
    tray_mutex.reset();
    const auto asked_host = with_tray_state([](TrayState& state, TrayWindow&) {
                                if (!state.snapshot || state.snapshot->as_service) return false;
                                (void)state.asks.send(host::Command{host::command::Restart{}});
                                return true;
                            }).value_or(false);
    if (asked_host) return;
    if (tray_slot().window != nullptr) (void)start_detached(tray_slot().window->restart_words);
    destroy_tray_window();
}

void on_timer(std::uint64_t id) {
    auto* window = tray_slot().window;
    if (window == nullptr) return;
    switch (id) {
        case kTimerApproveDelay:
            window->loop.kill_timer(kTimerApproveDelay);
            apply_tray_effects({effect::RepaintPane{PaneKind::PairingPane}});
            break;
        case kTimerAddIcon: refresh_tray_icon(); break;
        case kTimerClose: destroy_tray_window(); break;
        default: break;
    }
}

void on_setting_change() {
    const bool icon_mode = with_tray_state([](TrayState& state, TrayWindow& window) {
                               const auto light = platform::read_theme_value(platform::ThemeValue::AppsUseLightTheme);
                               state.dark = light && *light == 0;
                               // Drawn again in the taskbar's colour at the next refresh.
                               state.icon.clear();
                               state.icon_kind = kNoIconKind;
                               window.panes.set_dark(state.dark);
                               return in_mode<mode::Icon>(state);
                           }).value_or(false);
    if (icon_mode) refresh_tray_icon();
}

void on_taskbar_created() {
    const bool icon_mode = with_tray_state([](TrayState& state, TrayWindow&) {
                               state.icon_added = false;
                               return in_mode<mode::Icon>(state);
                           }).value_or(false);
    if (icon_mode) refresh_tray_icon();
}

// The picture is drawn again at the icon's new size.
void on_icon_resized() {
    const bool icon_mode = with_tray_state([](TrayState& state, TrayWindow&) {
                               state.icon.clear();
                               state.icon_kind = kNoIconKind;
                               return in_mode<mode::Icon>(state);
                           }).value_or(false);
    if (icon_mode) refresh_tray_icon();
}

void on_icon_event(platform::IconEvent event) {
    if (event == platform::IconEvent::Select || event == platform::IconEvent::KeySelect) {
        apply_tray_effects({effect::ShowPane{PaneKind::StatusWindow, true}});
    }
    if (event == platform::IconEvent::ContextMenu) show_tray_menu();
}

// A message box that an effect shows; it holds up the rest of the effects until it is closed.
struct MessageBox {
    std::string_view caption;
    std::string text;
};

void show_message_box(const MessageBox& box, std::function<void()> then) {
    // Also where a person who started the tray by hand reads it.
    fmt::print(stderr, "{}: {}\n", box.caption, box.text);
    auto* window = tray_slot().window;
    if (window == nullptr || window->messages == nullptr) {
        then();
        return;
    }
    // A one-shot tray's time limit is for a host that never answers, not for reading its answer.
    const bool one_shot = with_tray_state([](TrayState& state, TrayWindow&) {
                              return in_mode<mode::Forget>(state) || in_mode<mode::Privacy>(state);
                          }).value_or(false);
    if (one_shot) window->loop.kill_timer(kTimerClose);
    window->messages->show(std::string(box.caption), box.text, std::move(then));
}

// The words reach the elevated copy unquoted through the system's prompt, so only plain option
// words and values pass.
Status start_admin_window(TrayWindow& window, const std::vector<std::string>& words) {
    const bool plain = std::ranges::all_of(words, [](const std::string& word) {
        return !word.empty() && std::ranges::all_of(word, [](char c) {
            return c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        });
    });
    if (!plain) return fail("not something to start an administrator's window with");
    auto program = platform::own_program_path();
    if (!program) return std::unexpected(std::move(program.error()));
    if (!window.elevator) window.elevator = platform::system_elevator();
    auto started = window.elevator->run_elevated(*program, words, false);
    if (!started) return std::unexpected(std::move(started.error()).context("the administrator's window did not start"));
    // A declined prompt is the person's answer, not a failure.
    return {};
}

// Clipboard failures are silent: the person sees the link is not there and copies it by hand.
void copy_text(TrayWindow& window, const std::string& text) {
    if (!window.clipboard) {
        auto clipboard = platform::connect_clipboard();
        if (!clipboard) return;
        window.clipboard = std::move(*clipboard);
    }
    (void)window.clipboard->write_text(text);
}

std::optional<MessageBox> open_client_window_effect(const std::optional<std::string>& host_id) {
    const auto extra = with_tray_state([](TrayState& state, TrayWindow&) { return state.window_args; })
                           .value_or(std::vector<std::string>{});
    if (auto opened = open_client_window(host_id, extra); !opened) return MessageBox{kClientWindowCaption, opened.error().chain_text()};
    return std::nullopt;
}

// Runs one effect; the message box it shows, if any.
std::optional<MessageBox> apply_one(const TrayEffect& effect) {
    auto* window = tray_slot().window;
    if (window == nullptr) return std::nullopt;
    std::optional<MessageBox> message;
    std::visit(Overloaded{
                   [](const effect::RefreshIcon&) { refresh_tray_icon(); },
                   [&](const effect::ShowPane& e) { window->panes.show(e.pane, e.activate); },
                   [&](const effect::HidePane& e) {
                       window->panes.hide(e.pane);
                       with_tray_state([&](TrayState& state, TrayWindow& w) {
                           state.live->store(w.panes.any_visible());
                           return 0;
                       });
                   },
                   [&](const effect::FitPane& e) { window->panes.fit(e.pane); },
                   [&](const effect::RepaintPane& e) { window->panes.repaint(e.pane); },
                   [&](const effect::CopyText& e) { copy_text(*window, e.text); },
                   [&](const effect::OpenClientWindow& e) { message = open_client_window_effect(e.host_id); },
                   [&](const effect::StartAdminWindow& e) {
                       if (auto started = start_admin_window(*window, e.words); !started) {
                           with_tray_state([&](TrayState& state, TrayWindow&) {
                               state.error_note = started.error().chain_text();
                               return 0;
                           });
                           // The person just asked for it: the status pane comes to say why not.
                           window->panes.show(PaneKind::StatusWindow, true);
                       }
                   },
                   [&](const effect::StartTimer& e) {
                       const auto id = e.timer;
                       window->loop.set_timer(id, std::chrono::milliseconds(e.milliseconds), [id] { on_timer(id); });
                   },
                   [&](const effect::ShowMessage& e) { message = MessageBox{kMessageCaption, e.text}; },
                   [](const effect::CloseTray&) { destroy_tray_window(); },
               },
               effect);
    return message;
}

// A pairing request newly in view may be approved only a moment after it shows: counted from
// when its pane is in front of the person, not minimised.
void start_approve_delay() {
    const bool start = with_tray_state([](TrayState& state, TrayWindow& window) {
                           if (!state.snapshot || !state.snapshot->request) return false;
                           if (!window.panes.visible(PaneKind::PairingPane) || window.panes.minimised(PaneKind::PairingPane)) return false;
                           auto id = fmt::format("{}:{}", state.snapshot->request->device_id, state.snapshot->request->code);
                           if (state.alerted_request == id && state.approve_after != kApproveWaitsForView) return false;
                           state.alerted_request = std::move(id);
                           state.approve_after = TrayClock::now() + kApproveDelay;
                           return true;
                       }).value_or(false);
    if (start) apply_one(effect::StartTimer{kTimerApproveDelay, kApproveRepaintMs});
}

// The effects from `first` on; a message box holds up those after it until it is closed.
void apply_effects_from(std::vector<TrayEffect> effects, std::size_t first) {
    for (std::size_t i = first; i < effects.size(); ++i) {
        const auto message = apply_one(effects[i]);
        if (!message) continue;
        auto rest = std::make_shared<std::vector<TrayEffect>>(std::move(effects));
        show_message_box(*message, [rest, next = i + 1] { apply_effects_from(std::move(*rest), next); });
        return;
    }
    start_approve_delay();
}

}  // namespace

TraySlot& tray_slot() {
    thread_local TraySlot slot;
    return slot;
}

void put_tray_state(TrayState state, TrayWindow& window) {
    tray_slot().state = std::move(state);
    tray_slot().window = &window;
}

std::optional<TrayState> take_tray_state() {
    auto state = std::move(tray_slot().state);
    tray_slot().state.reset();
    tray_slot().window = nullptr;
    return state;
}

bool post_tray_message(platform::UiPoster& poster, TrayMessage message) {
    return poster.post([message] { tray_window_proc(message); });
}

void tray_window_proc(const TrayMessage& message) {
    std::visit(Overloaded{
                   [](const message::TrayIcon& m) { on_icon_event(m.event); },
                   [](const message::Answers&) { on_answers(); },
                   [](const message::Timer& m) { on_timer(m.id); },
                   [](const message::SettingChange&) { on_setting_change(); },
                   [](const message::Close&) { destroy_tray_window(); },
                   [](const message::TaskbarCreated&) { on_taskbar_created(); },
                   [](const message::IconResized&) { on_icon_resized(); },
                   [](const message::Restart&) { on_restart(); },
               },
               message);
}

void refresh_tray_icon() {
    with_tray_state([](TrayState& state, TrayWindow& window) {
        const auto choice = choose_icon(state.snapshot, state.why_no_host, silent_since_text(state));
        const auto kind = static_cast<std::uint8_t>(choice.kind);
        if (kind != state.icon_kind || state.icon.empty()) {
            const auto light = platform::read_theme_value(platform::ThemeValue::SystemUsesLightTheme);
            const auto colour = light && *light != 0 ? kLightTaskbarColour : kDarkTaskbarColour;
            const auto size = std::max(window.area != nullptr ? window.area->small_icon_size() : 0, kSmallestIcon);
            state.icon = draw_tray_icon(size, kind, colour);
            state.icon_size = size;
            state.icon_kind = kind;
        }
        const platform::IconPicture picture{.size = state.icon_size, .pixels = state.icon};
        const auto tooltip = tooltip_units(choice.tooltip);
        if (state.icon_added && window.area != nullptr) {
            if (window.area->modify(picture, tooltip)) return 0;
            // The icon is in no area: it went with the one that held it. It is added again, to the
            // area that runs now or, through the timer, to the next one that starts.
            state.icon_added = false;
        }
        if (window.area != nullptr && window.area->add(picture, tooltip)) {
            state.icon_added = true;
            window.loop.kill_timer(kTimerAddIcon);
        } else {
            // No notification area yet: try again until one takes the icon.
            window.loop.set_timer(kTimerAddIcon, kAddIconRetry, [] { on_timer(kTimerAddIcon); });
        }
        return 0;
    });
}

void show_tray_menu() {
    auto model = with_tray_state([](TrayState& state, TrayWindow& window) -> std::optional<std::vector<MenuItem>> {
        if (window.menu == nullptr) return std::nullopt;
        // The client window's hosts are read anew at every opening: the menu shows them as they are.
        const auto hosts = in_mode<mode::Icon>(state) ? read_menu_hosts(state.window_args) : std::vector<client::HostEntry>{};
        const auto update_line = state.update ? update::update_status_text(*state.update) : std::nullopt;
        return build_menu_model(state, menu_host_items(hosts), update_line, update::version_line());
    });
    if (!model || !*model) return;
    tray_slot().window->menu->track(std::move(**model), [](std::uint32_t id) {
        if (id == menu_id::kNone) return;
        auto effects = with_tray_state([id](TrayState& state, TrayWindow&) { return carry_out_menu_command(state, id); });
        if (effects) apply_tray_effects(std::move(*effects));
    });
}

void apply_tray_effects(std::vector<TrayEffect> effects) { apply_effects_from(std::move(effects), 0); }

Status open_client_window(const std::optional<std::string>& host_id, const std::vector<std::string>& extra) {
    auto program = platform::own_program_path();
    if (!program) return std::unexpected(std::move(program.error()));
    std::vector<std::string> words{"connect"};
    if (host_id) {
        words.emplace_back("--host");
        words.push_back(*host_id);
    }
    words.insert(words.end(), extra.begin(), extra.end());
    auto started = platform::start_process(platform::ProcessCommand{.program = *program, .args = words, .no_window = true});
    if (!started) return std::unexpected(std::move(started.error()).context("the Corvane window could not be started"));
    return {};
}

void keep_tray_mutex(platform::NamedMutex mutex) { tray_mutex = std::move(mutex); }

void record_own_program(std::string fingerprint) {
    std::call_once(own_program_once, [&] { own_program = std::move(fingerprint); });
}

}  // namespace corvane::tray
