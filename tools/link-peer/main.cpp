// One end of a link, as its own process: a host (start_host, answering its sessions) or a client
// (connect_to_host), meeting through a signalling service; and the two-process link benchmark,
// which runs a service and a host process beside itself and measures as the client (bench_link
// starts it). The local demo and the end-to-end link tests run it too. Every line it prints is
// one plain sentence, so a person or a test can follow what happens. Its usage is kUsage below.
//
// The state folder keeps this device's identity and the host's paired devices as the host's own
// state folder does ("identity.bin", the identity secret under data protection, and
// "paired.json"), and the client's paired host ("host", "id service-url").
// The host echoes every control message and datagram it receives, and answers the control message
// {"t":"video","b":{"count":N,"size":S}} with N video frames of S bytes. With --video FILE (any
// number of them) it plays a host's video from files of video frame messages, each behind its
// length (big-endian u32): the first file's frames when a session opens, each next file's when
// the client asks for a keyframe. With --control FILE (any number of them, in the same layout)
// it then sends each file's control messages as they are, whatever their size or content, for
// tests of a hostile host. The client sends each
// --send, waits for its echo, and leaves; with --hold it stays, sends each line of its standard
// input as a control message, and leaves when its session ends or its standard input does.
// The viewer is a client without a window: it starts a client session with the host (`corvane
// run`), says hello with its viewport, decodes the video frames on the decoder thread, writes
// the first decoded picture as a PNG (default "first-picture.png" in its state folder), prints
// "first picture: PATH (WxH, frame N)" and ends with code 0 (with --picture K it keeps the K-th
// decoded picture instead, and says "picture K: ..."; with --until-bye it stays after its
// picture until the host says bye); without a picture within --wait-ms
// (30 s) or when the session ends first, it ends with code 3. With --measure-ms it goes on
// decoding that long after the first picture and prints the pictures a second it decoded, their
// age from the host's capture (through the session's estimate of the host's clock), the
// decoder's time a picture and the host encoder's time a frame from its stats (the pipeline
// benchmark reads these lines). With --sound it offers "audio" and, when the host's welcome grants
// it, plays the host's sound on this computer's default playback device through the window's
// speaker thread ("sound on"); with --mic it offers "mic" and, when granted, sends this computer's
// default recording device through the window's microphone thread ("microphone on", or
// "microphone: ERROR"). With --stay-ms it stays that long in the session after its picture before
// it leaves, with its sound still going. Each --feature offers one more feature word; the host's
// grant is printed as "features: WORD ...".
// For the pipeline benchmark, --stamps FILE (a developer's option, left out of the usage) reads
// the counter that frame_stamp.hpp draws from every picture decoded while it measures, and writes
// a line for each: the counter (or "-" where the picture holds none) and the CLOCK_MONOTONIC
// nanoseconds the picture was ready, so the benchmark sets them beside the times it drew them;
// it says "stamps: N pictures, M stamped".

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <ctime>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/signal_set.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "corvane/base/log.hpp"
#include "corvane/base/runtime.hpp"
#include "corvane/base/task.hpp"
#include "corvane/base/timer.hpp"
#include "corvane/client/client_session.hpp"
#include "corvane/link/client_connect.hpp"
#include "corvane/link/derived.hpp"
#include "corvane/link/hex.hpp"
#include "corvane/link/host_link.hpp"
#include "corvane/link/identity.hpp"
#include "corvane/link/pairing_link.hpp"
#include "corvane/protocol/video_frame.hpp"
#include "corvane/host/identity_file.hpp"
#include "corvane/host/saved_devices.hpp"
#include "corvane/platform/rgba_png.hpp"
#include "frame_stamp.hpp"
#include "media/decoder_thread.hpp"
#include "media/sound_threads.hpp"
#include "transport/link_connection.hpp"

namespace {

constexpr std::string_view kUsage =
    R"(usage: corvane-link-peer host --service URL --state DIR [--name NAME] [--pair]
                              [--approve auto|confirm|deny|ask] [--relay] [--loopback]
                              [--video FILE]... [--control FILE]...
       corvane-link-peer client --state DIR (--link LINK | --host ID --service URL) [--name NAME]
                              [--relay] [--loopback] [--send TEXT]... [--datagram TEXT]
                              [--wait-direct] [--hold] [--verbose] [--hello-wait-ms N]
       corvane-link-peer view --state DIR [--link LINK | --host ID --service URL] [--name NAME]
                              [--relay] [--loopback] [--out FILE] [--viewport WxH] [--picture N]
                              [--wait-ms N] [--measure-ms N] [--verbose] [--sound] [--mic]
                              [--stay-ms N] [--until-bye]
       corvane-link-peer bench [--frames N] [--frame-bytes N] [--round-trips N]
)";

using namespace corvane;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::mutex print_mutex;

