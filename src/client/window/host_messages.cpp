#include "window/host_messages.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "corvane/base/log.hpp"
#include "corvane/base/overloaded.hpp"
#include "corvane/client/welcome_capabilities.hpp"
#include "window/peer_text.hpp"
#include "window/window_helpers.hpp"

namespace corvane::client {

namespace {

constexpr std::uint32_t kHighestFrameRate = 120;
constexpr std::uint64_t kLowestQualityBitrate = 500'000;
constexpr std::uint64_t kHighestQualityBitrate = 100'000'000;

bool offers(const protocol::HostWelcome& welcome, std::string_view word) {
    return std::ranges::find(welcome.features, word) != welcome.features.end();
}

// The session's choices that the host hears of at once, each only when the host offers it.
void send_first_requests(SessionView& view, const protocol::HostWelcome& welcome) {
    ClientSession& session = *view.client_session;
    const SessionChoices& choices = view.choices;
    if (choices.data_saver && offers(welcome, "dataSaver")) session.queue_control(protocol::DataSaver{true});
    if (choices.virtual_display && offers(welcome, "virtualDisplay")) {
        session.queue_control(protocol::VirtualDisplayState{.enabled = true, .reason = std::nullopt});
    }
    if (choices.frame_rate != 60 && offers(welcome, "frameRate")) {
        session.queue_control(protocol::FrameRate{std::clamp<std::uint32_t>(choices.frame_rate, 1, kHighestFrameRate)});
        view.frame_rate_asked = true;
    }
    if (choices.hdr && offers(welcome, "hdr")) session.queue_control(protocol::Hdr{true});

    std::optional<std::int64_t> bitrate;
    if (choices.bitrate) {
        bitrate = static_cast<std::int64_t>(std::clamp(*choices.bitrate, kLowestQualityBitrate, kHighestQualityBitrate));
    }
    std::optional<double> scale;
    if (choices.resolution < 100) scale = std::max(static_cast<double>(choices.resolution) / 100.0, 0.25);
    if ((bitrate || scale) && offers(welcome, "quality")) session.set_quality(bitrate, scale);
}

// The host's words as one log line that says what the host sent.
std::string loggable_words(const std::vector<std::string>& words) {
    std::string out;
    for (const auto& word : words) {
        if (!out.empty()) out += ", ";
        out += escape_control_characters(word);
    }
    return out;
}

void take_welcome(SessionView& view, platform::WindowHost& host, protocol::HostWelcome welcome) {
    log::info(kWindowLog, "welcome from {} ({}), input {}, features [{}]", escape_control_characters(welcome.host_name),
              escape_control_characters(welcome.platform.value_or("platform not given")),
              escape_control_characters(welcome.input_mode), loggable_words(welcome.features));
    host.set_title(fmt::format("Corvane - {}", welcome.host_name));
    view.host_caps = welcome_capabilities(welcome);
    view.stream = welcome.stream;
    send_first_requests(view, welcome);
    view.welcome = std::move(welcome);
}

void take_stream(SessionView& view, protocol::StreamDescription stream) {
    if (std::exchange(view.frame_rate_asked, false) && static_cast<std::int64_t>(view.choices.frame_rate) > stream.fps) {
        show_notice(view, fmt::format("The host gives {} frames a second: its display or the data saver allows no more.",
                                      stream.fps));
    }
    view.stream = std::move(stream);
}

void take_virtual_display(SessionView& view, const protocol::VirtualDisplayState& state) {
    if (state.enabled) show_notice(view, std::string_view("The host made a display of this window's size."));
    else if (state.reason) show_notice(view, *state.reason);
    else show_notice(view, std::string_view("Back to the host's own displays."));
}

}  // namespace

void handle_host_event(SessionView& view, platform::WindowHost& host, ClientEvent event) {
    std::visit(Overloaded{
                   [&](ClientEvent::Welcome& e) { take_welcome(view, host, std::move(e.welcome)); },
                   [&](ClientEvent::Stream& e) { take_stream(view, std::move(e.stream)); },
                   [&](ClientEvent::Video& e) {
                       if (!view.decoder) return;
                       // A decoder that fell behind drops to the next keyframe: ask for it, as
                       // for a decoder error.
                       const auto result = view.decoder->submit_frame(std::move(e.frame));
                       if (result == SubmitResult::Dropped && view.client_session) {
                           view.client_session->ask_for_keyframe();
                       }
                   },
                   [&](ClientEvent::Stats& e) { view.host_stats = std::move(e.report); },
                   [&](ClientEvent::VirtualDisplay& e) { take_virtual_display(view, e.state); },
                   [&](ClientEvent::Path& e) { log::info(kWindowLog, "path {}", link::display_text(e.kind)); },
                   [&](ClientEvent::Bye& e) { view.host_goodbye = std::move(e.reason); },
                   // Cursor shapes, the host's pointer, displays and their previews, window lists and
                   // clipboard text have no panel in this window to take them; text focus and
                   // window previews change nothing here.
                   [](auto&) {},
               },
               event.value);
}

}  // namespace corvane::client
