// The event pump with a real client session: the window connects to a saved host through a link
// session pair on loopback (the test plays the host through the host's end), and the events the
// window's threads send are applied at the next frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "client_window/window_fixture.hpp"
#include "corvane/base/timer.hpp"
#include "corvane/client/welcome_capabilities.hpp"
#include "corvane/protocol/control_codec.hpp"
#include <fmt/ranges.h>
#include "link/testing/session_pair.hpp"
#include "support/log_capture.hpp"
#include "window/connection_tasks.hpp"
#include "window/event_pump.hpp"
#include "window/window_helpers.hpp"

namespace corvane::client::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using link::LinkEvent;


// Appends four bytes a pixel, opaque and with red alone set, so a 4 × 2 picture holds 32 bytes.
// Pictures that differ in size or red compare unequal, which lets a test tell which one reached a
// texture.
platform::RgbaPicture solid(std::uint32_t width, std::uint32_t height, std::uint8_t red) {
    platform::RgbaPicture picture{width, height, {}};
    for (std::uint32_t i = 0; i < width * height; ++i) picture.rgba.insert(picture.rgba.end(), {red, 0, 0, 255});
    return picture;
}

// The buffer gets its full size before the copy, since std::copy writes over existing elements and
// does not grow its target. The decode time is the caller's choice, so that a test can check the
// sum the session keeps.
AppEvent decoded(const platform::RgbaPicture& picture, double decode_ms = 2.0) {
    DecodedPicture out;
    out.rgba = PictureBuffer(picture.rgba.size());
    std::copy(picture.rgba.begin(), picture.rgba.end(), out.rgba.begin());
    out.width = picture.width;
    out.height = picture.height;
    out.decode_ms = decode_ms;
    return AppEvent{app_event::Decoded{std::move(out)}};
}

AppEvent from_session(ClientEvent::Ended ended) { return AppEvent{app_event::FromSession{ClientEvent{std::move(ended)}}}; }

// Joins a real window to a host played by the test. The window is given the client's end of the
// pair as its connection, while the test reads and writes control messages at the host's end. What
// arrives over the link, or is put in with send(), shows in the window's state after a later
// frame(), so checks come after a frame or inside frames_until(). A test that runs several
// sessions has to replace the pair between them.
class EventPump : public WindowTest {
protected:
    void SetUp() override {
        pair_.emplace(runtime_, link::testing::SessionPairOptions{
                                    .relay = false, .make_socket = {}, .video_hook = {}, .leave_client_events = true});
        ASSERT_TRUE(pair_->open());
    }

    // The window, in a session with the saved host "Den".
    void start_session(std::vector<std::string> words = {"--host", "Den"}) {
        // The order matters: the host list is on disk and the answer is ready before the window
        // opens, because opening it with "--host Den" starts connecting at once. The answer serves
        // one attempt; a later attempt in the same session finds the host offline.
        auto den = saved_host(kDenId, "Den", "windows");
        den.wake = protocol::WakeInfo{.mac = "aa:bb:cc:dd:ee:ff", .ipv4 = "10.0.0.5", .token = std::nullopt};
        save_hosts({den});
        connections_.answer(pair_->client.session);
        open(std::move(words));
        ASSERT_TRUE(frames_until([&] { return session() != nullptr; }));
    }

    // The host's next control message; none when none came within the test's patience.
    std::optional<protocol::ControlMessage> host_message() {
        // Events that are not control messages are dropped, and the loop waits again. The 20 s
        // count afresh for each event, so a steady flow of other events can make one call last
        // longer than that.
        for (;;) {
            // A failed wait and a wait that brought no event both become none, so callers have a
            // single case to handle.
            auto event = runtime_.block_on(pair_->host.events->recv_for(20s)).value_or(std::nullopt);
            if (!event) return std::nullopt;
            if (auto* control = std::get_if<LinkEvent::Control>(&event->value)) {
                return protocol::decode_control(std::span(control->bytes)).value();
            }
        }
    }