template <class... Args>
void say(fmt::format_string<Args...> format, Args&&... args) {
    const auto line = fmt::format(format, std::forward<Args>(args)...);
    std::lock_guard lock(print_mutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// The link's own log lines, after "log: ".
class PrintedLog final : public log::Subscriber {
public:
    explicit PrintedLog(bool verbose) : verbose_(verbose) {}
    bool enabled(log::Level level, std::string_view) const override {
        return verbose_ || level >= log::Level::Info;
    }
    void write(log::Level, std::string_view, std::string_view message) override { say("log: {}", message); }

private:
    bool verbose_;
};

struct Options {
    std::string role;
    std::string service;
    fs::path state;
    std::string name;
    std::string link;
    std::string host;
    std::string approve = "auto";
    std::vector<std::string> sends;
    std::vector<std::string> features;
    std::vector<fs::path> videos;
    std::vector<fs::path> controls;
    std::optional<std::string> datagram;
    bool pair = false;
    bool relay = false;
    bool loopback = false;
    bool wait_direct = false;
    bool hold = false;
    bool verbose = false;
    std::size_t frames = 300;
    std::size_t frame_bytes = 100'000;
    std::size_t round_trips = 200;
    std::optional<Clock::duration> hello_wait;
    fs::path out;
    fs::path stamps;
    protocol::Viewport viewport{1920, 1080, 1.0, "window"};
    Clock::duration picture_wait = 30s;
    Clock::duration measure{};
    std::size_t picture = 1;
    bool sound = false;
    bool mic = false;
    Clock::duration stay{};
    bool until_bye = false;
};

// "WIDTHxHEIGHT", each a number from 1 to 16384.
protocol::Viewport parse_viewport(const std::string& text) {
    const auto x = text.find('x');
    const auto width = x == std::string::npos ? 0 : std::atoll(text.substr(0, x).c_str());
    const auto height = x == std::string::npos ? 0 : std::atoll(text.substr(x + 1).c_str());
    if (width < 1 || height < 1 || width > 16384 || height > 16384)
        throw std::runtime_error("--viewport takes WIDTHxHEIGHT, not " + text);
    return protocol::Viewport{width, height, 1.0, "window"};
}

// A count or a number of milliseconds: digits only.
std::size_t whole_number(const std::string& option, const std::string& text) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 12) {
        throw std::runtime_error(option + " takes a whole number, not " + text);
    }
    return std::stoul(text);
}

std::optional<Options> read_options(int argc, char** argv) {
    if (argc < 2) return std::nullopt;
    Options o;
    o.role = argv[1];
    for (int i = 2; i < argc; ++i) {
        const std::string word = argv[i];
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) throw std::runtime_error(word + " needs a value");
            return argv[++i];
        };
        const auto number = [&] { return whole_number(word, value()); };
        if (word == "--service") o.service = value();
        else if (word == "--state") o.state = value();
        else if (word == "--name") o.name = value();
        else if (word == "--link") o.link = value();
        else if (word == "--host") o.host = value();
        else if (word == "--approve") o.approve = value();
        else if (word == "--send") o.sends.push_back(value());
        else if (word == "--feature") o.features.push_back(value());
        else if (word == "--video") o.videos.push_back(value());
        else if (word == "--control") o.controls.push_back(value());
        else if (word == "--datagram") o.datagram = value();
        else if (word == "--frames") o.frames = number();
        else if (word == "--frame-bytes") o.frame_bytes = number();
        else if (word == "--round-trips") o.round_trips = number();
        else if (word == "--hello-wait-ms") o.hello_wait = std::chrono::milliseconds(number());
        else if (word == "--out") o.out = value();
        else if (word == "--stamps") o.stamps = value();
        else if (word == "--viewport") o.viewport = parse_viewport(value());
        else if (word == "--wait-ms") o.picture_wait = std::chrono::milliseconds(number());
        else if (word == "--measure-ms") o.measure = std::chrono::milliseconds(number());
        else if (word == "--picture") o.picture = std::max<std::size_t>(number(), 1);
        else if (word == "--stay-ms") o.stay = std::chrono::milliseconds(number());
        else if (word == "--sound") o.sound = true;
        else if (word == "--mic") o.mic = true;
        else if (word == "--until-bye") o.until_bye = true;
        else if (word == "--pair") o.pair = true;
        else if (word == "--relay") o.relay = true;
        else if (word == "--loopback") o.loopback = true;
        else if (word == "--wait-direct") o.wait_direct = true;
        else if (word == "--hold") o.hold = true;
        else if (word == "--verbose") o.verbose = true;
        else throw std::runtime_error("unknown option " + word + " (corvane-link-peer --help lists them)");
    }
    // Each end keeps its identity in its state folder; a host needs a service to meet clients on.
    if (o.role != "bench" && o.state.empty()) throw std::runtime_error(o.role + " needs --state DIR");
    if (o.role == "host" && o.service.empty()) throw std::runtime_error("host needs --service URL");
    return o;
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

void write_text(const fs::path& path, std::string_view text) {
    std::ofstream out(path, std::ios::trunc);
    out << text << '\n';
}

// This device's identity secret, made and stored on first use.
corvane::SecretBytes load_identity(const fs::path& state) {
    fs::create_directories(state);
    const auto identity = host::load_identity(host::StateDir{state, false});
    if (!identity) throw std::runtime_error(identity.error().chain_text());
    return corvane::SecretBytes(identity->secret());
}

std::vector<std::pair<std::string, std::string>> load_paired(const fs::path& state) {
    std::vector<std::pair<std::string, std::string>> paired;
    host::append_device_pairs(paired, host::load_saved_devices(state, host::kPairedFile));
    return paired;
}

// A device that completed pairing joins "paired.json", replacing an older record of it.
void save_paired(const fs::path& state, const std::string& device_id, const std::string& name) {
    auto devices = host::load_saved_devices(state, host::kPairedFile);
    host::remove_device_records(devices, device_id);
    devices.push_back({device_id, name, static_cast<std::uint64_t>(std::time(nullptr))});
    if (auto saved = host::save_saved_devices(state, host::kPairedFile, devices); !saved) {
        say("could not save the paired devices: {}", saved.error().chain_text());
    }
}

