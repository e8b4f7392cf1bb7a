/*
 * Draws the panel about hosting on this PC and gathers what the user clicks. draw_this_pc_panel
 * puts the set-up cards first, then one section chosen by the host's status, then the last error.
 * No drawing function carries out a request itself: each writes it to one shared optional, which
 * the caller gets back, so a later click in the same frame replaces an earlier one. not_now and
 * remove_armed are references to the caller's values and so outlast the frame. Apart from the
 * layout and the idle text, the functions need a current ImGui window and must leave its style,
 * font and ID stacks balanced.
 */
#include "window/host_on_this_pc_panel.hpp"

#include <algorithm>
#include <numbers>

#include <fmt/format.h>
#include <imgui.h>

#include "corvane/base/local_time_text.hpp"
#include "corvane/base/overloaded.hpp"
#include "corvane/platform/services.hpp"
#include "window/host_list_panel.hpp"

namespace corvane::client {

namespace {

constexpr float kSidePanelFrom = 860.0f;
constexpr float kSidePanelWidth = 340.0f;
// The controller's offers when this program is not the installed one.
constexpr std::uint8_t kOfferSetUp = 1;
// Both offers are compared with HostingState::other_copy. Any other value brings no card while the
// set-up is idle.
constexpr std::uint8_t kOfferInstalled = 2;
constexpr ImU32 kWarningColour = IM_COL32(230, 170, 90, 255);
constexpr ImU32 kReadyColour = IM_COL32(110, 200, 120, 255);
constexpr ImU32 kStrongColour = IM_COL32(255, 255, 255, 255);
constexpr float kCardTitleSize = 16.0f;
constexpr float kCardMargin = 14.0f;
// Begins with a space because it is joined straight to the end of a tooltip. Where the user may
// manage the host, an empty string takes its place and leaves no gap.
constexpr const char* kAdministratorAsks = " (polkit asks for an administrator)";

// Passes both ends of the view, so the words need no terminating zero, and a percent sign in them
// is not read as a format.
void panel_weak_text(std::string_view words) {
    ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetStyleColorVec4(ImGuiCol_TextDisabled));
    ImGui::TextUnformatted(words.data(), words.data() + words.size());
    ImGui::PopStyleColor();
}

void panel_warning_text(std::string_view words) {
    ImGui::PushStyleColor(ImGuiCol_Text, kWarningColour);
    ImGui::TextUnformatted(words.data(), words.data() + words.size());
    ImGui::PopStyleColor();
}

// What starts the service's host, true of the manager that runs the service.
std::string service_start_advice(const platform::ServiceStarting& starting) {
    // A service that does not start with the system is settled first, so `command` is not looked
    // at for it. Otherwise `command` may be empty and is tested before it is read.
    if (!starting.with_the_system) {
        return fmt::format("Nothing starts it with the system: {} starts it only when this program asks. {} starts it "
                           "now.",
                           starting.manager, platform::kServiceStartedByInstall);
    }
    if (!starting.command) return "It starts with the system.";
    return fmt::format("It starts with the system; `{}` starts it now.", *starting.command);
}

void panel_strong_text(std::string_view words) {
    ImGui::PushStyleColor(ImGuiCol_Text, kStrongColour);
    ImGui::TextUnformatted(words.data(), words.data() + words.size());
    ImGui::PopStyleColor();
}

void panel_plain_text(std::string_view words) { ImGui::TextUnformatted(words.data(), words.data() + words.size()); }

// A still arc in the line's height; the panel repaints only when the host's state changes.
void panel_spinner() {
    const float size = ImGui::GetTextLineHeight();
    const ImVec2 at = ImGui::GetCursorScreenPos();
    const ImVec2 centre(at.x + size / 2.0f, at.y + size / 2.0f);
    auto* draw = ImGui::GetWindowDrawList();
    draw->PathArcTo(centre, size / 2.0f - 1.0f, 0.0f, static_cast<float>(std::numbers::pi) * 1.5f, 16);
    draw->PathStroke(ImGui::GetColorU32(ImGuiCol_Text), 0, 2.0f);
    ImGui::Dummy(ImVec2(size, size));
    ImGui::SameLine();
}

enum class SetupCard { None, SetUp, Installed };

// Picks at most one card from the set-up's progress, the other copy's offer and "Not now". Work
// under way comes before the user's wish to hide the card, and the installed copy's card is not
// hidden by "Not now".
SetupCard card_for(const hosting::HostingState& state, bool not_now) {
    using namespace hosting::setup_status;
    // With no set-up begun, other_copy alone decides what is offered. For example, an offer of 1
    // gives the set-up card until "Not now" is clicked, while an offer of 2 gives the installed
    // card either way.
    if (std::holds_alternative<Idle>(state.setup)) {
        if (state.other_copy == kOfferInstalled) return SetupCard::Installed;
        if (state.other_copy == kOfferSetUp && !not_now) return SetupCard::SetUp;
        return SetupCard::None;
    }
    // Progress stays visible even after "Not now", since the user has to learn that polkit may be
    // asking.
    if (std::holds_alternative<Installing>(state.setup) || std::holds_alternative<Opening>(state.setup)) {
        return SetupCard::SetUp;
    }
    // Installed, Cancelled and Failed are left here. Their card can be hidden, and then the
    // installed copy's card takes its place if there is such a copy.
    if (!not_now) return SetupCard::SetUp;
    return state.other_copy == kOfferInstalled ? SetupCard::Installed : SetupCard::None;
}

// Shared by the idle, cancelled and failed states, so that a set-up that came to nothing can be
// tried again from the same card. "Not now" makes no request; it only sets the caller's flag,
// which card_for reads in the next frame.
void draw_setup_buttons(bool& not_now, std::optional<hosting::HostingRequest>& request) {
    const float height = std::max(30.0f, ImGui::GetFrameHeight());
    if (ImGui::Button("Install", ImVec2(std::max(96.0f, ImGui::CalcTextSize("Install").x + 16.0f), height))) {
        request = hosting::hosting_request::SetUp{};
    }
    ImGui::SameLine();
    if (ImGui::Button("Not now")) not_now = true;
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("Only connect from this PC to others, this time");
}

// Draws the set-up card with its fill, title, explanation and the line or buttons for the present
// state. The text width is kept at 1 point or more however narrow the panel is. With 304 points
// available, the text gets 274 and the card, with a margin of 14 on both sides, 302.
void draw_setup_card(const hosting::HostingState& state, bool& not_now, std::optional<hosting::HostingRequest>& request,
                     const TextStyles& text) {
    using namespace hosting::setup_status;
    // The card's fill goes under its content once the content's height is known.
    const float width = std::max(ImGui::GetContentRegionAvail().x - 30.0f, 1.0f);
    ImDrawList& draw = *ImGui::GetWindowDrawList();
    // Channel 1 takes the content and channel 0 the fill that is added later. ChannelsMerge draws
    // the lower channel first, which puts the fill beneath the words. ImGui does not nest splits
    // on one draw list, so nothing drawn before the merge may split it again.
    draw.ChannelsSplit(2);
    draw.ChannelsSetCurrent(1);
    const ImVec2 start = ImGui::GetCursorScreenPos();
    ImGui::SetCursorScreenPos(ImVec2(start.x + kCardMargin, start.y + kCardMargin));
    // The group makes all of the content one item, so GetItemRectMax after EndGroup gives the
    // bottom of the whole card and not that of its last line.
    ImGui::BeginGroup();
    // The wrap position counts from the window's left edge and not the screen's, hence
    // GetCursorPosX here although the card is placed in screen coordinates.
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width);
    ImGui::PushFont(text.font_at(FontFamily::Proportional, kCardTitleSize));
    panel_strong_text("Set up Corvane on this PC");
    ImGui::PopFont();
    ImGui::Dummy(ImVec2(0, 4.0f));
    panel_plain_text("Lets your other devices connect to this PC, including its sign-in screen. polkit asks for "
                 "permission once.");
    ImGui::Dummy(ImVec2(0, 10.0f));
    // Installing, Installed and Opening have no buttons, so this card cannot ask for a second
    // set-up while one is under way. Cancelled and Failed say what happened and give the buttons
    // back.
    std::visit(Overloaded{
                   [&](const Installing&) {
                       panel_spinner();
                       ImGui::TextUnformatted("Installing\u2026 answer polkit's prompt if it asks.");
                   },
                   [&](const Installed&) {
                       panel_spinner();
                       ImGui::TextUnformatted("Installed. Opening Corvane\u2026");
                   },
                   [&](const Opening&) {
                       panel_spinner();
                       ImGui::TextUnformatted("Installed. Opening Corvane\u2026");
                   },
                   [&](const Cancelled&) {
                       panel_warning_text("polkit's prompt was cancelled: nothing was installed.");
                       ImGui::Dummy(ImVec2(0, 6.0f));
                       draw_setup_buttons(not_now, request);
                   },
                   [&](const Failed& failed) {
                       panel_warning_text(text.shown(fmt::format("Setup did not finish: {}", failed.text)));
                       ImGui::Dummy(ImVec2(0, 6.0f));
                       draw_setup_buttons(not_now, request);
                   },
                   [&](const Idle&) { draw_setup_buttons(not_now, request); },
               },
               state.setup);
    ImGui::PopTextWrapPos();
    ImGui::EndGroup();
    const float bottom = ImGui::GetItemRectMax().y + kCardMargin;
    draw.ChannelsSetCurrent(0);
    draw.AddRectFilled(start, ImVec2(start.x + width + 2.0f * kCardMargin, bottom), IM_COL32(38, 44, 56, 255), 8.0f);
    draw.ChannelsMerge();
    // The fill reaches one margin below the content, which the layout does not know of. The cursor
    // goes to the card's lower left corner, and an item of no height but the card's full width
    // makes ImGui count the whole card, so that what follows starts below it.
    ImGui::SetCursorScreenPos(ImVec2(start.x, bottom));
    ImGui::Dummy(ImVec2(width + 2.0f * kCardMargin, 0.0f));
}