    // Returns once the host's end has taken the message, which does not mean that the window has
    // acted on it. Callers follow it with frames_until() on the state they expect.
    void host_sends(const protocol::ControlMessage& message) {
        const std::string text = protocol::encode_control(message);
        ASSERT_TRUE(runtime_.block_on(pair_->host.session->send_control(link::Bytes(text.begin(), text.end()))));
    }

    // Optional so that SetUp can build it late and a looping test can destroy it and open another
    // for its next case.
    std::optional<link::testing::SessionPair> pair_;
};

TEST_F(EventPump, ASessionStartsWithAHelloOfTheWindowsViewportAndFeatures) {
    // Set before the window opens, because the hello is made from it. 1600 × 900 points at 2
    // pixels a point are 3200 × 1800 pixels, and both sides then shrink by the same 0.8 to 2560 ×
    // 1440.
    host_.window_state = {.inner_width = 1600, .inner_height = 900, .pixels_per_point = 2.0f};
    start_session({"--host", "Den", "--no-clipboard", "--name", "Laptop"});
    const auto first = host_message();
    ASSERT_TRUE(first);
    const auto* hello = std::get_if<protocol::ClientHello>(&*first);
    ASSERT_TRUE(hello) << protocol::encode_control(*first);
    EXPECT_EQ(hello->device_name, "Laptop");
    EXPECT_EQ(hello->platform, "linux");  // this build is a Linux client
    // 3200 × 1800 pixels, scaled down within 2560 × 1440.
    EXPECT_EQ(hello->viewport, (protocol::Viewport{2560, 1440, 2.0, "window"}));
    // The expected list is the client's own list less one entry, so a new feature needs no change
    // here. The comparison is by order as well, and std::erase keeps the order of what remains.
    auto features = client_features();
    std::erase(features, "clipboard");
    EXPECT_EQ(hello->features, features);
    EXPECT_EQ(session()->viewport_sent, hello->viewport);
    EXPECT_EQ(session()->choices.clipboard, false);
}

TEST_F(EventPump, TheWelcomeTitlesTheWindowStampsTheHostAndHandsFramesToTheDecoder) {
    start_session();
    ASSERT_TRUE(host_message());  // the hello
    protocol::HostWelcome welcome;
    welcome.host_name = "Den PC";
    welcome.platform = "linux";
    welcome.input_mode = "inject";
    welcome.stream = protocol::StreamDescription{.codec = "hevc", .width = 1280, .height = 720, .fps = 60};
    host_sends(welcome);
    ASSERT_TRUE(frames_until([&] { return session()->welcome.has_value(); }));
    EXPECT_TRUE(host_.has_command("title Corvane - Den PC"));
    EXPECT_EQ(session()->stream->width, 1280);
    // The host was saved as "windows": what the welcome says replaces what was stored.
    EXPECT_EQ(app().hosts.front().platform, "linux");
    ASSERT_TRUE(app().hosts.front().last_connected);
    // The file holds the same list as the window, so the new platform and the connection time were
    // written and not just kept in memory.
    EXPECT_EQ(parse_host_list(read_file(folder_.path() / "hosts.json")).value(), app().hosts);

    const protocol::VideoFrame frame{.frame_number = 0, .capture_time_us = 1, .width = 64, .height = 32,
                                     .keyframe = true, .payload = {0, 0, 0, 2, 0x26, 0x01}};
    const auto bytes = protocol::encode_video_frame(frame);
    // A false result is the good one here; the wait below depends on the frame having left the
    // host's end.
    ASSERT_FALSE(pair_->host.session->send_video_frame(bytes, true));
    ASSERT_TRUE(frames_until([&] { return !decoded_frames_->empty(); }));
    EXPECT_EQ(decoded_frames_->front().frame_number, 0u);
}