link::Bytes bytes_of(std::string_view text) { return link::Bytes(text.begin(), text.end()); }
std::string text_of(const link::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// ---- host ----

asio::awaitable<void> send_video(std::shared_ptr<link::LinkSession> session, std::shared_ptr<std::atomic<bool>> ended,
                                 std::size_t count, std::size_t size) {
    link::Bytes frame(size, 0x5a);
    for (std::size_t i = 0; i < count; ++i) {
        frame[0] = static_cast<std::uint8_t>(i);
        // A full queue refuses the frame: wait for room and offer it again, as a keyframe so that
        // it is taken whatever was dropped before.
        while (session->send_video_frame(frame, true)) {
            if (*ended) co_return;
            co_await sleep_for(1ms);
        }
    }
}

// The messages of a --video or --control file, each behind its big-endian u32 length.
std::vector<link::Bytes> read_message_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    const link::Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<link::Bytes> frames;
    for (std::size_t at = 0; at + 4 <= bytes.size();) {
        const std::size_t length = std::size_t{bytes[at]} << 24 | std::size_t{bytes[at + 1]} << 16 |
                                   std::size_t{bytes[at + 2]} << 8 | bytes[at + 3];
        at += 4;
        if (length > bytes.size() - at) throw std::runtime_error("a frame runs past the end of " + path.string());
        frames.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                            bytes.begin() + static_cast<std::ptrdiff_t>(at + length));
        at += length;
    }
    return frames;
}

// Sends the next --video file's frames, if one is left; says how many.
void play_next_video(link::LinkSession& session, const std::vector<fs::path>& videos, std::size_t& played) {
    if (played >= videos.size()) return;
    const auto frames = read_message_file(videos[played++]);
    for (const auto& frame : frames) {
        const auto decoded = protocol::decode_video_frame(frame);
        const bool keyframe = decoded && decoded->keyframe;
        if (session.send_video_frame(frame, keyframe)) say("video file {}: a frame was not sent", played);
    }
    say("video file {}: {} frames sent", played, frames.size());
}

// Sends every --control file's messages, in order, each whole whatever it holds.
asio::awaitable<void> send_control_files(std::shared_ptr<link::LinkSession> session, std::vector<fs::path> files) {
    for (std::size_t i = 0; i < files.size(); ++i) {
        const auto messages = read_message_file(files[i]);
        std::size_t sent = 0;
        for (auto& message : messages) {
            if (!co_await session->send_control(std::move(message))) break;
            ++sent;
        }
        say("control file {}: {} of {} messages sent", i + 1, sent, messages.size());
    }
}

asio::awaitable<void> serve_session(std::shared_ptr<link::LinkSession> session, std::vector<fs::path> videos,
                                    std::vector<fs::path> controls) {
    const auto executor = co_await asio::this_coro::executor;
    auto events = session->take_event_receiver();
    const auto peer = session->peer_info();
    const auto ended_flag = std::make_shared<std::atomic<bool>>(false);
    say("session with {} open", peer.second);
    std::size_t played = 0;
    play_next_video(*session, videos, played);
    if (!controls.empty()) spawn(executor, send_control_files(session, std::move(controls)), "control files");
    for (;;) {
        auto event = co_await events->recv();
        if (!event) break;
        if (auto* control = std::get_if<link::LinkEvent::Control>(&event->value)) {
            const auto text = text_of(control->bytes);
            const auto value = nlohmann::json::parse(text, nullptr, false);
            if (value.is_object() && value.value("t", "") == "video") {
                const auto body = value.value("b", nlohmann::json::object());
                spawn(executor, send_video(session, ended_flag, body.value("count", 0u), body.value("size", 1000u)),
                      "video");
                continue;
            }
            say("client says: {}", text);
            if (value.is_object() && value.value("t", "") == "keyframe") play_next_video(*session, videos, played);
            const auto sent = co_await session->send_control(std::move(control->bytes));
            (void)sent;
        } else if (auto* datagram = std::get_if<link::LinkEvent::Datagram>(&event->value)) {
            session->send_datagram(datagram->bytes);
        } else if (auto* path = std::get_if<link::LinkEvent::Path>(&event->value)) {
            say("path: {}", link::debug_text(path->kind));
        } else if (auto* ended = std::get_if<link::LinkEvent::Ended>(&event->value)) {
            *ended_flag = true;
            say("session ended: {}", ended->reason);
        }
    }
    *ended_flag = true;
}

// "ask": the person at the console answers.
asio::awaitable<void> ask_person(Runtime& runtime, link::HostLink link, std::string device) {
    say("approve this device? [y/n]");
    const auto answer = co_await runtime.spawn_blocking([] {
        std::string line;
        std::getline(std::cin, line);
        return line;
    });
    if (answer == "y" || answer == "yes") link.approve_pairing(device);
    else link.deny_pairing(device);
}

// The host's end: Ctrl+C or SIGTERM (code 0), or the service giving its room to another host
// with this identity (code 1).
class HostEnd {
public:
    void end(int code) {
        std::lock_guard lock(mutex_);
        if (ended_) return;
        ended_ = code;
        promise_.set_value();
    }
    int wait() {
        promise_.get_future().wait();
        std::lock_guard lock(mutex_);
        return *ended_;
    }

private:
    std::mutex mutex_;
    std::promise<void> promise_;
    std::optional<int> ended_;
};

asio::awaitable<void> run_host_events(Runtime& runtime, const Options& o, link::StartedHost started, HostEnd& end) {
    const auto executor = co_await asio::this_coro::executor;
    bool connected = false;
    for (;;) {
        auto event = co_await started.events.recv();
        if (!event) co_return;
        if (auto* status = std::get_if<link::host_event::Status>(&*event)) {
            if (status->status.service_connected != connected) {
                connected = status->status.service_connected;
                say("service: {}", connected ? "connected" : "not connected");
            }
            if (status->status.service_error) say("service error: {}", *status->status.service_error);
            // The link host gives up its room for good then: nothing is left to serve.
            if (status->status.service_error == "replaced") end.end(1);
        } else if (auto* request = std::get_if<link::host_event::PairingRequest>(&*event)) {
            say("pairing request from {}: code {}", request->name, request->code);
            if (o.approve == "confirm") started.link.approve_pairing(request->device_id);
            else if (o.approve == "deny") started.link.deny_pairing(request->device_id);
            else if (o.approve == "ask") spawn(executor, ask_person(runtime, started.link, request->device_id), "ask");
        } else if (auto* gone = std::get_if<link::host_event::RequestGone>(&*event)) {
            say("pairing request of {} ended", gone->device_id.substr(0, 8));
        } else if (auto* paired = std::get_if<link::host_event::Paired>(&*event)) {
            say("paired with {}", paired->name);
            save_paired(o.state, paired->device_id, paired->name);
        } else if (auto* session = std::get_if<link::host_event::Session>(&*event)) {
            spawn(executor, serve_session(session->session, o.videos, o.controls), "session");
        }
    }
}

