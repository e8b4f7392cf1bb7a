#include "program/run_loop.hpp"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <functional>
#include <iostream>
#include <mutex>
#include <system_error>
#include <thread>

#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include "corvane/base/log.hpp"
#include "corvane/base/task.hpp"
#include "corvane/base/text.hpp"
#include "corvane/base/thread_name.hpp"
#include "corvane/host/run_command.hpp"
#include "corvane/host/saved_device.hpp"
#include "corvane/host/saved_devices.hpp"
#include "session/session_output.hpp"
#include "session/session_status.hpp"
#include "program/program_log.hpp"

namespace corvane::host {

namespace {

// What one wait of the loop gives: which source was ready, with what it brought.
namespace wait_outcome {

struct CtrlC {};      // Ctrl+C or SIGTERM
struct ExitAfter {};  // the --exit-after time has come
struct Tick {};
struct PipeRequest {
    std::optional<RunLoopRequest> request;  // none: the channel has ended
};
struct Event {
    std::optional<link::HostEvent> event;  // none: the link host has ended
};
}  // namespace wait_outcome

using WaitOutcome = std::variant<wait_outcome::CtrlC, wait_outcome::ExitAfter, wait_outcome::Tick,
                                 wait_outcome::PipeRequest, wait_outcome::Event>;

// Each source has a task of its own that hands what it brings to the loop's one queue, in the
// order things happen. Waiting on all sources at once and keeping the first would lose an item
// that a second source gave at the same moment.
asio::awaitable<void> forward_signal(asio::signal_set& signals, Sender<WaitOutcome> out) {
    co_await signals.async_wait(asio::use_awaitable);
    out.try_send(wait_outcome::CtrlC{});
}

asio::awaitable<void> forward_exit_after(Clock::time_point deadline, Sender<WaitOutcome> out) {
    co_await sleep_until(deadline);
    out.try_send(wait_outcome::ExitAfter{});
}

asio::awaitable<void> forward_ticks(Clock::duration period, Sender<WaitOutcome> out) {
    Interval ticks(period, Clock::now());
    for (;;) {
        co_await ticks.tick();
        out.try_send(wait_outcome::Tick{});
    }
}

asio::awaitable<void> forward_requests(Receiver<RunLoopRequest>& requests, Sender<WaitOutcome> out) {
    for (;;) {
        auto request = co_await requests.recv();
        const bool ended = !request;
        out.try_send(wait_outcome::PipeRequest{std::move(request)});
        if (ended) co_return;
    }
}

asio::awaitable<void> forward_events(Receiver<link::HostEvent>& events, Sender<WaitOutcome> out) {
    for (;;) {
        auto event = co_await events.recv();
        const bool ended = !event;
        out.try_send(wait_outcome::Event{std::move(event)});
        if (ended) co_return;
    }
}

bool session_has_ended(HostSession& session) {
    const std::lock_guard lock(session.mutex);
    return session.state.ended;
}

// A pairing the list could not keep: the device connects until the host ends, and no more.
std::string pairing_not_kept(std::string_view name, std::string_view why) {
    return fmt::format("{} stays paired only until this host ends: could not save the paired devices: {}", name, why);
}

// The same of several devices, named in the order they were paired.
std::string pairings_not_kept(const std::vector<SavedDevice>& devices, std::string_view why) {
    if (devices.size() == 1) return pairing_not_kept(devices.front().name, why);
    std::string names;
    for (std::size_t i = 0; i < devices.size(); ++i) {
        if (i > 0) names += i + 1 == devices.size() ? " and " : ", ";
        names += devices[i].name;
    }
    return fmt::format("{} stay paired only until this host ends: could not save the paired devices: {}", names, why);
}

std::optional<std::uint64_t> unix_seconds_now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) return std::nullopt;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

class RunLoop {
public:
    RunLoop(RunState& run, const RunLoopPorts& ports) : run_(run), ports_(ports) {}

    // Whether the loop goes on.
    bool on_tick() {
        const auto modified = paired_file_modified(run_.state);
        if (modified != run_.paired_modified) {
            run_.paired_modified = modified;
            run_.paired = load_saved_devices(run_.state.path, kPairedFile);
            log::info(kProgramLog, "the list of paired devices changed: {} now", run_.paired.size());
            // A device the file lists now is kept there; the others this host holds stay.
            std::erase_if(unsaved_, [&](const SavedDevice& device) { return lists_device(run_.paired, device.device_id); });
            add_unsaved(run_.paired, {});
            bring_in_step();
        }
        if (!unsaved_.empty() && Clock::now() >= next_save_try_) save_unsaved();
        return true;
    }