void draw_installed_card(std::optional<hosting::HostingRequest>& request) {
    ImGui::TextUnformatted("Corvane is installed on this PC.");
    if (ImGui::Button("Open installed Corvane")) request = hosting::hosting_request::OpenInstalled{};
}

void draw_looking_for_host() {
    panel_spinner();
    panel_weak_text("Looking for the host\u2026");
}

// A connected device is tested first: the row says "In use" even when the service is not
// connected. Only without a device does the service decide between "Ready" and "Not reachable".
void draw_host_status_row(const hosting::HostSummary& summary, const TextStyles& text) {
    const char* word = "Not reachable";
    ImU32 colour = kWarningColour;
    if (summary.connected_client) {
        word = "In use";
        colour = kReadyColour;
    } else if (summary.service_connected) {
        word = "Ready";
        colour = kReadyColour;
    }
    const ImVec2 at = ImGui::GetCursorScreenPos();
    const float line = ImGui::GetTextLineHeight();
    // The dot goes straight to the draw list, so the Dummy after it keeps its 10 points free
    // before the word.
    ImGui::GetWindowDrawList()->AddCircleFilled(ImVec2(at.x + 5.0f, at.y + line / 2.0f), 4.5f, colour);
    ImGui::Dummy(ImVec2(10.0f, line));
    ImGui::SameLine();
    panel_strong_text(word);
    ImGui::SameLine();
    panel_weak_text(
        text.shown(fmt::format("{} \u00b7 {}", summary.host_name, summary.as_service ? "system service" : "your host")));
}