int run_host(const Options& o) {
    Runtime runtime({.name = "corvane-link", .workers = 2});
    link::HostConfig config;
    config.identity_secret = load_identity(o.state);
    config.service_url = o.service;
    config.device_name = o.name.empty() ? "Demo host" : o.name;
    config.paired_devices = load_paired(o.state);
    config.auto_approve_pairing = o.approve == "auto";
    config.allow_loopback = o.loopback;
    config.force_relay = o.relay;
    // The demo stays on this computer: no STUN servers outside it.
    config.stun_servers = {"", ""};
    const bool pairing = o.pair || config.paired_devices.empty();
    auto started = link::start_host(runtime.executor(), std::move(config));
    if (!started) {
        say("could not start the host: {}", fmt_connect_error(started.error()));
        return 2;
    }
    auto link = started->link;
    if (auto running = link::start_host_tasks(runtime, link); !running) {
        say("could not start the host: {}", fmt_connect_error(running.error()));
        return 2;
    }
    if (pairing) say("pairing link: {}", link.open_pairing());
    HostEnd end;
    auto events = runtime.spawn(run_host_events(runtime, o, std::move(*started), end), "host events");

    asio::signal_set signals(runtime.executor(), SIGINT, SIGTERM);
    signals.async_wait([&](const error_code& error, int) {
        if (!error) end.end(0);
    });
    const int code = end.wait();
    signals.cancel();
    say("host stopping");
    link.shutdown_host();
    std::this_thread::sleep_for(500ms);
    return code;
}

// ---- client ----

struct ClientRun {
    std::shared_ptr<link::LinkSession> session;
    Receiver<link::LinkEvent> events;
    Clock::duration connect_time{};
};

std::string device_name(const Options& o) {
    if (!o.name.empty()) return o.name;
    return o.role == "view" ? "Demo viewer" : "Demo client";
}

struct ConnectedLink {
    std::shared_ptr<link::LinkSession> session;
    Clock::duration connect_time{};
};

// Connects by the pairing link when there is one, else to the saved (or given) host; the
// session's events are still the session's to hand out.
std::optional<ConnectedLink> connect_link(Runtime& runtime, const Options& o, link::ClientOptions options = {}) {
    link::ConnectRequest request;
    request.identity_secret = load_identity(o.state);
    request.device_name = device_name(o);
    request.loopback = o.loopback;
    request.relay = o.relay;
    if (!o.link.empty()) {
        const auto invitation = link::parse_pairing_link(o.link);
        if (!invitation) {
            say("could not connect: {}", fmt_connect_error(invitation.error()));
            return std::nullopt;
        }
        request.service_url = std::string(invitation->service_url.buffer());
        request.host_id = invitation->host.text();
        request.pairing_secret.emplace(invitation->secret.view());
        say("pairing with {}: compare the code {}", invitation->host_name,
            link::pairing_code(invitation->host, link::identity_from_secret(request.identity_secret.view())->device_id()));
        say("waiting for the host to approve this device: someone at the host answers its question (\"Allow it to "
            "control this PC?\")");
    } else {
        request.service_url = o.service;
        request.host_id = o.host;
        if (request.host_id.empty()) {
            const auto saved = read_text(o.state / "host");
            if (saved.empty()) {
                say("could not connect: this device has not paired with a host yet: give --link LINK (a host's pairing "
                    "link), or --host ID --service URL");
                return std::nullopt;
            }
            const auto space = saved.find(' ');
            request.host_id = saved.substr(0, space);
            if (request.service_url.empty() && space != std::string::npos) request.service_url = saved.substr(space + 1);
        }
    }
    const auto host_id = request.host_id;
    const auto service_url = request.service_url;
    const auto start = Clock::now();
    auto connected = runtime.block_on(link::connect_to_host(runtime, std::move(request), std::move(options)));
    if (!connected) {
        say("could not connect: {}", fmt_connect_error(connected.error()));
        return std::nullopt;
    }
    const auto took = Clock::now() - start;
    auto session = std::move(*connected);
    write_text(o.state / "host", host_id + " " + service_url);
    say("connected to {} over the relay", session->peer_info().second);
    return ConnectedLink{session, took};
}

std::optional<ClientRun> connect_client(Runtime& runtime, const Options& o, link::ClientOptions options = {}) {
    auto connected = connect_link(runtime, o, std::move(options));
    if (!connected) return std::nullopt;
    return ClientRun{connected->session, std::move(*connected->session->take_event_receiver()), connected->connect_time};
}

// How long a session that is only opened and closed stays open, for the host's session to take
// it.
constexpr auto kHostTakesSession = 1s;

// The next event that is not a path change (those are printed), within `limit`.
std::optional<link::LinkEvent> next_event(Runtime& runtime, ClientRun& run, Clock::duration limit = 20s) {
    for (;;) {
        auto event = runtime.block_on(run.events.recv_for(limit));
        if (!event || !*event) return std::nullopt;
        if (auto* path = std::get_if<link::LinkEvent::Path>(&(*event)->value)) {
            say("path: {}", link::debug_text(path->kind));
            continue;
        }
        if (auto* ended = std::get_if<link::LinkEvent::Ended>(&(*event)->value)) say("session ended: {}", ended->reason);
        return std::move(**event);
    }
}