    bool on_request(const RunLoopRequest& request) {
        if (const auto* forget = std::get_if<run_loop_request::Forget>(&request)) {
            auto told = forget->saved;
            const auto tell = [&](Status saved) {
                if (told) told->try_send(std::move(saved));
            };
            bool in_file = false;
            auto write = write_list([&](std::vector<SavedDevice>& devices) {
                in_file = lists_device(devices, forget->device_id);
                remove_device_records(devices, forget->device_id);
                add_unsaved(devices, forget->device_id);
                return true;
            });
            auto& update = write.update;
            if (!update.saved) log::error(kProgramLog, "could not save the paired devices: {}", update.saved.error());
            if (!update.saved && in_file) {
                // The list stays as the file keeps it: a device dropped here alone would be let
                // in again at the next start. The one who asked hears that it was not forgotten.
                tell(with_context(std::move(update.saved), "could not save the paired devices"));
                return true;
            }
            // A device held only in memory needs no write to be forgotten.
            settle(write);
            log::info(kProgramLog, "forgot a paired device from the tray: {} now", update.devices.size());
            run_.paired = std::move(update.devices);
            run_.paired_modified = update.modified;
            bring_in_step();
            tell(Status());
            return true;
        }
        if (std::holds_alternative<run_loop_request::Quit>(request)) {
            log::info(kProgramLog, "asked to end from the tray");
            return false;
        }
        log::info(kProgramLog, "asked to start again from the tray, after an update");
        request_restart();
        return false;
    }

    void on_event(link::HostEvent& event) {
        if (std::holds_alternative<link::host_event::Status>(event)) {
            log_status();
        } else if (const auto* request = std::get_if<link::host_event::PairingRequest>(&event)) {
            on_pairing_request(*request);
        } else if (const auto* gone = std::get_if<link::host_event::RequestGone>(&event)) {
            log::info(kProgramLog, "the pairing request of {} ended", request_log_id(gone->device_id));
            run_.control->clear_pending_request(gone->device_id);
        } else if (const auto* paired = std::get_if<link::host_event::Paired>(&event)) {
            on_paired(*paired);
        } else if (auto* session = std::get_if<link::host_event::Session>(&event)) {
            hand_over(std::move(session->session));
        }
    }

private:
    // A status event may wait behind others while the loop is busy (at start-up it prints the
    // pairing link first), and by the time it is handled it tells a past state: the line says
    // the link's state as it is now, and only when that differs from the line before.
    void log_status() {
        const auto s = run_.link->link_status();
        auto line = fmt::format("status: service {}{}, pairing {}, sessions {}",
                                s.service_connected ? "connected" : "disconnected",
                                s.service_error ? fmt::format(" ({})", *s.service_error) : std::string(),
                                s.pairing_open ? "open" : "closed", s.sessions);
        if (line == last_status_) return;
        log::info(kProgramLog, "{}", line);
        last_status_ = std::move(line);
    }

    // The link and the pipe's state take the list in force: the file's, and the devices this
    // host holds that the file lacks.
    void bring_in_step() {
        run_.link->set_paired_devices(saved_device_pairs(run_.paired));
        show_list();
    }

    // The pipe's state: the list in force, each device the file lacks marked with why.
    void show_list() {
        UnsavedPairings unsaved;
        for (const auto& device : unsaved_) {
            unsaved.notes.insert_or_assign(device.device_id, pairing_not_kept(device.name, unsaved_why_));
        }
        if (!unsaved_.empty()) unsaved.problem = pairings_not_kept(unsaved_, unsaved_why_);
        run_.control->set_paired_list(run_.paired, std::move(unsaved));
    }

    // Adds the devices held only in memory that the list lacks, in the order they were paired,
    // but none of `except`'s (the change at hand decides about that one). Whether it added any.
    bool add_unsaved(std::vector<SavedDevice>& devices, std::string_view except) const {
        bool added = false;
        for (const auto& device : unsaved_) {
            if (device.device_id == except || lists_device(devices, device.device_id)) continue;
            devices.push_back(device);
            added = true;
        }
        return added;
    }

    struct ListWrite {
        SavedDevicesUpdate update;
        std::vector<SavedDevice> in_file;  // the list as the file held it before the change
    };

    // One change of paired.json under its lock, with the file's list as it was kept aside.
    ListWrite write_list(const std::function<bool(std::vector<SavedDevice>&)>& change) const {
        ListWrite write;
        write.update = update_saved_devices(run_.state.path, kPairedFile, [&](std::vector<SavedDevice>& devices) {
            write.in_file = devices;
            return change(devices);
        });
        return write;
    }