void draw_connected_device(const std::string& name, std::optional<hosting::HostingRequest>& request,
                           const TextStyles& text) {
    ImGui::TextUnformatted(text.shown(fmt::format("{} is connected.", name)).c_str());
    ImGui::SameLine();
    if (ImGui::Button("Disconnect")) request = hosting::hosting_request::Disconnect{};
}

// Draws one paired device with its "Remove" button and turns a confirmed removal into a
// ForgetDevice request. remove_armed is shared by all rows and outlasts the frame, which is how
// the first click is remembered for the second.
void draw_device_entry(const hosting::HostDevice& device, int index, bool may_manage,
                       std::optional<std::string>& remove_armed, std::optional<hosting::HostingRequest>& request,
                       const TextStyles& text) {
    // Rows repeat the same button label, and ImGui tells widgets apart by ID, so each row's index
    // goes into its IDs.
    ImGui::PushID(index);
    RemoveDeviceButton button{.device = device, .may_manage = may_manage, .armed = remove_armed};
    // The button keeps the row's right end at every width the panel has, and the name and its
    // date wrap in what is left; a row too narrow for both has the button under them.
    const float row = ImGui::GetContentRegionAvail().x;
    const float button_width = remove_device_button_width(button);
    const float words = row - button_width - ImGui::GetStyle().ItemSpacing.x;
    // The button sits beside the words only if they get at least its own width. With a button of
    // 80 and a spacing of 8, a row of 300 leaves 212 and keeps both on one line; a row of 160
    // leaves 72, so the words get all 160 and the button goes below.
    const bool beside = words >= button_width;
    const float left = ImGui::GetCursorPosX();
    // Wrapped words can take several lines. As a group they are one item, so SameLine puts the
    // button at the height of the first line and not the last.
    ImGui::BeginGroup();
    ImGui::PushTextWrapPos(beside ? left + words : 0.0f);
    draw_paired_device_row(device, text, beside ? words : row);
    ImGui::PopTextWrapPos();
    ImGui::EndGroup();
    if (beside) ImGui::SameLine(left + row - button_width);
    draw_remove_device_button(button);
    // The button object lives only for this row and frame, so the id can be moved out of it.
    if (button.remove) request = hosting::hosting_request::ForgetDevice{.device_id = std::move(*button.remove)};
    // Under its own row: it connects now, and not after the host ends.
    if (device.not_saved) panel_warning_text(text.shown(*device.not_saved));
    ImGui::PopID();
}