TEST_F(EventPump, TheHostsWordsReachTheLogAsOneLine) {
    start_session();
    ASSERT_TRUE(host_message());  // the hello
    protocol::HostWelcome welcome;
    // The line break would start a second log line that looks like the client's own. The log must
    // show it as a backslash and an "n" inside the one welcome line, and the carriage return in
    // the feature's name likewise.
    welcome.host_name = "Den\nINFO corvane_client::app: forged";
    welcome.input_mode = "inject";
    welcome.features = {"mouse\r", "quality"};
    // Capture begins before the welcome is sent, or its line could be missed.
    test::LogCapture log;
    host_sends(welcome);
    ASSERT_TRUE(frames_until([&] { return session()->welcome.has_value(); }));
    const auto lines = log.lines();
    EXPECT_NE(std::ranges::find(lines, "INFO welcome from Den\\nINFO corvane_client::app: forged (platform not "
                                       "given), input inject, features [mouse\\r, quality]"),
              lines.end())
        << fmt::format("{}", fmt::join(lines, "\n"));
}

TEST_F(EventPump, OnlyTheNewestPictureOfAFrameIsShownButEveryOneCounts) {
    start_session();
    // Both pictures are waiting before the single frame runs. That frame writes the texture once,
    // with the 8 × 4 picture, yet counts two frames and adds up 1.5 + 2.5 = 4.0 ms of decoding.
    send(decoded(solid(4, 2, 10), 1.5));
    send(decoded(solid(8, 4, 200), 2.5));
    frame();
    ASSERT_EQ(host_.textures_made.count("video"), 1u);
    const auto& texture = host_.textures_made.at("video");
    EXPECT_EQ(texture.writes, 1u);
    EXPECT_EQ(texture.picture, solid(8, 4, 200));
    EXPECT_EQ(session()->frames, 2u);
    EXPECT_DOUBLE_EQ(session()->decode_ms_sum, 4.0);
    EXPECT_EQ(session()->picture_width, 8u);
    EXPECT_EQ(session()->video_texture, texture.id);

    // The same event carries either a picture or a text; the text is kept as the session's decoder
    // note.
    send(AppEvent{app_event::Decoded{std::string("no decoder for 8x4")}});
    frame();
    EXPECT_EQ(session()->decoder_note, "no decoder for 8x4");
}

TEST_F(EventPump, AnIdleTimeOutReconnectsToASavedHost) {
    start_session();
    protocol::HostWelcome welcome;
    welcome.host_name = "Office box";
    welcome.input_mode = "inject";
    welcome.stream = protocol::StreamDescription{.codec = "hevc", .width = 1280, .height = 720, .fps = 60,
                                                  .bitrate = 8'000'000, .source = "display"};
    host_sends(welcome);
    ASSERT_TRUE(frames_until([&] { return session()->welcome.has_value(); }));
    EXPECT_TRUE(host_.has_command("title Corvane - Office box"));
    test::LogCapture log;
    // The end is put in as an event, so the test need not wait for the link to time out by itself.
    send(from_session(ClientEvent::Ended{"timed_out"}));
    // Every try finds the host offline: five tries after growing pauses, then the notice.
    ASSERT_TRUE(frames_until([&] { return host_list() != nullptr; }));
    EXPECT_EQ(host_list()->notice, "Could not connect: the connection was lost, and connecting again did not work "
                                   "(the host is offline)");
    // One attempt opened the session in start_session(), and five more were made to get it back.
    EXPECT_EQ(connections_.attempts().size(), 1u + 5u);
    // The pauses asked for must match the table in number and order, one for each of the five
    // tries.
    const std::vector<std::chrono::milliseconds> pauses(kReconnectPauses.begin(), kReconnectPauses.end());
    EXPECT_EQ(connections_.sleeps(), pauses);
    EXPECT_TRUE(host_.has_command("decorations on"));
    const auto lines = log.lines();
    // The log uses the name the host is saved under, "Den", although the welcome called it "Office
    // box" and the title showed that.
    EXPECT_NE(std::ranges::find(lines, "INFO the connection to Den was lost: connecting again"), lines.end());
    // The list that the failed reconnect ends on names no host.
    const auto last_title = std::ranges::find_if(host_.commands.rbegin(), host_.commands.rend(),
                                                 [](const std::string& command) { return command.starts_with("title "); });
    // Guards the dereference below: without a title command the search ends at rend().
    ASSERT_NE(last_title, host_.commands.rend());
    EXPECT_EQ(*last_title, "title Corvane");
}

