/*
 * Lays out the status window and the pairing pane from a PaneView, through a Painter whose `y`
 * moves down the pane as parts are added. The two content functions choose the state to show by a
 * fixed order of tests and leave the drawing to helpers. Layout must come out the same with the
 * painter's `drawing` off as on, because draw_request_card measures that way before it paints; a
 * helper that skips painting still has to move `y`.
 */
#include "draw/pane_content.hpp"

#include <algorithm>
#include <memory>

#include <fmt/format.h>
#include <qrencode.h>

namespace corvane::tray {

namespace {

// The paired devices the status window lists before it points to `corvane devices`.
constexpr std::size_t kListedDevices = 6;
constexpr int kMeasureLimit = 4000;

// ---- The status window ----

void draw_not_running(Painter& p, const PaneView& view) {
    // Tested first: while the host is still being asked, neither silence nor absence may be
    // claimed.
    if (view.waiting) {
        p.status_line(false, "Asking the Corvane host…", "");
        return;
    }
    if (view.silent_since) {
        // It runs: saying that it does not would send its owner to start one that is there.
        p.status_line(false, "The Corvane host does not answer", "");
        p.paragraph(fmt::format("It has not answered since {}: it runs and holds its pipe, but may be stopped or hung.",
                                *view.silent_since),
                    *p.fonts.body, p.palette.error);
        p.paragraph(view.service_host ? "If it stays so, an administrator can end its process: the system service "
                                        "CorvaneHost starts it again."
                                      : "If it stays so, end its process and start it again.",
                    *p.fonts.body, p.palette.text);
        p.paragraph("This window fills in as soon as it answers.", *p.fonts.small, p.palette.secondary);
        return;
    }
    p.status_line(false, "The Corvane host is not running", "");
    if (view.why_no_host) {
        p.paragraph(fmt::format("The system service CorvaneHost starts it, and it ended: {}. The service starts it again, "
                                "less often each time it ends at once.",
                                *view.why_no_host),
                    *p.fonts.body, p.palette.error);
    }
    p.paragraph("This window fills in as soon as it runs.", *p.fonts.small, p.palette.secondary);
}

std::string service_error_text(const std::string& error) {
    if (error == "forbidden") return "The service refused this host. Is this PC's clock right? It tries again every minute.";
    if (error == "replaced") {
        return "Another host with this PC's identity took its place at the service. This one stays away until it is started again.";
    }
    return fmt::format("The service does not take this host: {}.", error);
}

// Places the first row from its right end: the button, then the name in the room left of it, then
// the path. With p.px(n) as n, left 0 and a button starting at 300, the room is 290; a name 120
// wide ends at 120 and the path has 126 to 290.
void draw_session(Painter& p, const host::SessionInfo& session) {
    const auto b = p.button("Disconnect", action::Disconnect{}, true, false, p.left + p.width, p.y, false);
    const int room = b.left - p.px(10) - p.left;
    const int name_width = p.measure(*p.fonts.body_bold, session.client_name, room, kOneLine).width;
    const int name_right = p.left + std::min(room, name_width);
    p.text(session.client_name, *p.fonts.body_bold, p.palette.text, {p.left, p.y, name_right, b.bottom}, kOneLineMiddleCut);
    const auto via = fmt::format("via {}", session.path);
    const int via_left = name_right + p.px(6);
    p.text(via, *p.fonts.body, p.palette.secondary, {via_left, p.y, b.left - p.px(10), b.bottom}, kOneLineMiddleCut);
    if (session.paused) {
        const int via_width = p.measure(*p.fonts.body, via, kMeasureLimit, kOneLine).width;
        p.text("· video paused", *p.fonts.body, p.palette.warning, {via_left + via_width + p.px(6), p.y, b.left - p.px(10), b.bottom},
               kOneLineMiddleCut);
    }
    p.y = b.bottom + p.px(6);
    if (session.stream) {
        const auto& s = *session.stream;
        p.paragraph(fmt::format("{}×{} px · {} {} · target {} kbps", s.width, s.height, s.source, s.display, s.bitrate / 1000),
                    *p.fonts.body, p.palette.text);
        p.paragraph(fmt::format("Sending {:.1f} fps, {:.0f} kbps · RTT {} ms", s.fps, s.kbps, session.rtt_ms), *p.fonts.body,
                    p.palette.text);
    }
    if (session.client_fps || session.client_decode_ms) {
        p.paragraph(fmt::format("Client shows {:.1f} fps · decode {:.1f} ms · frame age {:.1f} ms", session.client_fps.value_or(0.0),
                                session.client_decode_ms.value_or(0.0), session.client_frame_age_ms.value_or(0.0)),
                    *p.fonts.body, p.palette.text);
    }
}

void draw_paired(Painter& p, const std::vector<host::Device>& paired) {
    if (paired.empty()) {
        p.paragraph("None. Show a pairing code and scan it with Corvane.", *p.fonts.body, p.palette.secondary);
        return;
    }
    for (std::size_t i = 0; i < std::min(paired.size(), kListedDevices); ++i) {
        const auto& device = paired[i];
        const auto b = p.button("Remove", action::Remove{device.device_id}, true, false, p.left + p.width, p.y, false);
        const int nh = p.measure(*p.fonts.body, device.name, kMeasureLimit, kOneLine).height;
        p.text(device.name, *p.fonts.body, p.palette.text, {p.left, p.y, b.left - p.px(10), p.y + nh}, kOneLineCut);
        std::string when;
        // Checked before the cast, as a time above the signed range would turn negative. Such a
        // time, like one format_local_date gives nothing for, leaves the entry without a date.
        if (device.paired_at && *device.paired_at <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            if (auto date = format_local_date(static_cast<std::int64_t>(*device.paired_at))) when = fmt::format(" · paired {}", *date);
        }
        p.text(fmt::format("{}…{}", short_device_id(device.device_id), when), *p.fonts.mono, p.palette.secondary,
               {p.left, p.y + nh, b.left - p.px(10), p.y + 2 * nh}, kOneLineCut);
        // The entry ends below the taller of its two text rows and its button: from y 100, with
        // rows of 16 and a button down to 128, `y` becomes 132.
        p.y = std::max(p.y + 2 * nh, b.bottom);
        // A device the host could not save connects now, and not after the host ends: said under it.
        if (device.not_saved) {
            p.y += p.px(2);
            p.paragraph(*device.not_saved, *p.fonts.small, p.palette.error);
        }
        p.y += p.px(6);
    }
    if (paired.size() > kListedDevices) {
        p.paragraph(fmt::format("And {} more: `corvane devices` lists them all.", paired.size() - kListedDevices), *p.fonts.small,
                    p.palette.secondary);
        // Those of them the host could not save are still said.
        for (std::size_t i = kListedDevices; i < paired.size(); ++i) {
            if (paired[i].not_saved) p.paragraph(*paired[i].not_saved, *p.fonts.small, p.palette.error);
        }
    }
}

void draw_snapshot(Painter& p, const host::Snapshot& s, const PaneView& view) {
    p.paragraph(s.as_service ? kept_running_text(view.service_starting) : "Running as you, while you are signed in.",
                *p.fonts.body, p.palette.secondary);
    p.paragraph(fmt::format("Service  {}", s.service_url), *p.fonts.mono, p.palette.secondary);
    p.paragraph(fmt::format("This PC  {} · device id {}…", s.host_name, short_device_id(s.device_id)), *p.fonts.mono,
                p.palette.secondary);
    p.y += p.px(4);
    p.status_line(s.service_connected, s.service_connected ? "Connected to the service" : "Connecting to the service…",
                  fmt::format("· {} session{}", s.sessions, s.sessions == 1 ? "" : "s"));
    if (s.service_error) p.paragraph(service_error_text(*s.service_error), *p.fonts.body, p.palette.error);

    p.divider();
    p.heading("Connected device");
    if (s.session) {
        draw_session(p, *s.session);
    } else {
        p.paragraph("None", *p.fonts.body, p.palette.secondary);
    }

    p.divider();
    p.heading("Capture");
    p.paragraph(fmt::format("Source: {} · Input: {}", s.source, s.input), *p.fonts.body, p.palette.secondary);

    p.divider();
    p.heading("Pairing");
    const auto b = p.button("Show pairing code…", action::ShowPairing{}, true, false, p.left, p.y, true);
    if (s.pairing_open) {
        p.text("Pairing is open.", *p.fonts.body, p.palette.secondary, {b.right + p.px(10), p.y, p.left + p.width, b.bottom},
               kOneLineMiddle);
    }
    p.y = b.bottom + p.px(6);
    // The same flag bars the pairing pane: while it is false, draw_pairing_content shows a refusal
    // instead of a request or a link.
    if (!s.may_manage) {
        p.paragraph("polkit asks for an administrator first: a device paired with this host can also use the lock screen and answer its prompts.",
                    *p.fonts.small, p.palette.secondary);
    }

    p.divider();
    p.heading("Paired devices");
    draw_paired(p, s.paired);

    if (!s.log.empty()) {
        p.divider();
        p.heading("Log");
        // One height, taken from a single letter, spaces the whole log, so lines keep an even step
        // whatever characters they hold.
        const int lh = p.measure(*p.fonts.mono, "X", kMeasureLimit, kOneLine).height;
        for (const auto& line : s.log) {
            p.text(shown_log_line(line), *p.fonts.mono, p.palette.secondary, {p.left, p.y, p.left + p.width, p.y + lh}, kOneLineCut);
            p.y += lh + 1;
        }
    }
}

// ---- The pairing pane ----

const ButtonSpec kCloseRow[] = {{action::Done{}, "Close", true, false}};
// Fixed rows can be constants because their actions name no device; the Deny and Approve row
// carries an id and is built at each draw.
const ButtonSpec kLinkRow[] = {{action::CopyLink{}, "Copy link", true, false}, {action::ClosePairing{}, "Close pairing", true, false}};
const ButtonSpec kDoneRow[] = {{action::Done{}, "Done", true, true}};
const ButtonSpec kClosedRow[] = {{action::ShowPairing{}, "Show pairing code", true, false}, {action::Done{}, "Close", true, false}};

void text_then_row(Painter& p, std::string_view text, FontFace& font, std::span<const ButtonSpec> row) {
    p.text_block(text, font, p.palette.text, 4);
    p.y += p.px(8);
    p.button_row(row);
}

// Works inside an inset of the shared painter and undoes it at the end: with p.px(n) as n, left 16
// and width 400 become 30 and 372, then 16 and 400 again. draw_request_card calls this twice, and
// without the undoing the second pass would be narrower than the card measured by the first.
void draw_pairing_request(Painter& p, const host::Request& request, bool approve_ready) {
    p.left += p.px(14);
    p.width -= p.px(28);
    p.y += p.px(14);
    // The name on one line at most, isolated so that its own direction stays inside its quotes.
    const auto name = cut_to_width(*p.fonts.body_bold, request.name, p.width);
    p.text_block(fmt::format("\u201C\u2068{}\u2069\u201D wants to pair with this PC.", name), *p.fonts.body_bold, p.palette.text, 4);
    p.text_block("Approve only if the device shows this code:", *p.fonts.body, p.palette.text, 4);
    const auto code = grouped_code(request.code);
    const int h = p.measure(*p.fonts.code, code, p.width, kOneLine).height;
    p.text(code, *p.fonts.code, p.palette.text, {p.left, p.y, p.left + p.width, p.y + h}, kOneLineCentred);
    p.y += h + p.px(4);
    p.text_block(fmt::format("Device {}… · expires in {} second{}", short_device_id(request.device_id), request.seconds_left,
                             request.seconds_left == 1 ? "" : "s"),
                 *p.fonts.small, p.palette.secondary, 4);
    p.y += p.px(6);
    // Both actions carry the id of the request drawn here, so a press decides about the device
    // whose code was shown. approve_ready goes to Approve alone; Deny does not depend on it.
    const ButtonSpec row[] = {{action::Deny{request.device_id}, "Deny", true, false},
                              {action::Approve{request.device_id}, "Approve", approve_ready, true}};
    p.button_row(row);
    p.left -= p.px(14);
    p.width += p.px(28);
    p.y += p.px(14) - p.px(4);
}

// The card's background has to lie under its content, yet its height is known only once the
// content is laid out. So the content runs once with drawing off to find the bottom, then the card
// is painted and the content runs again over it.
void draw_request_card(Painter& p, const host::Request& request, bool approve_ready) {
    const int top = p.y;
    const bool drawing = p.drawing;
    const auto zones = p.zones.size();
    p.drawing = false;
    draw_pairing_request(p, request, approve_ready);
    const int bottom = p.y;
    // Put back to the caller's value rather than to true, since the caller may itself be
    // measuring.
    p.drawing = drawing;
    // Drops the zones added by the measuring pass; if kept, they would stand beside those of the
    // second pass.
    p.zones.erase(p.zones.begin() + static_cast<std::ptrdiff_t>(zones), p.zones.end());
    p.y = top;
    p.round_rect({p.left, top, p.left + p.width, bottom}, p.palette.card, p.palette.card, 8);
    draw_pairing_request(p, request, approve_ready);
    p.y += p.px(4);
}

struct QrCodeFree {
    void operator()(QRcode* code) const { QRcode_free(code); }
};

void draw_qr_square(Painter& p, const std::string& link, int side) {
    // c_str() is read up to the first NUL, so a link holding one would be encoded short; it gets
    // no code instead. Version 0 lets the library pick the size, and a link it cannot encode
    // yields null, which draws nothing.
    const std::unique_ptr<QRcode, QrCodeFree> code(
        link.find('\0') == std::string::npos ? QRcode_encodeString(link.c_str(), 0, QR_ECLEVEL_L, QR_MODE_8, 1) : nullptr);
    if (!code || code->width <= 0) return;
    const int n = code->width;
    // Six more than the code's modules leaves three white ones at either side, and whole pixels
    // keep the modules equal. For 33 modules in 544 pixels, m is 544 / 39 = 13, 507 pixels are
    // drawn and the rest is split, giving an offset of 18.
    const int m = side / (n + 6);
    const int drawn = (n + 6) * m;
    const int offset = (side - drawn) / 2;
    const int x0 = p.left + (p.width - side) / 2 + offset;
    const int y0 = p.y + offset;
    p.fill_rect({x0, y0, x0 + drawn, y0 + drawn}, 0xFFFFFF);
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) {
            // The lowest bit marks a dark module; the others describe its role and must be masked
            // off.
            if ((code->data[i * n + j] & 1) == 0) continue;
            const int x = x0 + m * (j + 3);
            const int y = y0 + m * (i + 3);
            p.fill_rect({x, y, x + m, y + m}, 0x000000);
        }
    }
}