// A host that marks no device says what it could not save in one sentence of its own.
bool devices_say_what_was_not_saved(const hosting::HostSummary& summary) {
    return std::ranges::any_of(summary.devices, [](const hosting::HostDevice& device) { return device.not_saved.has_value(); });
}

// Shows the host's present limit as the combo's text, even one that is not among the choices: 45
// reads "After 45 minutes" and no entry is marked. Choosing the entry already in force makes no
// request. EndCombo may be called only when BeginCombo gave true, hence the early return.
void draw_idle_minutes(std::uint32_t current, std::optional<hosting::HostingRequest>& request) {
    ImGui::TextUnformatted("End idle sessions");
    ImGui::SameLine();
    const auto shown = idle_minutes_text(current);
    if (!ImGui::BeginCombo("##corvane-idle-minutes", shown.c_str())) return;
    for (const std::uint32_t minutes : kIdleMinutesChoices) {
        const bool selected = minutes == current;
        if (ImGui::Selectable(idle_minutes_text(minutes).c_str(), selected) && !selected) {
            request = hosting::hosting_request::IdleMinutes{minutes};
        }
    }
    ImGui::EndCombo();
}

// Draws everything for a host that runs, from a summary it does not change. A click only makes a
// request; the new value shows once a later summary brings it.
void draw_running_section(const hosting::HostSummary& summary, std::optional<std::string>& remove_armed,
                          std::optional<hosting::HostingRequest>& request, const TextStyles& text) {
    draw_host_status_row(summary, text);
    if (!summary.service_connected && summary.service_error) {
        panel_weak_text(text.shown(fmt::format("Not connected to the Corvane service: {}", *summary.service_error)));
    }
    ImGui::Dummy(ImVec2(0, 8.0f));
    if (!summary.connected_client) panel_weak_text("No device is connected.");
    else draw_connected_device(*summary.connected_client, request, text);
    ImGui::Dummy(ImVec2(0, 10.0f));
    if (ImGui::Button("Show pairing code\u2026")) request = hosting::hosting_request::OpenPairing{};
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("Pair a phone, tablet or computer with this PC");
    ImGui::Dummy(ImVec2(0, 12.0f));
    panel_strong_text("Paired devices");
    ImGui::Dummy(ImVec2(0, 2.0f));
    for (std::size_t i = 0; i < summary.devices.size(); ++i) {
        draw_device_entry(summary.devices[i], static_cast<int>(i), summary.may_manage, remove_armed, request, text);
    }
    if (summary.devices.empty()) panel_weak_text("None yet.");
    // The problem is told once: under the rows it concerns if any is marked, otherwise here for
    // the whole list.
    if (summary.paired_problem && !devices_say_what_was_not_saved(summary)) {
        panel_warning_text(text.shown(*summary.paired_problem));
    }
    ImGui::Dummy(ImVec2(0, 12.0f));
    panel_strong_text("While a device is connected");
    ImGui::Dummy(ImVec2(0, 2.0f));
    // Without the right to manage, the settings stay clickable and their requests are made all the
    // same; only the tooltips and the closing line tell of the administrator.
    const char* asks = summary.may_manage ? "" : kAdministratorAsks;
    if (summary.can_cover) {
        // ImGui flips this copy, and the request carries the flipped value: with cover_screens
        // false, a click asks for CoverScreens{true}. In the next frame the box is set from the
        // summary again.
        bool cover = summary.cover_screens;
        if (ImGui::Checkbox("Cover this PC's screens", &cover)) request = hosting::hosting_request::CoverScreens{cover};
        if (ImGui::IsItemHovered()) {
            ImGui::SetTooltip("%s", fmt::format("Whoever is at this PC sees a cover, not the session{}", asks).c_str());
        }
    }
    bool lock = summary.lock_when_ended;
    if (ImGui::Checkbox("Lock this PC when it ends", &lock)) request = hosting::hosting_request::LockWhenEnded{lock};
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", fmt::format("Lock this PC when a session ends{}", asks).c_str());
    draw_idle_minutes(summary.idle_minutes, request);
    if (!summary.may_manage) panel_weak_text("Removing a device and changing these needs an administrator: polkit asks first.");
    if (summary.privacy_problem) panel_warning_text(text.shown(*summary.privacy_problem));
}

}  // namespace

