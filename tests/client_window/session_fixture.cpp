/*
 * Gives a session test its in-memory devices, the steps that bring a session up, and a view of it
 * from the host's end. The constructor fills the devices, SetUp opens the link pair, and a test
 * then calls start_session before welcome, since the later steps dereference session(). Input
 * helpers only queue events, which the window takes when a frame runs. What the session sends is
 * read back at the host's end up to two markers, and one counter numbers the markers of both
 * directions.
 */
#include "client_window/session_fixture.hpp"

#include <fmt/format.h>
#include <turbojpeg.h>

#include <utility>

#include "corvane/protocol/control_codec.hpp"

namespace corvane::client::testing {

namespace {

using namespace std::chrono_literals;
using link::LinkEvent;

}  // namespace

std::vector<std::uint8_t> test_jpeg(int width, int height) {
    // The cast comes first so that the whole product is computed in size_t; a 2 × 2 picture takes
    // 12 bytes, three for each pixel.
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * 3, 0x60);
    tjhandle encoder = tjInitCompress();
    unsigned char* out = nullptr;
    unsigned long size = 0;
    // With `out` null the library allocates the output itself, and a pitch of 0 means rows packed
    // without padding, width * 3 bytes each.
    EXPECT_EQ(tjCompress2(encoder, pixels.data(), width, 0, height, TJPF_RGB, &out, &size, TJSAMP_420, 80, 0), 0);
    // The bytes are copied out before tjFree releases the library's buffer.
    std::vector<std::uint8_t> bytes(out, out + size);
    tjFree(out);
    tjDestroy(encoder);
    return bytes;
}

std::uint32_t MemoryClipboard::sequence_number() {
    const std::lock_guard lock(mutex_);
    return sequence_;
}

std::uint32_t MemoryClipboard::sequence_number_heard() {
    const std::lock_guard lock(mutex_);
    return heard_;
}

std::optional<std::string> MemoryClipboard::read_text(std::size_t limit) {
    const std::lock_guard lock(mutex_);
    // Text over the limit reads the same as no text; text of exactly `limit` bytes is still given.
    if (!text_ || text_->size() > limit) return std::nullopt;
    return text_;
}

// Returns the number of this write, not of whatever came after it. From sequence 1 with a copy
// armed, the write is 2 and returns 2, while the clipboard ends at 3 with the other program's
// text, so a caller can tell that its own text is gone.
Result<std::uint32_t> MemoryClipboard::write_text(std::string_view text) {
    const std::lock_guard lock(mutex_);
    // A refusal comes before any change: text, counts and an armed copy all stay as they were.
    if (refuse_) return fail("the clipboard is held by another program");
    text_ = std::string(text);
    ++writes_;
    const std::uint32_t written = ++sequence_;
    if (copy_after_write_) {
        // The exchange disarms the copy, so it follows one write only; a plain move would leave
        // the optional engaged.
        text_ = std::exchange(copy_after_write_, std::nullopt);
        ++sequence_;
    }
    heard_ = sequence_;
    return written;
}

void MemoryClipboard::copy_after_next_write(std::string text) {
    const std::lock_guard lock(mutex_);
    copy_after_write_ = std::move(text);
}

void MemoryClipboard::copy(std::string text) {
    const std::lock_guard lock(mutex_);
    text_ = std::move(text);
    heard_ = ++sequence_;
}

void MemoryClipboard::copy_unheard(std::string text) {
    const std::lock_guard lock(mutex_);
    text_ = std::move(text);
    // `heard_` stays behind here; besides `hear`, a later `copy` or accepted write also brings it
    // level.
    ++sequence_;
}

void MemoryClipboard::hear() {
    const std::lock_guard lock(mutex_);
    heard_ = sequence_;
}

std::optional<std::string> MemoryClipboard::text() const {
    const std::lock_guard lock(mutex_);
    return text_;
}

std::size_t MemoryClipboard::writes() const {
    const std::lock_guard lock(mutex_);
    // Counts accepted writes only, not refused ones or another program's copies.
    return writes_;
}

void MemoryClipboard::refuse_writes(bool refuse) {
    const std::lock_guard lock(mutex_);
    refuse_ = refuse;
}

std::optional<platform::GamepadState> SessionControllers::read_state(unsigned slot) {
    const std::lock_guard lock(mutex_);
    // `at` throws for a slot past the four there are, here and in `set`.
    return slots_.at(slot);
}