TEST_F(EventPump, ReconnectingShowsTheTryOnTheConnectingScreenOnly) {
    start_session();
    send(AppEvent{app_event::Reconnecting{2}});
    frame();
    EXPECT_TRUE(session()) << "a session on the screen takes no heading";
    // Has to come before the end of the session. With the waits held, the reconnect stays in its
    // first pause and the connecting screen remains to be looked at.
    connections_.hold_waits();
    send(from_session(ClientEvent::Ended{"timed_out"}));
    frame();
    ASSERT_TRUE(connecting());
    // Checks the start of the text alone, because the count of tries is added when the task's own
    // event arrives, which may be a frame or more later.
    EXPECT_TRUE(connecting()->text.starts_with("The connection was lost. Connecting to Den again")) << connecting()->text;
    ASSERT_TRUE(frames_until([&] {
        return connecting() && connecting()->text == "The connection was lost. Connecting to Den again (1 of 5)";
    }));
    EXPECT_TRUE(connecting()->cancellable);
}

TEST_F(EventPump, TheEndOfASessionSaysWhy) {
    // One way for a session to end: what the host said first, if anything, whether the host is
    // still in the list, the link's reason, whether the user disconnected, and the notice that
    // must result.
    struct Case {
        std::optional<std::string> goodbye;
        bool saved = true;
        std::string reason;
        bool ended_here = false;
        std::string notice;
    };
    // The user's own disconnect outranks the host's goodbye, which outranks the link's reason. A
    // "timed_out" would start a reconnect for a saved host, so the first row shows a goodbye
    // preventing it and the second a host no longer listed. The other reasons end the session even
    // for a saved host.
    const Case cases[] = {
        {"the host is shutting down", true, "timed_out", false, "The host ended the session: the host is shutting down"},
        {std::nullopt, false, "timed_out", false, "The session ended (the host stopped answering)."},
        {std::nullopt, true, "closed_by_peer", false, "The session ended (the host closed the connection)."},
        {std::nullopt, true, "not_paired", false, "The session ended (the host no longer knows this device as paired)."},
        // The user's own Disconnect: the host closes the connection after the window's bye, and
        // may say goodbye itself.
        {"the client said bye", true, "closed_by_peer", true, "The session ended (you disconnected)."},
    };
    for (const Case& c : cases) {
        start_session();
        // Commands from the session's start or an earlier case could otherwise satisfy the title
        // check below.
        host_.commands.clear();
        if (c.ended_here) say_goodbye(app());
        if (c.goodbye) send(AppEvent{app_event::FromSession{ClientEvent{ClientEvent::Bye{*c.goodbye}}}});
        // Empties the list in memory after the session has started; the next start_session() saves
        // the host again.
        if (!c.saved) app().hosts.clear();
        send(from_session(ClientEvent::Ended{c.reason}));
        // Attempts add up over the cases, so the check compares with the count just before the end
        // is applied.
        const auto attempts = connections_.attempts().size();
        frame();
        ASSERT_TRUE(host_list()) << c.notice;
        EXPECT_EQ(host_list()->notice, c.notice);
        EXPECT_TRUE(host_.has_command("title Corvane"));
        EXPECT_EQ(connections_.attempts().size(), attempts) << "no reconnect";

        // A picture that comes after the end is dropped.
        send(decoded(solid(2, 2, 9)));
        frame();
        EXPECT_EQ(host_.textures_made.count("video"), 0u);
        // The used pair goes and a new one is opened, since the next start_session() hands the
        // window this pair's client session.
        pair_.reset();
        pair_.emplace(runtime_, link::testing::SessionPairOptions{
                                    .relay = false, .make_socket = {}, .video_hook = {}, .leave_client_events = true});
        ASSERT_TRUE(pair_->open());
    }
}