// The four numbers of an area are its left, top, right and bottom edges, not a size. At 860 by 600
// the panel spans 520 to 860 and the list 0 to 520, both at full height; at 859 by 600 the panel
// has the rows 0 to 300 and the list 300 to 600.
HostListLayout host_list_layout(float width, float height) {
    if (width >= kSidePanelFrom) {
        return {.panel = {width - kSidePanelWidth, 0, width, height}, .list = {0, 0, width - kSidePanelWidth, height}};
    }
    const float top = height / 2.0f;
    return {.panel = {0, 0, width, top}, .list = {0, top, width, height}};
}

std::string idle_minutes_text(std::uint32_t minutes) {
    if (minutes == 0) return "Never";
    return fmt::format("After {} minutes", minutes);
}

void draw_setup_cards(const hosting::HostingState& state, bool& not_now,
                      std::optional<hosting::HostingRequest>& request, const TextStyles& text) {
    // The card is chosen once, before anything is drawn, so a click on "Not now" still finishes
    // this frame's card. The gap below belongs to each card, and with no card there is none.
    switch (card_for(state, not_now)) {
        case SetupCard::None: return;
        case SetupCard::SetUp:
            draw_setup_card(state, not_now, request, text);
            ImGui::Dummy(ImVec2(0, 10.0f));
            return;
        case SetupCard::Installed:
            draw_installed_card(request);
            ImGui::Dummy(ImVec2(0, 8.0f));
            return;
    }
}

std::optional<hosting::HostingRequest> draw_this_pc_panel(const hosting::HostingState& state, ThisPcPanelState panel,
                                                          const TextStyles& text) {
    std::optional<hosting::HostingRequest> request;
    ImGui::PushTextWrapPos(0.0f);
    ImGui::PushFont(text.font(TextStyle::Heading));
    ImGui::TextUnformatted("Hosting this PC");
    ImGui::PopFont();
    ImGui::Dummy(ImVec2(0, 8.0f));
    draw_setup_cards(state, panel.not_now, request, text);
    std::visit(Overloaded{
                   [&](const hosting::host_status::NotRunning&) {
                       panel_weak_text("Other devices cannot connect to this PC: Corvane is not set up to host here.");
                       // The way back from "Not now", drawn only while the card is hidden and a
                       // set-up is on offer. It makes no request: the cards for this frame are
                       // already drawn, so the card returns in the next one and the user still has
                       // to click "Install".
                       if (state.other_copy == kOfferSetUp && panel.not_now && ImGui::Button("Set up\u2026")) {
                           panel.not_now = false;
                       }
                   },
                   [&](const hosting::host_status::ServiceUnreachable& unreachable) {
                       panel_warning_text("The Corvane service is installed, and its host is not running.");
                       if (unreachable.why) {
                           // The service runs and noted why its host ended: starting it is no way out.
                           panel_warning_text(text.shown(fmt::format("It ended at its start: {}", *unreachable.why)));
                           panel_weak_text("The service starts it again, less often each time it ends at once.");
                       } else {
                           panel_weak_text(service_start_advice(platform::service_starting()));
                       }
                   },
                   [&](const hosting::host_status::NotAnswering& silent) {
                       // It runs: advice to start it, or to set hosting up, would not help.
                       panel_warning_text(fmt::format(
                           "The Corvane host on this PC has not answered since {}: it runs and holds its pipe, but "
                           "may be stopped or hung.",
                           local_time_text(silent.since, std::chrono::system_clock::now())));
                       panel_weak_text(silent.service ? "If it stays so, an administrator can end its process: the "
                                                        "Corvane service starts it again."
                                                      : "If it stays so, end its process and start it again.");
                   },
                   [&](const hosting::host_status::Unknown&) { draw_looking_for_host(); },
                   [&](const hosting::host_status::Running& running) {
                       draw_running_section(running.summary, panel.remove_armed, request, text);
                   },
               },
               state.status);
    // Independent of the status, so an error stays visible under whichever section was drawn.
    if (state.last_error) {
        ImGui::Dummy(ImVec2(0, 8.0f));
        panel_warning_text(text.shown(*state.last_error));
    }
    ImGui::PopTextWrapPos();
    return request;
}

}  // namespace corvane::client