void SessionControllers::set(unsigned slot, std::optional<platform::GamepadState> state) {
    const std::lock_guard lock(mutex_);
    slots_.at(slot) = state;
}

SessionTest::SessionTest() {
    host_.window_state.focused = true;
    SessionDevices devices;
    // The lambda holds its own reference, and each call hands out the same clipboard the test
    // fills.
    devices.clipboard = [clipboard = clipboard_] { return std::shared_ptr<platform::Clipboard>(clipboard); };
    // No sound server: a speaker retries quietly, a microphone cannot start.
    devices.sound.connect = []() -> Result<std::unique_ptr<platform::AudioDevices>> {
        return fail("no sound server in this test");
    };
    devices.open_controllers = [controllers = controllers_]() -> std::unique_ptr<platform::GameControllers> {
        // The thread owns what it polls; the test keeps the slots it fills.
        struct Shared final : platform::GameControllers {
            std::shared_ptr<SessionControllers> slots;
            std::optional<platform::GamepadState> read_state(unsigned slot) override { return slots->read_state(slot); }
        };
        auto shared = std::make_unique<Shared>();
        shared->slots = controllers;
        return shared;
    };
    devices.install_grab = test::install_scripted(grab_);
    devices.hook_slot = slot_;
    devices.attach_pen = [](std::uintptr_t, std::optional<platform::PixelRect>) {
        return std::vector<platform::PenInput>{};
    };
    devices.screen_is_hdr = [](std::uintptr_t) { return false; };
    devices.open_hdr_output = [](std::uintptr_t) -> Result<std::unique_ptr<platform::HdrOutput>> {
        return fail("no HDR output in this test");
    };
    devices_ = std::move(devices);
}

void SessionTest::SetUp() {
    // A fatal assertion needs a function returning void, so the pair is opened here and not in the
    // constructor.
    pair_.emplace(runtime_, link::testing::SessionPairOptions{
                                .relay = false, .make_socket = {}, .video_hook = {}, .leave_client_events = true});
    ASSERT_TRUE(pair_->open());
}

void SessionTest::start_session(std::vector<std::string> words) {
    auto den = saved_host(kDenId, "Den", "windows");
    // The host and the connection's answer are in place before the window opens, as the default
    // words name the host "Den".
    save_hosts({den});
    connections_.answer(pair_->client.session);
    open(std::move(words));
    ASSERT_TRUE(frames_until([&] { return session() != nullptr; }));
    // This look also takes the hello out of the way, so a test's next one starts behind it.
    const auto hello = host_receives().all<protocol::ClientHello>();
    ASSERT_EQ(hello.size(), 1u);
}

protocol::StreamDescription SessionTest::default_stream() {
    // The desktop has the stream's size, so picture and desktop match one to one unless a test
    // passes its own description.
    return protocol::StreamDescription{.codec = "hevc", .width = 1280, .height = 720, .fps = 60, .bitrate = 8'000'000,
                                       .source = "display", .desktop_width = 1280, .desktop_height = 720};
}

void SessionTest::welcome(std::vector<std::string> features, std::optional<std::string> platform,
                          protocol::StreamDescription stream) {
    protocol::HostWelcome welcome;
    welcome.host_name = "Den PC";
    welcome.platform = std::move(platform);
    welcome.input_mode = "inject";
    welcome.features = std::move(features);
    welcome.stream = std::move(stream);
    host_sends(welcome);
    // The wait compares contents, so a second welcome in one session must differ from the first
    // for this to show its arrival.
    ASSERT_TRUE(frames_until([&] { return session()->welcome == welcome; }));
}

void SessionTest::host_sends(const protocol::ControlMessage& message) {
    const std::string text = protocol::encode_control(message);
    ASSERT_TRUE(runtime_.block_on(pair_->host.session->send_control(link::Bytes(text.begin(), text.end()))));
}

void SessionTest::host_pointer(std::uint16_t x, std::uint16_t y, bool visible, bool drawn, std::uint32_t shape) {
    // The client takes a pointer report only when it is newer than the last one.
    const auto bytes = protocol::encode_datagram(protocol::InputDatagram{
        .sequence = ++pointer_sequence_,
        .body = protocol::InputDatagram::Cursor{.x = x, .y = y, .on_display = visible, .in_picture = drawn, .shape_id = shape},
    });
    // Nothing waits for the datagram; the caller runs frames until its effect shows.
    pair_->host.session->send_datagram(bytes);
}