TEST_F(EventPump, WakeInformationIsSavedOnlyWhenItChanged) {
    start_session();
    const auto saved = fs::last_write_time(folder_.path() / "hosts.json");
    const auto stored = *app().hosts.front().wake;
    // Lets the clock move on, so that a needless rewrite of the file would show as a later write
    // time.
    std::this_thread::sleep_for(20ms);
    send(AppEvent{app_event::FromSession{ClientEvent{ClientEvent::Wake{stored}}}});
    frame();
    EXPECT_EQ(fs::last_write_time(folder_.path() / "hosts.json"), saved);

    auto fresh = stored;
    // Changing one field is enough to make the information count as new and be saved.
    fresh.token = std::string(64, '1');
    send(AppEvent{app_event::FromSession{ClientEvent{ClientEvent::Wake{fresh}}}});
    frame();
    EXPECT_EQ(parse_host_list(read_file(folder_.path() / "hosts.json")).value().front().wake, fresh);
}

TEST_F(EventPump, WakingAndFailuresChangeOnlyTheScreensTheyBelongTo) {
    open();
    send(AppEvent{app_event::Waking{}});
    frame();
    ASSERT_TRUE(host_list());
    EXPECT_EQ(host_list()->notice, std::nullopt);

    // Sets the connecting state by hand, with no task behind it. The name in "Waking Den" is found
    // through the current host's id, and cancellable starts out false so that its change can be
    // seen.
    app().hosts = {saved_host(kDenId, "Den")};
    app().current_host_id = kDenId;
    app().screen = screen::Connecting{.text = "Connecting to Den", .detail = std::nullopt, .cancellable = false};
    send(AppEvent{app_event::Waking{}});
    frame();
    ASSERT_TRUE(connecting());
    EXPECT_EQ(connecting()->text, "Waking Den");
    EXPECT_TRUE(connecting()->cancellable);

    // A text in place of a connection means that the attempt failed; it becomes the notice, after
    // "Could not connect: ".
    send(AppEvent{app_event::Connected{std::string("the host no longer knows this device as paired")}});
    frame();
    ASSERT_TRUE(host_list());
    EXPECT_EQ(host_list()->notice, "Could not connect: the host no longer knows this device as paired");
}