    // After a change that wrote the devices held only in memory with the file's: a write that
    // went through keeps them all; after one that failed, every device of the new list that the
    // file lacks is held, marked with why, and written again later.
    void settle(const ListWrite& write) {
        const auto& update = write.update;
        if (update.saved) {
            if (!unsaved_.empty()) {
                log::info(kProgramLog, "saved the paired devices that were held only in memory: {} now", update.devices.size());
            }
            unsaved_.clear();
            return;
        }
        unsaved_.clear();
        for (const auto& device : update.devices) {
            if (!lists_device(write.in_file, device.device_id)) unsaved_.push_back(device);
        }
        unsaved_why_ = fmt::format("{}", update.saved.error());
        next_save_try_ = Clock::now() + ports_.times.save_retry;
    }

    // Writes the devices held only in memory again; a failure that says what the last one said
    // is not logged again.
    void save_unsaved() {
        const auto told = unsaved_why_;
        auto write = write_list([&](std::vector<SavedDevice>& devices) { return add_unsaved(devices, {}); });
        settle(write);
        if (write.update.saved) {
            run_.paired = std::move(write.update.devices);
            run_.paired_modified = write.update.modified;
            bring_in_step();
            return;
        }
        if (unsaved_why_ != told) log::error(kProgramLog, "could not save the paired devices: {}", write.update.saved.error());
        show_list();
    }

    void on_pairing_request(const link::host_event::PairingRequest& request) {
        run_.control->set_pending_request(request.device_id, request.name, request.code);
        log::info(kProgramLog, "{} asks to pair", request.name);
        if (!run_.ask_in_console) return;
        ports_.write(fmt::format("\n{} wants to pair. It should be showing the code {}.\nAllow it to control this PC? [y/N] \n",
                                 request.name, request.code));
        start_pairing_answer(request.device_id, run_.link, run_.control, ports_.read_line, ports_.write);
    }

    void on_paired(const link::host_event::Paired& paired) {
        ports_.write(fmt::format("Paired with {}.\n", paired.name));
        run_.control->clear_pending_request(paired.device_id);
        // The devices held only in memory go with it: a write that goes through keeps them too.
        auto write = write_list([&](std::vector<SavedDevice>& devices) {
            remove_device_records(devices, paired.device_id);
            add_unsaved(devices, paired.device_id);
            devices.push_back(SavedDevice{paired.device_id, paired.name, unix_seconds_now()});
            return true;
        });
        settle(write);
        auto& update = write.update;
        if (!update.saved) {
            log::error(kProgramLog, "could not save the paired devices: {}", update.saved.error());
            // Said where the pairing was approved: the console here, the tray and the window
            // through the pipe's state, which marks the device until a write keeps it. A device
            // the file kept from an earlier pairing stays paired.
            if (lists_device(unsaved_, paired.device_id)) {
                ports_.write(fmt::format("{}.\n", pairing_not_kept(paired.name, unsaved_why_)));
            }
        }
        run_.paired = std::move(update.devices);
        run_.paired_modified = update.modified;
        // The link host made the pairing itself and knows the device already, and the others.
        show_list();
    }

    void hand_over(std::shared_ptr<link::LinkSession> link) {
        std::shared_ptr<HostSession> previous;
        {
            // Held until the new session is in the slot, so the control pipe never sees a half-made one.
            const std::lock_guard slot_lock(run_.session_slot->mutex);
            auto own = std::make_shared<SessionSlot>();
            SessionStart start{.link = std::move(link),
                               .options = run_.options,
                               .session_slot = run_.session_slot,
                               .own = own,
                               .dry_run = run_.dry_run};
            auto session = ports_.start_session(std::move(start));
            if (!session) return;
            {
                const std::lock_guard own_lock(own->mutex);
                own->session = session;
            }
            previous = std::exchange(run_.session_slot->session, std::move(session));
        }
        if (!previous) return;
        log::info(kProgramLog, "replacing the session of {}", session_status_line(*previous));
        send_bye_and_close(*previous, "replaced by a new session");
    }

    RunState& run_;
    const RunLoopPorts& ports_;
    std::string last_status_;
    // The devices this host accepted that paired.json lacks, as they were paired: they stay
    // paired, marked, until a write keeps them or the host ends. Why the last write failed, and
    // when to try again.
    std::vector<SavedDevice> unsaved_;
    std::string unsaved_why_;
    Clock::time_point next_save_try_{};
};

}  // namespace

ConsoleWrite standard_output() {
    return [](std::string_view text) {
        static std::mutex mutex;
        const std::lock_guard lock(mutex);
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
    };
}

ConsoleRead standard_input() {
    return []() -> std::optional<std::string> {
        // One reader at a time, each taking a whole line of its own.
        static std::mutex mutex;
        const std::lock_guard lock(mutex);
        std::string line;
        if (!std::getline(std::cin, line)) return std::nullopt;
        if (line.ends_with('\r')) line.pop_back();
        return line;
    };
}