void SessionTest::settle_host_messages() {
    // The stats a host sends change nothing a test looks at; their arrival says the earlier
    // messages were taken.
    const protocol::StatsReport marker{.fps = 1000.0 + ++markers_};
    host_sends(marker);
    ASSERT_TRUE(frames_until([&] { return session()->host_stats == marker; }));
}

HostReceived SessionTest::host_receives() {
    // A control message and a datagram mark the end: each kind keeps its own order, but a
    // datagram may overtake a message or fall behind one.
    const int number = ++markers_;
    const std::string marker = fmt::format("marker {}", number);
    const protocol::InputDatagram::Scroll datagram_marker{.dx = -9999.0f, .dy = static_cast<float>(number)};
    // Only what frames have already sent lies ahead of the markers; events still queued in
    // `input_` are not part of this look.
    session()->client_session->queue_control(protocol::Text{marker});
    session()->client_session->send_input_datagram(datagram_marker);
    HostReceived received;
    bool control_seen = false;
    bool datagram_seen = false;
    while (!control_seen || !datagram_seen) {
        // The 20 seconds start anew for each event, and value_or turns both layers of an empty
        // result into one.
        auto event = runtime_.block_on(pair_->host.events->recv_for(20s)).value_or(std::nullopt);
        if (!event) {
            // A fatal assertion cannot return from a function with a result, so the failure is
            // recorded and what came so far is returned.
            ADD_FAILURE() << "the host's markers did not come";
            return received;
        }
        if (auto* control = std::get_if<LinkEvent::Control>(&event->value)) {
            auto message = protocol::decode_control(std::span(control->bytes));
            // A message that does not decode is dropped without failing the test.
            if (!message) continue;
            if (const auto* text = std::get_if<protocol::Text>(&*message); text && text->text == marker) {
                control_seen = true;
            } else {
                // Controls are still collected after their own marker while the datagram's is
                // awaited, so a timed message sent behind the marker can appear here.
                received.controls.push_back(std::move(*message));
            }
        } else if (auto* datagram = std::get_if<LinkEvent::Datagram>(&event->value)) {
            auto decoded = protocol::decode_datagram(datagram->bytes);
            if (!decoded) continue;
            if (const auto* scroll = std::get_if<protocol::InputDatagram::Scroll>(&decoded->body);
                scroll && scroll->dx == datagram_marker.dx && scroll->dy == datagram_marker.dy) {
                datagram_seen = true;
            } else {
                received.datagrams.push_back(*decoded);
            }
        }
    }
    return received;
}

void SessionTest::key(platform::KeyName key, bool pressed, platform::Modifiers modifiers) {
    // No place is given, so the session goes by the key's name. The modifiers belong to this event
    // alone; a test sets `input_.modifiers` itself.
    input_.events.push_back(platform::input::Key{.key = key, .pressed = pressed, .repeat = false, .modifiers = modifiers});
}

void SessionTest::type(platform::KeyName which, platform::Modifiers modifiers) {
    key(which, true, modifiers);
    key(which, false, modifiers);
}

void SessionTest::pointer_to(float x, float y) {
    // The position is kept as well as queued, because `button` reads it for the place of a click.
    input_.pointer = std::array<float, 2>{x, y};
    input_.events.push_back(platform::input::PointerMoved{x, y});
}

void SessionTest::button(platform::PointerButton which, bool pressed, platform::Modifiers modifiers) {
    // Without an earlier pointer_to the click falls at 0, 0, so a test moves the pointer first.
    const auto place = input_.pointer.value_or(std::array<float, 2>{0, 0});
    input_.events.push_back(platform::input::Button{
        .x = place[0], .y = place[1], .button = which, .pressed = pressed, .modifiers = modifiers});
}

void SessionTest::wheel(platform::WheelUnit unit, float dx, float dy, platform::Modifiers modifiers) {
    input_.events.push_back(platform::input::Wheel{.unit = unit, .dx = dx, .dy = dy, .modifiers = modifiers});
}

// Relative motion leaves `input_.pointer` alone, so a later `button` still uses the last
// pointer_to place.
void SessionTest::raw_motion(float dx, float dy) { input_.events.push_back(platform::input::MouseMoved{dx, dy}); }

}  // namespace corvane::client::testing
