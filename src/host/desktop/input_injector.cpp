#include "desktop/input_injector.hpp"

#include <algorithm>
#include <cmath>
#include <future>

#include "corvane/base/log.hpp"
#include "corvane/platform/accounts.hpp"
#include "desktop/input_numbers.hpp"
#include "desktop/desktop_log.hpp"

namespace corvane::host {
namespace {

// A reply the injector thread gives, or none when it does not come within the wait (a late
// reply is dropped with the promise) or the request was dropped unanswered.
template <class T>
std::optional<T> wait_for_reply(std::future<T>& reply, Clock::duration limit) {
    if (reply.wait_for(limit) != std::future_status::ready) return std::nullopt;
    try {
        return reply.get();
    } catch (const std::future_error&) {
        return std::nullopt;
    }
}

// The tracked pointer starts where the real one is when that lies on the session's display. It
// is read on the injector thread, whose server may be slow or gone: the session's start, on the
// runtime, never waits for it. The answer is taken only while the pointer has not been moved
// from where it started meanwhile.
void start_on_real_pointer(const std::shared_ptr<InputInjector>& injector) {
    DisplayRect display;
    double x = 0;
    double y = 0;
    {
        const std::lock_guard lock(injector->mutex);
        display = injector->state.display;
        x = injector->state.x;
        y = injector->state.y;
    }
    std::weak_ptr<InputInjector> weak = injector;
    injector->services.thread->submit(InjectRequest{InjectRequest::Position{
        .reply = [weak, display, x, y](std::optional<platform::ScreenPoint> real) {
            const auto still = weak.lock();
            if (!still || !real || !rect_contains(display, real->x, real->y)) return;
            const std::lock_guard lock(still->mutex);
            auto& state = still->state;
            if (state.display != display || state.x != x || state.y != y) return;
            state.x = real->x;
            state.y = real->y;
        }}});
}

}  // namespace

InputServices process_input_services() {
    // Never destroyed: the injector thread lives as long as the process and is not waited for at
    // its end, so a thread held up by the desktop's server never holds the host's end up.
    static const InputServices& services = *new InputServices{
        .thread = std::make_shared<InjectorThread>(
            std::shared_ptr<platform::InputInjection>(platform::open_input_injection()), steady_input_clock(),
            InputTimes{}, follow_input_desktop),
        .send_sas = std::make_shared<SendSasLookup>(),
        .local_system = platform::is_system_account(),
    };
    return services;
}

double clamp_x(const DisplayRect& rect, double x) {
    return std::clamp(x, static_cast<double>(rect.left), static_cast<double>(std::max(rect.right - 1, rect.left)));
}

double clamp_y(const DisplayRect& rect, double y) {
    return std::clamp(y, static_cast<double>(rect.top), static_cast<double>(std::max(rect.bottom - 1, rect.top)));
}

std::shared_ptr<InputInjector> new_input_injector(InputServices services, InputMode mode, const InputDisplay& first,
                                                  double scroll_speed) {
    const auto rect = first.rect();
    InjectorState state{
        .summary_at = services.now(),
        .display = rect,
        .display_scale = first.scale,
        .x = static_cast<double>(centre_x(rect)),
        .y = static_cast<double>(centre_y(rect)),
    };
    auto injector = std::make_shared<InputInjector>(std::move(services), mode, scroll_speed, std::move(state));
    start_on_real_pointer(injector);
    return injector;
}

void submit_inputs(InputInjector& injector, std::vector<platform::InputRecord> inputs) {
    injector.services.thread->submit(InjectRequest{InjectRequest::Inputs{.inputs = std::move(inputs)}});
}

void submit_inputs_and_wait(InputInjector& injector, std::vector<platform::InputRecord> inputs) {
    auto done = std::make_unique<std::promise<void>>();
    auto finished = done->get_future();
    injector.services.thread->submit(InjectRequest{InjectRequest::Inputs{.inputs = std::move(inputs), .done = std::move(done)}});
    // A batch still waiting after the limit is handed over all the same; only the wait ends.
    finished.wait_for(injector.services.times.reply_wait);
}

void submit_place(InputInjector& injector, const DisplayRect& display, std::int32_t x, std::int32_t y) {
    injector.services.thread->submit(InjectRequest{InjectRequest::Place{.display = display, .x = x, .y = y}});
}

std::optional<platform::ScreenPoint> query_pointer_position(InputInjector& injector) {
    auto reply = std::make_shared<std::promise<std::optional<platform::ScreenPoint>>>();
    auto answer = reply->get_future();
    injector.services.thread->submit(InjectRequest{InjectRequest::Position{
        .reply = [reply](std::optional<platform::ScreenPoint> point) { reply->set_value(point); }}});
    return wait_for_reply(answer, injector.services.times.reply_wait).value_or(std::nullopt);
}

void set_input_displays(InputInjector& injector, std::span<const InputDisplay> displays) {
    const std::lock_guard lock(injector.mutex);
    injector.state.displays.assign(displays.begin(), displays.end());
}

platform::ScreenPoint pointer_position(InputInjector& injector) {
    if (injector.mode != InputMode::DryRun) {
        injector.services.follow_desktop();
        if (const auto real = injector.services.thread->system().cursor_position()) return *real;
    }
    const std::lock_guard lock(injector.mutex);
    return {rounded_i32(injector.state.x), rounded_i32(injector.state.y)};
}

void restart_pointer_tracking(InputInjector& injector) {
    const std::lock_guard lock(injector.mutex);
    auto& state = injector.state;
    if (!state.switched_at) return;
    if (state.switch_pending) {
        state.switched_at = injector.services.now();
        state.pointer_push = PointerPush{};
    }
    state.switch_pending = false;
}

bool should_inject(const InputInjector& injector, bool discrete, std::string_view description) {
    if (injector.mode == InputMode::Inject) return true;
    if (!discrete) return injector.mode == InputMode::MoveOnly;
    log::info(kInputLog, "input ({}, not injected): {}", input_mode_name(injector.mode), description);
    return false;
}

void note_pointer_moves(InputInjector& injector, bool injected) {
    auto& state = injector.state;
    ++state.moves_since_summary;
    const auto now = injector.services.now();
    if (now < state.summary_at || now - state.summary_at < injector.services.times.summary_interval) return;
    const std::string how =
        injected ? std::string("injected") : fmt::format("{}, not injected", input_mode_name(injector.mode));
    log::info(kInputLog, "input ({}): {} pointer move(s), now at ({:.0f},{:.0f})", how, state.moves_since_summary, state.x,
              state.y);
    state.moves_since_summary = 0;
    state.summary_at = now;
}

}  // namespace corvane::host