bool wait_direct(Runtime& runtime, ClientRun& run, Clock::duration limit) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        auto event = runtime.block_on(run.events.recv_for(deadline - Clock::now()));
        if (!event || !*event) return false;
        if (auto* path = std::get_if<link::LinkEvent::Path>(&(*event)->value)) {
            say("path: {}", link::debug_text(path->kind));
            if (path->kind != link::PathKind::Relay) return true;
        }
    }
    return false;
}

int run_client(const Options& o) {
    Runtime runtime({.name = "corvane-link", .workers = 2});
    link::ClientOptions options;
    options.stun_servers = {"", ""};
    if (o.hello_wait) options.times.hello = options.times.pairing_hello = *o.hello_wait;
    auto run = connect_client(runtime, o, std::move(options));
    if (!run) return 2;
    if (o.wait_direct && !wait_direct(runtime, *run, 20s)) say("no direct path");
    for (const auto& text : o.sends) {
        runtime.block_on(run->session->send_control(bytes_of(text)));
        auto answer = next_event(runtime, *run);
        if (!answer) break;
        if (auto* control = std::get_if<link::LinkEvent::Control>(&answer->value)) say("host says: {}", text_of(control->bytes));
    }
    if (o.datagram) {
        run->session->send_datagram(bytes_of(*o.datagram));
        auto answer = next_event(runtime, *run, 5s);
        if (answer) {
            if (auto* datagram = std::get_if<link::LinkEvent::Datagram>(&answer->value))
                say("host echoed the datagram: {}", text_of(datagram->bytes));
        }
    }
    if (o.hold) {
        // Until the session ends: each line of standard input goes to the host as a control
        // message, and its end ends the session from here.
        auto reader = std::thread([&runtime, session = run->session] {
            std::string line;
            while (std::getline(std::cin, line)) runtime.block_on(session->send_control(bytes_of(line)));
            session->close_session();
        });
        reader.detach();
        for (;;) {
            auto event = runtime.block_on(run->events.recv());
            if (!event) break;
            if (auto* path = std::get_if<link::LinkEvent::Path>(&event->value)) say("path: {}", link::debug_text(path->kind));
            if (auto* control = std::get_if<link::LinkEvent::Control>(&event->value)) say("host says: {}", text_of(control->bytes));
            if (auto* ended = std::get_if<link::LinkEvent::Ended>(&event->value)) {
                say("session ended: {}", ended->reason);
                break;
            }
        }
        return 0;
    }
    // The host starts the session (and keeps a new pairing) only once its session has taken the
    // control stream and read its opening byte. The byte's acknowledgement is not that: the
    // host's transport acknowledges it on arrival, and a close that follows at once can end the
    // connection before the host's session takes the stream (on a busy machine it did, and the
    // host kept no pairing). So the session stays open a while longer, unless the host ends it.
    (void)runtime.block_on(finishes_within(5s, run->session->connection()->flushed()));
    (void)next_event(runtime, *run, kHostTakesSession);
    run->session->close_session();
    runtime.block_on(sleep_for(200ms));
    return 0;
}

// ---- viewer ----

// The decoder thread's results, for the thread that waits for a picture: the first picture is
// kept, each error text is printed when it differs from the one before and asks the host for a
// keyframe, and every picture's
// age (capture on the host to decoded here) and decoding time is noted for --measure-ms, with its
// stamp for --stamps.
class PictureBox {
public:
    // When the picture was ready, by the clock the benchmark's drawing reads too.
    struct Stamp {
        std::optional<std::uint16_t> counter;
        std::int64_t ready_ns = 0;
    };

    PictureBox(std::shared_ptr<client::ClientSession> session, std::size_t keep, bool read_stamps)
        : session_(std::move(session)), keep_(keep), read_stamps_(read_stamps) {}

    void put(client::DecoderResult result) {
        if (auto* picture = std::get_if<client::DecodedPicture>(&result)) {
            std::optional<Stamp> stamp;
            if (read_stamps_) {
                timespec now{};
                ::clock_gettime(CLOCK_MONOTONIC, &now);
                stamp = Stamp{peer::read_stamp(picture->rgba, picture->width, picture->height),
                              static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec};
            }
            // The session's estimate of the host's clock; the same clock before its first pong.
            const auto age = session_->clock_offset(picture->capture_time).value_or(
                ms(std::chrono::system_clock::now().time_since_epoch() - std::chrono::microseconds(picture->capture_time)));
            std::lock_guard lock(mutex_);
            ++pictures_;
            ages_ms_.push_back(age);
            decode_ms_.push_back(picture->decode_ms);
            decode_cpu_ms_.push_back(picture->decode_cpu_ms);
            if (stamp) stamps_.push_back(*stamp);
            if (++seen_ == keep_) kept_ = std::move(*picture);
            return;
        }
        {
            std::lock_guard lock(mutex_);
            auto& text = std::get<std::string>(result);
            if (text != last_error_) say("decoder: {}", text);
            last_error_ = std::move(text);
        }
        // As the window does for every error text: the next keyframe starts the picture again
        // (the session asks at most once per 500 ms).
        session_->ask_for_keyframe();
    }
    // The picture to keep, once decoded.
    std::optional<client::DecodedPicture> take_kept() {
        std::lock_guard lock(mutex_);
        return std::exchange(kept_, std::nullopt);
    }
    // Starts the count afresh.
    void restart() {
        std::lock_guard lock(mutex_);
        pictures_ = 0;
        ages_ms_.clear();
        decode_ms_.clear();
        decode_cpu_ms_.clear();
        stamps_.clear();
    }
    struct Figures {
        std::size_t pictures = 0;
        std::vector<double> ages_ms;
        std::vector<double> decode_ms;
        std::vector<double> decode_cpu_ms;
        std::vector<Stamp> stamps;
    };
    Figures figures() {
        std::lock_guard lock(mutex_);
        return {pictures_, ages_ms_, decode_ms_, decode_cpu_ms_, stamps_};
    }

private:
    static double ms(std::chrono::system_clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

    const std::shared_ptr<client::ClientSession> session_;
    const std::size_t keep_;
    const bool read_stamps_;
    std::mutex mutex_;
    std::size_t seen_ = 0;
    std::optional<client::DecodedPicture> kept_;
    std::size_t pictures_ = 0;
    std::vector<double> ages_ms_;
    std::vector<double> decode_ms_;
    std::vector<double> decode_cpu_ms_;
    std::vector<Stamp> stamps_;
    std::string last_error_;
};

void say_stream(std::string_view what, const protocol::StreamDescription& stream) {
    say("{}: {} {}x{} at {} fps, {} bit/s, source {}", what, stream.codec, stream.width, stream.height, stream.fps,
        stream.bitrate, stream.source);
}

Status write_picture(const fs::path& path, const client::DecodedPicture& picture) {
    const auto png = platform::encode_rgba_png(static_cast<std::uint32_t>(picture.width),
                                           static_cast<std::uint32_t>(picture.height), picture.rgba);
    if (!png) return fail("the picture of {}x{} could not be made a PNG", picture.width, picture.height);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(png->data()), static_cast<std::streamsize>(png->size()));
    out.close();
    if (!out) return fail("could not write {}", path.string());
    return {};
}

