/*
 * Runs the real client window without a screen or a network. A test scripts connection answers and
 * device behaviour first, then open() builds the app around them, and each frame() draws one
 * headless frame with the input gathered so far. ScriptedConnections turns the script into the
 * steps the app calls. Those steps and the test's own accessors share one script under its mutex,
 * since they may run on different threads. Waits are recorded and advance a counted time instead
 * of passing, unless the test holds them.
 */
#include "client_window/window_fixture.hpp"

#include <fstream>
#include <sstream>
#include <thread>

#include "corvane/client/host_list.hpp"
#include "corvane/base/timer.hpp"
#include "window/event_pump.hpp"

namespace corvane::client::testing {

namespace {

using namespace std::chrono_literals;

// Takes its result by value, so the answer lives in the coroutine and does not depend on the
// script or its lock once it is awaited.
asio::awaitable<link::ConnectResult> scripted_connect(link::ConnectResult result) { co_return result; }

asio::awaitable<std::expected<bool, link::ConnectError>> scripted_wake(std::expected<bool, link::ConnectError> answer) {
    co_return answer;
}

asio::awaitable<void> no_wait() { co_return; }

// Stays pending for an hour, so a test can look at the app while it is still waiting.
asio::awaitable<void> held_wait() { co_await sleep_for(std::chrono::hours(1)); }

}  // namespace

// Answers queue up and are used in order, one for each attempt.
void ScriptedConnections::answer(link::ConnectResult result) {
    std::lock_guard lock(script_->mutex);
    script_->answers.push_back(std::move(result));
}

void ScriptedConnections::pairing_answers(link::ConnectResult result) {
    std::lock_guard lock(script_->mutex);
    script_->pairing_answers.push_back(std::move(result));
}

void ScriptedConnections::magic_packets(bool sent) {
    std::lock_guard lock(script_->mutex);
    script_->packets = sent;
}

void ScriptedConnections::hold_waits() {
    std::lock_guard lock(script_->mutex);
    script_->hold = true;
}

void ScriptedConnections::wake_answers(std::expected<bool, link::ConnectError> answer) {
    std::lock_guard lock(script_->mutex);
    script_->wake = std::move(answer);
}

ConnectionSteps ScriptedConnections::steps() {
    ConnectionSteps steps;
    // The steps capture the script and not this object. They are plain lambdas that return a
    // coroutine, so the lock is released on return and is never held across a suspension.
    steps.connect = [script = script_](ConnectTarget target, SecretBytes, std::string device_name, bool loopback,
                                       bool relay) {
        std::lock_guard lock(script->mutex);
        // Stamped with the counted time: after waits of 2 s and 3 s the next attempt carries 5000
        // ms.
        script->attempts.push_back({target.host_id, device_name, loopback, relay, script->now});
        // An attempt beyond the scripted answers finds the host offline, so a test lists only the
        // answers that differ.
        link::ConnectResult result = std::unexpected(link::ConnectError::host_offline());
        if (!script->answers.empty()) {
            result = std::move(script->answers.front());
            script->answers.pop_front();
        }
        return scripted_connect(std::move(result));
    };
    steps.pair = [script = script_](link::ConnectRequest request) {
        std::lock_guard lock(script->mutex);
        // The secret is copied into the record, because the view ends with the request. A request
        // without one is recorded as empty bytes.
        const auto secret = request.pairing_secret ? request.pairing_secret->view() : std::span<const std::uint8_t>();
        script->pairings.push_back({request.service_url, request.host_id, request.device_name,
                                    std::vector<std::uint8_t>(secret.begin(), secret.end()), request.loopback,
                                    request.relay});
        // Pairing has its own queue and its own default, a time-out, so the two kinds of answer
        // cannot be mixed up.
        link::ConnectResult result = std::unexpected(link::ConnectError::timed_out());
        if (!script->pairing_answers.empty()) {
            result = std::move(script->pairing_answers.front());
            script->pairing_answers.pop_front();
        }
        return scripted_connect(std::move(result));
    };
    steps.send_magic_packets = [script = script_](const protocol::WakeInfo&) {
        std::lock_guard lock(script->mutex);
        return script->packets;
    };
    steps.wake_request = [script = script_](std::string, std::string) {
        std::lock_guard lock(script->mutex);
        ++script->wake_requests;
        // The answer is copied and stays in the script, so every wake request gets the same one
        // until the test changes it.
        return scripted_wake(script->wake);
    };
    steps.sleep = [script = script_](Clock::duration duration) {
        std::lock_guard lock(script->mutex);
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(duration);
        // Recorded before the hold is looked at, so a held wait shows in the list too, although
        // the counted time does not move for it.
        script->sleeps.push_back(wait);
        if (script->hold) return held_wait();
        script->now += wait;
        return no_wait();
    };
    return steps;
}

std::vector<ScriptedConnections::Attempt> ScriptedConnections::attempts() const {
    std::lock_guard lock(script_->mutex);
    return script_->attempts;
}

std::vector<ScriptedConnections::Pairing> ScriptedConnections::pairings() const {
    std::lock_guard lock(script_->mutex);
    return script_->pairings;
}

std::chrono::milliseconds ScriptedConnections::now() const {
    std::lock_guard lock(script_->mutex);
    return script_->now;
}

std::vector<std::chrono::milliseconds> ScriptedConnections::sleeps() const {
    std::lock_guard lock(script_->mutex);
    return script_->sleeps;
}

std::size_t ScriptedConnections::wake_requests() const {
    std::lock_guard lock(script_->mutex);
    return script_->wake_requests;
}

HostEntry saved_host(std::string host_id, std::string name, std::optional<std::string> platform) {
    HostEntry entry;
    entry.host_id = std::move(host_id);
    entry.name = std::move(name);
    entry.service_url = "https://signal.example";
    entry.platform = std::move(platform);
    return entry;
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// A parse failure is reported but does not stop the test, which goes on with default options.
// error() is read only when the check fails.
WindowOptions options_of(std::vector<std::string> words) {
    auto options = read_window_options(Words(words), "Test PC");
    EXPECT_TRUE(options) << options.error().chain_text();
    return options.value_or(WindowOptions{});
}

WindowTest::WindowTest() = default;

// The window goes first, because its app was given the runtime. TearDown has normally dropped it
// already, and a second reset does nothing.
WindowTest::~WindowTest() {
    window_.reset();
    runtime_.shutdown();
}

void WindowTest::TearDown() { window_.reset(); }

// Writes into the folder open() hands to the app, so call it before open() for the hosts to be
// there at the start.
void WindowTest::save_hosts(const HostList& hosts) { write_file(folder_.path() / "hosts.json", host_list_to_json(hosts)); }

App& WindowTest::open(std::vector<std::string> words) {
    // The order matters: the interface has to exist before the text styles load their fonts, and
    // the fonts are built only once all are loaded.
    gui_ = std::make_unique<test::HeadlessGui>(host_.window_state.inner_width, host_.window_state.inner_height);
    auto text = TextStyles::load(kDejaVuFolder, 1.0f);
    gui_->build_fonts();
    Secret<32> secret;
    secret.writable()[0] = 7;
    auto app = new_app(host_, CreatorCapture{
                                  .runtime = runtime_,
                                  .options = options_of(std::move(words)),
                                  .identity_secret = secret,
                                  .files = ClientFiles(folder_.path()),
                                  .update = update_,
                                  .hosting = hosting_,
                                  .connection_steps = connections_.steps(),
                                  .start_decoder = [frames = decoded_frames_](PictureCallback) -> std::unique_ptr<FrameDecoder> {
                                      return std::make_unique<RecordedDecoder>(frames);
                                  },
                                  .session_devices = devices_,
                              });
    window_ = std::make_unique<AppWindow>(std::move(app), text);
    return window_->app();
}

void WindowTest::frame(std::optional<platform::RgbaPicture> screenshot, bool close_requested) {
    platform::WindowFrame frame{.host = host_, .close_requested = close_requested, .screenshot = std::move(screenshot),
                                .input = input_};
    input_.events.clear();
    gui_->frame(*window_, frame);
}

// Draws before it asks, so the condition sees at least one new frame. It gives up after 20 s with
// false, which the caller has to check, and the short sleep lets other threads work between
// frames.
bool WindowTest::frames_until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    for (;;) {
        frame();
        if (done()) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
}

// ASSERT returns only from this helper, so after a failed send the test is marked failed but runs
// on.
void WindowTest::send(AppEvent event) { ASSERT_TRUE(send_app_event(app().event_sender, std::move(event))); }

}  // namespace corvane::client::testing