void draw_pairing_link(Painter& p, const PaneView& view, const std::string& link) {
    int side = p.px(544);
    // With p.px(n) as n, a limit of 600 gives 400, and one of 300 gives 100, which the next line
    // raises to 180: the lower bound wins over the height limit.
    if (view.height_limit) side = std::min(*view.height_limit - p.px(200), side);
    side = std::max(side, p.px(180));
    // Encoding is skipped while measuring; `y` moves by the same amount either way, also when no
    // code could be drawn.
    if (p.drawing) draw_qr_square(p, link, side);
    p.y += side + p.px(10);
    p.text_block("Scan with Corvane, or paste this link there:", *p.fonts.body, p.palette.text, 4);
    p.text_block(link, *p.fonts.mono, p.palette.secondary, 4);
    p.text_block("Open for 10 minutes, for one device.", *p.fonts.small, p.palette.secondary, 4);
    p.y += p.px(8);
    p.button_row(kLinkRow);
}

}  // namespace

// Takes off the parts of a log line in the order they stand: time, level, then the program's own
// target. `WARN corvane::tray: no pipe` becomes `WARN no pipe`, and the same line at INFO becomes
// `no pipe`.
std::string shown_log_line(std::string_view line) {
    std::string_view rest = line;
    const auto space = rest.find(' ');
    // A time stamp is told by its shape, not parsed: T at index 10, Z just before the first space,
    // and at least 20 characters up to that space.
    if (space != std::string_view::npos && space > 19 && rest.size() > 10 && rest[10] == 'T' && rest[space - 1] == 'Z') {
        rest.remove_prefix(space + 1);
    }
    std::string_view level;
    for (const std::string_view word : {"INFO", "WARN", "ERROR", "DEBUG", "TRACE"}) {
        if (rest.size() > word.size() && rest.starts_with(word) && rest[word.size()] == ' ') {
            level = word;
            rest.remove_prefix(word.size() + 1);
            break;
        }
    }
    // Without a level no target is looked for, so `corvane: ready` stays whole.
    if (level.empty()) return std::string(rest);
    if (const auto colon = rest.find(": "); colon != std::string_view::npos) {
        const auto target = rest.substr(0, colon);
        if (target.size() > 2 && (target.starts_with("corvane") || target.starts_with("jex")) &&
            target.find(' ') == std::string_view::npos) {
            rest.remove_prefix(colon + 2);
        }
    }
    if (level == "INFO") return std::string(rest);
    return fmt::format("{} {}", level, rest);
}