// A line a picture: its counter or "-", and the nanoseconds it was ready.
Status write_stamps(const fs::path& path, const std::vector<PictureBox::Stamp>& stamps) {
    std::ofstream out(path, std::ios::trunc);
    for (const auto& stamp : stamps) {
        out << (stamp.counter ? std::to_string(*stamp.counter) : std::string("-")) << ' ' << stamp.ready_ns << '\n';
    }
    out.close();
    if (!out) return fail("could not write {}", path.string());
    return {};
}

double quantile(std::vector<double> values, double q) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(q * static_cast<double>(values.size())))];
}

double mean(const std::vector<double>& values) {
    double sum = 0;
    for (const double value : values) sum += value;
    return values.empty() ? 0 : sum / static_cast<double>(values.size());
}

// The viewer's sound devices, as the window switches them at the host's welcome: the speaker
// plays what the session queued, the microphone feeds the session's encoder.
struct ViewerSound {
    std::optional<client::Speaker> speaker;
    std::optional<client::SoundThread> recorder;

    void start(const Options& o, const std::shared_ptr<client::ClientSession>& session,
               const std::vector<std::string>& host_features) {
        const auto offered = [&](std::string_view word) {
            return std::ranges::find(host_features, word) != host_features.end();
        };
        if (o.sound && offered("audio") && !speaker) {
            client::Speaker started = client::make_speaker().value();
            auto playing = client::start_speaker(started, [session](std::span<std::int16_t> buffer) {
                return session->fill_playback(buffer);
            });
            if (!playing) {
                say("sound: {}", playing.error().chain_text());
            } else {
                speaker = std::move(started);
                session->set_sound(true);
                say("sound on");
            }
        }
        if (o.mic && offered("mic") && !recorder) {
            auto started = client::start_microphone([session](std::span<const std::int16_t> samples) {
                session->send_microphone(samples);
            });
            if (!started) {
                say("microphone: {}", started.error().chain_text());
                return;
            }
            session->set_microphone(true);
            recorder.emplace(std::move(*started));
            say("microphone on");
        }
    }
};

