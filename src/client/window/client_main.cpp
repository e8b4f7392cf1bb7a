/*
 * Runs the client window from start to finish and returns once it has closed. Logging comes first,
 * then the state folder and identity secret, the link runtime, the command line's options and the
 * update check; all of these are ready before the window opens. The app itself is built in a
 * callback, because it needs the window's host. On the way out, a goodbye gets time to leave
 * before the runtime is shut down, and only then is a window failure reported.
 */
#include "corvane/client/client_main.hpp"

#include <chrono>
#include <thread>

#include "corvane/base/line_subscriber.hpp"
#include "corvane/base/log.hpp"
#include "corvane/base/log_filter.hpp"
#include "corvane/base/runtime.hpp"
#include "corvane/client/window_options.hpp"
#include "corvane/link/default_service.hpp"
#include "corvane/platform/environment.hpp"
#include "corvane/platform/log_output.hpp"
#include "corvane/platform/native_window.hpp"
#include "window/connection_tasks.hpp"
#include "window/new_app.hpp"
#include "window/update_check.hpp"
#include "window/update_frame.hpp"

namespace corvane::client {

namespace {

constexpr float kDefaultWidth = 1280;
constexpr float kDefaultHeight = 720;
constexpr float kMinimumWidth = 480;
constexpr float kMinimumHeight = 320;
// Time for the bye of a session ended as the window closed, and for the link's close 100 ms
// after it, to leave before the link runtime stops.
constexpr std::chrono::milliseconds kGoodbyeAllowance{300};

class StandardErrorWriter final : public log::Writer {
public:
    Status write_all(std::string_view bytes) override { return platform::write_standard_error(bytes); }
};

// Colours unless NO_COLOR holds some text; the filter from the variable when it parses whole,
// else the window's directives, without a word about a bad variable.
void set_up_window_logging() {
    const auto no_color = platform::environment_text("NO_COLOR");
    const bool colour = !no_color || no_color->empty();
    auto filter = log::choose_filter(platform::environment_text(log::kFilterVariable), log::kWindowDirectives,
                                     [](std::string_view line) { (void)platform::write_standard_error(line); });
    // The pointer is released only when the install succeeds, which leaves the subscriber alive
    // for good. If another one is already in place, this one is destroyed at the end of the
    // function.
    auto subscriber =
        std::make_unique<log::LineSubscriber>(std::move(filter), std::make_unique<StandardErrorWriter>(), colour);
    // An installed subscriber serves every thread until the process ends; one installed before
    // stays, and start-up goes on.
    if (log::install(subscriber.get())) (void)subscriber.release();
}

// Without a placement the default size stands and the position stays empty; with one, size and
// position are both replaced.
platform::WindowDescription window_description(const std::optional<WindowPlacement>& placement) {
    platform::WindowDescription description{
        .title = "Corvane",
        .width = kDefaultWidth,
        .height = kDefaultHeight,
        .min_width = kMinimumWidth,
        .min_height = kMinimumHeight,
        .position = std::nullopt,
        // The picture of an HDR view shows through a transparent clear colour.
        .transparent = true,
    };
    if (placement) {
        description.width = placement->width;
        description.height = placement->height;
        description.position = std::array<float, 2>{placement->x, placement->y};
    }
    return description;
}

}  // namespace

// Failures before the runtime starts simply return; every later one shuts the runtime down first.
// A new early return below the runtime's start has to do the same.
Status client_main(Words words, std::shared_ptr<hosting::HostOnThisPc> hosting, const WindowServices& services) {
    set_up_window_logging();

    const auto state_word = option_value(words, "--state");
    const std::optional<std::filesystem::path> given =
        state_word ? std::optional<std::filesystem::path>(*state_word) : std::nullopt;
    auto folder = services.client_folder(given);
    if (!folder) return fail(std::move(folder.error()));
    ClientFiles files(*folder, services.load_identity);
    auto secret = files.load_identity_secret();
    if (!secret) return fail("{}", fmt_platform_error(secret.error()));

    // Held in an optional so that it can be constructed inside the try block and still live until
    // the end of the function.
    std::optional<Runtime> runtime;
    try {
        runtime.emplace(RuntimeOptions{.name = "corvane-link", .workers = 2});
    } catch (const std::exception& e) {
        return fail("the link runtime could not start: {}", e.what());
    }
    auto options = read_window_options(words, services.computer_name());
    if (!options) {
        runtime->shutdown();
        return fail(std::move(options.error()));
    }
    auto placement = read_window_placement(words);
    if (!placement) {
        runtime->shutdown();
        return fail(std::move(placement.error()));
    }

    // A failed lookup of the program folder is no reason to stop: the update check then starts
    // with no install folder.
    std::optional<std::filesystem::path> install_folder;
    if (auto program_files = services.program_files_dir()) install_folder = std::move(*program_files);
    std::vector<std::string> restart_args;
    // The folder passed on is the one resolved above, not the word as typed, and only when the
    // user gave one; otherwise a restart gets no arguments.
    if (state_word) restart_args = {"--state", folder->string()};
    auto update = start_update_check(link::kDefaultServiceUrl, install_folder, std::move(restart_args),
                                     services.update_check);

    // Shared with the app, so the flag can still be read after the window has closed, whatever has
    // become of the app by then.
    const auto goodbye_sent = std::make_shared<std::atomic<bool>>(false);
    // Captures this function's locals by reference, which holds because the window runs inside the
    // call below and the locals outlive it. The connection steps also keep a reference to the
    // runtime, so it must not go before the tasks that use them.
    const platform::MakeWindowApp make_app = [&](platform::WindowHost& host) -> std::unique_ptr<platform::WindowApp> {
        auto text = TextStyles::load(kDejaVuFolder, host.state().pixels_per_point);
        auto app = new_app(host, CreatorCapture{
                                     .runtime = *runtime,
                                     .options = *options,
                                     .identity_secret = *secret,
                                     .files = files,
                                     .update = update,
                                     .hosting = hosting,
                                     .connection_steps = system_connection_steps(*runtime),
                                     .start_decoder = [shared = host.shared_pictures()](
                                                          PictureCallback callback) -> std::unique_ptr<FrameDecoder> {
                                         return std::make_unique<DecoderHandle>(spawn_decoder(
                                             std::move(callback), platform::enumerate_hevc_decoders, shared));
                                     },
                                 });
        app->goodbye_sent = goodbye_sent;
        return std::make_unique<AppWindow>(std::move(app), text);
    };
    // The result is kept and checked last, so a window that failed to open still goes through the
    // runtime's shutdown.
    const auto ran = platform::run_native_window(window_description(*placement), make_app);
    if (*goodbye_sent) std::this_thread::sleep_for(kGoodbyeAllowance);
    runtime->shutdown();
    if (!ran) return fail("the window could not open: {}", ran.error().chain_text());
    return {};
}

}  // namespace corvane::client