std::string kept_running_text(const std::optional<platform::ServiceStarting>& starting) {
    constexpr std::string_view kKept = "Kept running by the system service CorvaneHost";
    // When it is not known how the service starts, nothing is said about the time before sign-in.
    if (!starting) return fmt::format("{}, also while this PC is locked.", kKept);
    if (starting->with_the_system) return fmt::format("{}: also while this PC is locked, and before anyone signs in.", kKept);
    auto manager = starting->manager;
    // The name opens a sentence, so a first letter from a to z is made a capital: `systemd`
    // becomes `Systemd`. Another first character, or an empty name, is left as it is.
    if (!manager.empty() && manager[0] >= 'a' && manager[0] <= 'z') manager[0] = static_cast<char>(manager[0] - 'a' + 'A');
    return fmt::format("{}, also while this PC is locked. {} starts it only when this program asks: nothing starts it "
                       "before anyone signs in.",
                       kKept, manager);
}

std::string grouped_code(std::string_view code) {
    // Six bytes are sure to be six characters only in ASCII; otherwise a split after byte 3 could
    // cut a character in two. `123456` becomes `123 456`, and a code of another length is returned
    // unchanged.
    const bool ascii = std::ranges::all_of(code, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (code.size() != 6 || !ascii) return std::string(code);
    return fmt::format("{} {}", code.substr(0, 3), code.substr(3));
}

void draw_status_content(Painter& p, const PaneView& view) {
    p.heading("Link");
    if (view.snapshot == nullptr) {
        draw_not_running(p, view);
        return;
    }
    draw_snapshot(p, *view.snapshot, view);
}

// The order of tests decides: the refusal comes before the request and the link, so someone who
// may not manage sees neither. A request hides a link that is still set, and the paired note
// appears once there is neither.
void draw_pairing_content(Painter& p, const PaneView& view) {
    const auto* s = view.snapshot;
    if (s == nullptr) {
        text_then_row(p, view.waiting        ? "Asking the Corvane host…"
                         : view.silent_since ? fmt::format("The Corvane host has not answered since {}.", *view.silent_since)
                                             : "The Corvane host is not running.",
                      *p.fonts.body, kCloseRow);
    } else if (!s->may_manage) {
        text_then_row(p, "Pairing a device with this host takes an administrator.", *p.fonts.body, kCloseRow);
    } else if (s->request) {
        draw_request_card(p, *s->request, view.approve_ready);
    } else if (s->pairing_link) {
        draw_pairing_link(p, view, *s->pairing_link);
    } else if (view.paired_note) {
        p.text_block(*view.paired_note, *p.fonts.body_bold, p.palette.text, 4);
        p.y += p.px(8);
        p.button_row(kDoneRow);
    } else {
        p.paragraph("Pairing is closed.", *p.fonts.body, p.palette.text);
        p.y += p.px(8);
        p.button_row(kClosedRow);
    }
}

}  // namespace corvane::tray