int run_view(const Options& o) {
    Runtime runtime({.name = "corvane-link", .workers = 2});
    link::ClientOptions link_options;
    link_options.stun_servers = {"", ""};
    auto connected = connect_link(runtime, o, std::move(link_options));
    if (!connected) return 2;
    client::ConnectOptions options;
    options.device_name = device_name(o);
    options.platform = "linux";
    options.viewport = o.viewport;
    if (o.sound) options.features.push_back("audio");
    if (o.mic) options.features.push_back("mic");
    options.features.insert(options.features.end(), o.features.begin(), o.features.end());
    auto started = client::start_session(runtime.executor(), connected->session, std::move(options));
    if (!started) {
        say("could not start the session");
        return 2;
    }
    auto session = started->session;
    auto& events = started->events;
    say("hello sent with a viewport of {}x{}", o.viewport.width, o.viewport.height);

    const auto box = std::make_shared<PictureBox>(session, o.picture, !o.stamps.empty());
    auto decoder = client::spawn_decoder([box](client::DecoderResult result) { box->put(std::move(result)); });
    ViewerSound sound;
    const auto leave = [&](int code) {
        // The devices stop first: nothing is sent after the bye.
        sound = ViewerSound{};
        session->end_session();
        runtime.block_on(sleep_for(200ms));
        return code;
    };
    // The frame numbers by capture time: a decoded picture carries only the latter.
    std::map<std::uint64_t, std::uint32_t> frame_numbers;
    std::vector<double> host_codec_ms;
    std::size_t frames = 0;
    std::optional<Clock::time_point> measure_start;
    bool pictured = false;
    bool host_said_bye = false;
    auto deadline = Clock::now() + o.picture_wait;
    while (Clock::now() < deadline) {
        if (auto picture = box->take_kept()) {
            const auto path = o.out.empty() ? o.state / "first-picture.png" : o.out;
            if (auto written = write_picture(path, *picture); !written) {
                say("could not keep the picture: {}", written.error().chain_text());
                return leave(3);
            }
            const auto number = frame_numbers.find(picture->capture_time);
            say("{}: {} ({}x{}, frame {})", o.picture == 1 ? std::string("first picture") : fmt::format("picture {}", o.picture),
                fs::absolute(path).string(), picture->width, picture->height,
                number == frame_numbers.end() ? std::string("?") : std::to_string(number->second));
            pictured = true;
            if (o.until_bye && !host_said_bye) continue;
            if (o.measure == Clock::duration::zero() && o.stay == Clock::duration::zero()) return leave(0);
            box->restart();
            host_codec_ms.clear();
            measure_start = Clock::now();
            deadline = *measure_start + std::max(o.measure, o.stay);
        }
        auto event = runtime.block_on(events.recv_for(10ms));
        if (!event) continue;
        if (!*event) break;
        auto& value = (*event)->value;
        if (auto* welcome = std::get_if<client::ClientEvent::Welcome>(&value)) {
            say("welcome from {}", welcome->welcome.host_name);
            say("features: {}", fmt::join(welcome->welcome.features, " "));
            say_stream("stream", welcome->welcome.stream);
            sound.start(o, session, welcome->welcome.features);
        } else if (auto* stream = std::get_if<client::ClientEvent::Stream>(&value)) {
            say_stream("new stream", stream->stream);
        } else if (auto* video = std::get_if<client::ClientEvent::Video>(&value)) {
            if (frames++ == 0) say("first video frame: {}x{}", video->frame.width, video->frame.height);
            if (!measure_start) frame_numbers[video->frame.capture_time_us] = video->frame.frame_number;
            // A decoder that has fallen behind drops frames to the next keyframe: ask for it.
            if (decoder.submit_frame(std::move(video->frame)) == client::SubmitResult::Dropped) session->ask_for_keyframe();
        } else if (auto* stats = std::get_if<client::ClientEvent::Stats>(&value)) {
            if (stats->report.codec_ms) host_codec_ms.push_back(*stats->report.codec_ms);
        } else if (auto* bye = std::get_if<client::ClientEvent::Bye>(&value)) {
            say("host says bye: {}", bye->reason);
            host_said_bye = true;
            if (o.until_bye && pictured && !measure_start) return leave(0);
        } else if (auto* ended = std::get_if<client::ClientEvent::Ended>(&value)) {
            say("session ended: {}", ended->reason);
            return 3;
        }
    }
    if (pictured && !measure_start) {
        say("no bye: the host said none in {} ms", std::chrono::duration_cast<std::chrono::milliseconds>(o.picture_wait).count());
        return leave(3);
    }
    if (!measure_start) {
        say("no picture: {} video frames in {} ms", frames,
            std::chrono::duration_cast<std::chrono::milliseconds>(o.picture_wait).count());
        return leave(3);
    }
    if (o.measure == Clock::duration::zero()) return leave(0);
    const auto figures = box->figures();
    const double seconds = std::chrono::duration<double>(Clock::now() - *measure_start).count();
    say("measured: {} pictures in {:.2f} s: {:.1f} fps", figures.pictures, seconds,
        static_cast<double>(figures.pictures) / seconds);
    say("picture age: median {:.2f} ms, p95 {:.2f} ms (host capture to decoded picture)", quantile(figures.ages_ms, 0.5),
        quantile(figures.ages_ms, 0.95));
    say("decoder: {:.2f} ms a picture", mean(figures.decode_ms));
    say("decoder median: {:.2f} ms a picture", quantile(figures.decode_ms, 0.5));
    // The decoder thread's processor time: what decoding costs, however busy the machine.
    say("decoder processor median: {:.2f} ms a picture", quantile(figures.decode_cpu_ms, 0.5));
    if (host_codec_ms.empty()) say("host encoder: no figure");
    else say("host encoder: {:.2f} ms a frame, median {:.2f} ms", mean(host_codec_ms), quantile(host_codec_ms, 0.5));
    if (!o.stamps.empty()) {
        if (auto written = write_stamps(o.stamps, figures.stamps); !written) {
            say("could not keep the stamps: {}", written.error().chain_text());
            return leave(3);
        }
        const auto stamped = std::ranges::count_if(figures.stamps, [](const auto& s) { return s.counter.has_value(); });
        say("stamps: {} pictures, {} stamped", figures.stamps.size(), stamped);
    }
    return leave(0);
}

// ---- benchmark ----

fs::path own_folder() { return fs::read_symlink("/proc/self/exe").parent_path(); }

// A child process that ends with this one; its first output line is read by `first_line`.
class Child {
public:
    explicit Child(std::vector<std::string> args) {
        std::vector<char*> argv;
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        int out[2];
        if (pipe(out) != 0) throw std::runtime_error("pipe failed");
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            dup2(out[1], STDOUT_FILENO);
            close(out[0]);
            close(out[1]);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(out[1]);
        out_ = fdopen(out[0], "r");
    }
    ~Child() {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        if (out_) fclose(out_);
    }
    // The next line it printed that starts with `prefix`, without it.
    std::string line_starting(std::string_view prefix) {
        char buffer[4096];
        while (fgets(buffer, sizeof buffer, out_)) {
            std::string line(buffer);
            if (!line.empty() && line.back() == '\n') line.pop_back();
            if (line.starts_with(prefix)) return line.substr(prefix.size());
        }
        throw std::runtime_error(fmt::format("the child ended before printing {}", prefix));
    }

private:
    pid_t pid_ = -1;
    FILE* out_ = nullptr;
};

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double control_round_trip(Runtime& runtime, ClientRun& run, std::size_t count) {
    std::vector<double> times;
    for (std::size_t i = 0; i < count; ++i) {
        const auto start = Clock::now();
        runtime.block_on(run.session->send_control(bytes_of(fmt::format(R"({{"t":"ping","b":{{"n":{}}}}})", i))));
        auto answer = next_event(runtime, run, 5s);
        if (!answer || !std::holds_alternative<link::LinkEvent::Control>(answer->value)) break;
        times.push_back(ms(Clock::now() - start));
    }
    return median(times);
}