// What the window asks for as soon as the host's welcome offers it: the session's choices that
// differ from the host's defaults, each only when its feature is offered.
TEST_F(EventPump, TheWelcomeIsFollowedByTheSessionsFirstRequests) {
    struct Case {
        std::vector<std::string> words;
        std::vector<std::string> features;
        std::vector<std::string> requests;  // the messages' envelopes, in order
    };
    const std::vector<std::string> all{"dataSaver", "virtualDisplay", "frameRate", "hdr", "quality"};
    // With no choices, nothing is sent. A resolution of 50 becomes a scale of 0.5, a bitrate of 8
    // becomes 8000000, and a frame rate of 144 is sent as 120. The requests have a fixed order
    // whatever the order of the words: the data saver goes first although the frame rate was named
    // first. In the last row neither choice has its feature offered, so both stay unsent.
    const Case cases[] = {
        {{}, all, {}},
        {{"--resolution", "50"}, all, {R"({"b":{"scale":0.5},"t":"quality"})"}},
        {{"--bitrate", "8"}, all, {R"({"b":{"bitrate":8000000},"t":"quality"})"}},
        {{"--frame-rate", "144", "--data-saver", "--hdr", "--virtual-display"}, all,
         {R"({"b":{"enabled":true},"t":"dataSaver"})", R"({"b":{"enabled":true},"t":"virtualDisplay"})",
          R"({"b":{"fps":120},"t":"frameRate"})", R"({"b":{"enabled":true},"t":"hdr"})"}},
        {{"--frame-rate", "30", "--resolution", "50"}, {"dataSaver"}, {}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> words{"--host", "Den"};
        words.insert(words.end(), c.words.begin(), c.words.end());
        start_session(words);
        protocol::HostWelcome welcome;
        welcome.host_name = "Den PC";
        welcome.features = c.features;
        host_sends(welcome);
        ASSERT_TRUE(frames_until([&] { return session()->welcome.has_value(); }));
        // A keyframe request marks the end of what the welcome brought.
        session()->client_session->queue_control(protocol::Keyframe{});
        std::vector<std::string> requests;
        // Ends at the keyframe marker, or when host_message() gives none after its wait, so a lost
        // marker cannot hang the test.
        for (auto message = host_message(); message; message = host_message()) {
            if (std::holds_alternative<protocol::Keyframe>(*message)) break;
            // The hello, the clock's pings and the viewport that settles 250 ms after the start
            // come on their own time, whatever the welcome brought.
            if (std::holds_alternative<protocol::ClientHello>(*message) ||
                std::holds_alternative<protocol::ClockPing>(*message) ||
                std::holds_alternative<protocol::Viewport>(*message)) {
                continue;
            }
            requests.push_back(protocol::encode_control(*message));
        }
        EXPECT_EQ(requests, c.requests) << fmt::format("{}", fmt::join(c.words, " "));
        pair_.reset();
        pair_.emplace(runtime_, link::testing::SessionPairOptions{
                                    .relay = false, .make_socket = {}, .video_hook = {}, .leave_client_events = true});
        ASSERT_TRUE(pair_->open());
    }
}

// The callbacks the window hands its own threads reach it through its events, each with a frame.
TEST_F(EventPump, TheThreadsCallbacksReachTheWindow) {
    start_session();
    // Discards the repaints recorded so far, so that the check below sees those the callbacks ask
    // for.
    host_.recorded_repaints().take_shortest();
    auto keys = hook_key_feed(app().event_sender);
    // The first key goes down and stays down while the second just comes up, so the modifiers
    // checked below can come from the first alone.
    keys(0xE0, true);
    keys(0x2B, false);
    auto pictures = picture_feed(app().event_sender);
    pictures(DecoderResult{std::string("the decoder gave up")});
    window_waker(host_.repainter())();
    EXPECT_EQ(host_.recorded_repaints().take_shortest(), std::chrono::milliseconds(0));
    frame();
    // The session view took the keys in the same frame: the left Ctrl the hook holds is known.
    EXPECT_TRUE(session()->hook_keys.empty());
    EXPECT_EQ(session()->input.held_modifiers, 0x01);
    EXPECT_EQ(session()->input.keys.client_modifiers, 0x01);
    EXPECT_EQ(session()->decoder_note, "the decoder gave up");
}

TEST_F(EventPump, ChoicesChangedInASessionAreSavedForItsHost) {
    start_session();
    SessionView& view = *session();
    view.choices.sound = false;
    view.choices.data_saver = true;
    view.choices.resolution = 100;
    view.choices.bitrate = 6'000'000;
    view.choices.frame_rate = 90;
    // The flags decide what is written, not the values set above. The sound group takes in the
    // data saver and the capture for games as well, so the latter is saved as true although this
    // test leaves it alone. The frame rate of 90 is not flagged and stays out of the file.
    view.pending = PendingSettings{.sound_group = true, .frame_rate = false, .quality = true};
    frame();
    const auto saved = parse_host_list(read_file(folder_.path() / "hosts.json")).value().front().settings;
    EXPECT_EQ(saved.sound, false);
    EXPECT_EQ(saved.data_saver, true);
    EXPECT_EQ(saved.capture_for_games, true);
    EXPECT_EQ(saved.bitrate, 6'000'000u);
    EXPECT_EQ(saved.resolution, std::nullopt) << "a resolution of 100 is not stored";
    EXPECT_EQ(saved.frame_rate, std::nullopt) << "only what changed is written";
    // The frame clears the flag as it saves, so later frames do not write the same change again.
    EXPECT_EQ(session()->pending.sound_group, false) << "each change is taken once";
}

}  // namespace
}  // namespace corvane::client::testing