std::string_view request_log_id(std::string_view device_id) {
    if (device_id.size() <= 16) return device_id;
    // A byte that continues a character ends no character before it.
    if ((static_cast<unsigned char>(device_id[16]) & 0xC0) == 0x80) return device_id;
    return device_id.substr(0, 16);
}

void start_pairing_answer(std::string device_id, std::shared_ptr<HostLinkPort> link,
                          std::shared_ptr<ControlState> control, ConsoleRead read_line, ConsoleWrite write) {
    auto answer = [device_id = std::move(device_id), link = std::move(link), control = std::move(control),
                   read_line = std::move(read_line), write = std::move(write)]() {
        const auto line = read_line();
        // No answer at all: the request stays until the link host ends it.
        if (!line) return;
        std::string word(trim_ascii_whitespace(*line));
        for (auto& c : word) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        if (word == "y" || word == "yes") {
            link->approve_pairing(device_id);
        } else {
            link->deny_pairing(device_id);
            write("Not paired.\n");
        }
        control->clear_pending_request(device_id);
    };
    try {
        start_thread("corvane-answer", std::move(answer)).detach();
    } catch (const std::system_error& error) {
        log::warn(kProgramLog, "the pairing question cannot be answered in the console: {}", error.what());
    }
}

asio::awaitable<void> run_host_loop(RunState& run, const RunLoopPorts& ports) {
    const auto executor = co_await asio::this_coro::executor;
    std::optional<asio::signal_set> signals;
    if (ports.listen_for_signals) {
        try {
            signals.emplace(executor, SIGINT, SIGTERM);
        } catch (const boost::system::system_error& error) {
            // Without a listener nothing could end the host by hand: it ends at once instead.
            log::debug(kProgramLog, "no Ctrl+C listener: {}", error.what());
            co_return;
        }
    }
    auto [sender, outcomes] = unbounded_channel<WaitOutcome>();
    std::vector<TaskHandle> sources;
    if (signals) sources.push_back(spawn(executor, forward_signal(*signals, sender), "run loop signals"));
    // Set once: the loop ends that long after it began, whatever happens meanwhile.
    if (run.exit_after) {
        sources.push_back(spawn(executor, forward_exit_after(Clock::now() + *run.exit_after, sender), "run loop end"));
    }
    sources.push_back(spawn(executor, forward_ticks(ports.times.tick, sender), "run loop tick"));
    sources.push_back(spawn(executor, forward_requests(run.requests, sender), "run loop requests"));
    sources.push_back(spawn(executor, forward_events(run.events, sender), "run loop events"));
    { auto only_the_sources = std::move(sender); }

    RunLoop loop(run, ports);
    for (bool running = true; running;) {
        auto outcome = co_await outcomes.recv();
        if (!outcome) break;
        if (const auto* request = std::get_if<wait_outcome::PipeRequest>(&*outcome)) {
            // The channel's sender lives in the control state, which this loop holds.
            running = !request->request || loop.on_request(*request->request);
        } else if (auto* event = std::get_if<wait_outcome::Event>(&*outcome)) {
            running = event->event.has_value();  // none: the link host has ended
            if (running) loop.on_event(*event->event);
        } else if (std::holds_alternative<wait_outcome::Tick>(*outcome)) {
            loop.on_tick();
        } else {
            running = false;  // Ctrl+C, SIGTERM or --exit-after
        }
    }
    // The sources read the run state's receivers: they end before the loop returns it.
    for (const auto& source : sources) source.abort();
    for (const auto& source : sources) co_await source.join();
}

void shut_down_host(RunState& run, const RunLoopPorts& ports) {
    if (ports.cut_desktop_connections_at) ports.cut_desktop_connections_at(Clock::now() + ports.times.desktop_patience);
    std::shared_ptr<HostSession> current;
    {
        const std::lock_guard lock(run.session_slot->mutex);
        current = std::move(run.session_slot->session);
    }
    const bool covers_on = ports.privacy.covers_on && ports.privacy.covers_on();
    if (current) send_bye_and_close(*current, "the host is shutting down");
    if (ports.privacy.privacy_host_shutdown) ports.privacy.privacy_host_shutdown(run.dry_run, current != nullptr, covers_on);
    // Closing the connections at once would drop a `bye` still on its way out; the session ends
    // itself right after sending it.
    const auto deadline = Clock::now() + ports.times.goodbye;
    while (current && !session_has_ended(*current) && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    run.link->shutdown_host();
    std::this_thread::sleep_for(ports.times.shutdown_pause);
}

}  // namespace corvane::host