std::pair<double, std::size_t> datagram_round_trip(Runtime& runtime, ClientRun& run, std::size_t count) {
    std::vector<double> times;
    std::size_t lost = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const auto start = Clock::now();
        run.session->send_datagram(link::Bytes(100, static_cast<std::uint8_t>(i)));
        auto answer = next_event(runtime, run, 500ms);
        if (!answer || !std::holds_alternative<link::LinkEvent::Datagram>(answer->value)) {
            ++lost;
            continue;
        }
        times.push_back(ms(Clock::now() - start));
    }
    return {median(times), lost};
}

// Megabytes per second of video frames from the host.
double video_throughput(Runtime& runtime, ClientRun& run, std::size_t frames, std::size_t size) {
    const auto request = fmt::format(R"({{"t":"video","b":{{"count":{},"size":{}}}}})", frames, size);
    const auto start = Clock::now();
    runtime.block_on(run.session->send_control(bytes_of(request)));
    std::size_t bytes = 0;
    for (std::size_t got = 0; got < frames;) {
        auto event = next_event(runtime, run, 20s);
        if (!event) break;
        if (auto* video = std::get_if<link::LinkEvent::Video>(&event->value)) {
            bytes += video->bytes.size();
            ++got;
        }
    }
    return static_cast<double>(bytes) / std::chrono::duration<double>(Clock::now() - start).count() / 1e6;
}

int run_bench(const Options& o) {
    const auto folder = own_folder();
    const auto state = fs::temp_directory_path() / fmt::format("corvane-link-bench-{}", getpid());
    fs::remove_all(state);
    Child service({(folder / "corvane-signal").string(), "--listen", "127.0.0.1:0", "--log", "warn"});
    const auto address = service.line_starting("");
    const auto url = "http://127.0.0.1:" + address.substr(address.rfind(':') + 1);
    Child host({(folder / "corvane-link-peer").string(), "host", "--service", url, "--state", (state / "host").string(),
                "--loopback", "--name", "Bench host"});
    const auto link = host.line_starting("pairing link: ");
    host.line_starting("service: connected");

    Runtime runtime({.name = "corvane-link", .workers = 2});
    link::ClientOptions options;
    options.stun_servers = {"", ""};
    Options client = o;
    client.state = state / "client";
    client.link = link;
    client.loopback = true;
    // Pairing first; the figures come from the paired connections after it.
    auto pairing = connect_client(runtime, client, options);
    if (!pairing) return 2;
    // One answered message before closing: a close at once can overtake the opening byte, and
    // the host keeps the device only once it has read that.
    control_round_trip(runtime, *pairing, 1);
    pairing->session->close_session();
    runtime.block_on(sleep_for(1500ms));
    client.link.clear();

    auto relay_only = client;
    relay_only.relay = true;
    auto relayed = connect_client(runtime, relay_only, options);
    if (!relayed) return 2;
    const double relay_connect = ms(relayed->connect_time);
    const double relay_control = control_round_trip(runtime, *relayed, o.round_trips);
    const auto [relay_datagram, relay_lost] = datagram_round_trip(runtime, *relayed, o.round_trips);
    const double relay_video = video_throughput(runtime, *relayed, o.frames / 3, o.frame_bytes);
    relayed->session->close_session();
    runtime.block_on(sleep_for(1500ms));

    const auto start = Clock::now();
    auto direct = connect_client(runtime, client, options);
    if (!direct) return 2;
    const double direct_connect = ms(direct->connect_time);
    const bool moved = wait_direct(runtime, *direct, 20s);
    const double direct_after = ms(Clock::now() - start);
    const double direct_control = control_round_trip(runtime, *direct, o.round_trips);
    const auto [direct_datagram, direct_lost] = datagram_round_trip(runtime, *direct, o.round_trips);
    const double direct_video = video_throughput(runtime, *direct, o.frames, o.frame_bytes);
    direct->session->close_session();
    runtime.block_on(sleep_for(300ms));

    say("link benchmark: host and client in two processes, service on loopback");
    say("connect (relay):                 {:8.1f} ms", relay_connect);
    say("connect, then direct path:       {:8.1f} ms (session after {:.1f} ms){}", direct_after, direct_connect,
        moved ? "" : " -- no direct path");
    say("control round trip (relay):      {:8.3f} ms median of {}", relay_control, o.round_trips);
    say("control round trip (direct):     {:8.3f} ms median of {}", direct_control, o.round_trips);
    say("datagram round trip (relay):     {:8.3f} ms median, {} lost", relay_datagram, relay_lost);
    say("datagram round trip (direct):    {:8.3f} ms median, {} lost", direct_datagram, direct_lost);
    say("video throughput (relay):        {:8.1f} MB/s ({} frames of {} bytes)", relay_video, o.frames / 3, o.frame_bytes);
    say("video throughput (direct):       {:8.1f} MB/s ({} frames of {} bytes)", direct_video, o.frames, o.frame_bytes);
    fs::remove_all(state);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string_view first = argc > 1 ? argv[1] : "";
    if (first == "--help" || first == "-h" || first == "help") {
        std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
        return 0;
    }
    if (first != "host" && first != "client" && first != "view" && first != "bench") {
        std::fwrite(kUsage.data(), 1, kUsage.size(), stderr);
        return 2;
    }
    std::optional<Options> options;
    try {
        options = read_options(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "corvane-link-peer: %s\n", e.what());
        return 2;
    }
    try {
        static PrintedLog printed(options->verbose);
        log::install(&printed);
        if (options->role == "host") return run_host(*options);
        if (options->role == "client") return run_client(*options);
        if (options->role == "view") return run_view(*options);
        return run_bench(*options);
    } catch (const std::exception& e) {
        say("failed: {}", e.what());
        return 1;
    }
}
