// The host's run loop with a recording link host and a scripted session in place of the real
// ones: the pairing conversation, paired.json kept in step, the control pipe's requests, the
// session hand-over, the loop's ends and the shut-down's order.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <fstream>
#include <future>

#include "control_fakes.hpp"
#include "corvane/protocol/control_codec.hpp"
#include "corvane/base/runtime.hpp"
#include "corvane/host/run_command.hpp"
#include "support/log_capture.hpp"
#include "program/run_loop.hpp"
#include "program/session_starter.hpp"
#include "run_fakes.hpp"
#include "support/child_process.hpp"
#include "support/text_files.hpp"

namespace corvane::host {
namespace {

using namespace std::chrono_literals;

const std::string kLaptop(64, 'a');
const std::string kPhone(64, 'b');

template <class Condition>
bool becomes_true(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// Everything that happened, in order, as one line each: the link's calls, the sessions' byes,
// the privacy step.
class Journal {
public:
    void add(std::string line) {
        const std::lock_guard lock(mutex_);
        lines_.push_back(std::move(line));
    }
    std::vector<std::string> lines() const {
        const std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// A host session record without tasks, whose outgoing control queue the test reads: what the run
// loop asks of a session reaches it there.
struct ScriptedSession {
    std::shared_ptr<HostSession> session;
    Receiver<ControlQueueItem> control;
    Receiver<SessionFrame> frames;
    Receiver<protocol::WindowPreviewRequest> previews;

    explicit ScriptedSession(std::string client) : ScriptedSession(unbounded_channel<ControlQueueItem>(),
                                                                   unbounded_channel<SessionFrame>(),
                                                                   channel<protocol::WindowPreviewRequest>(32)) {
        session->state.client_name = std::move(client);
    }

    // The reasons of the byes queued so far, each followed by the close mark once that is queued
    // too (the run loop queues them after its log line: poll until they are there).
    std::vector<std::string> byes() {
        while (auto item = control.try_recv()) {
            if (const auto* message = std::get_if<ControlQueueItem::Message>(&item->item)) {
                const auto decoded = protocol::decode_control(message->bytes);
                if (decoded && std::holds_alternative<protocol::Bye>(*decoded)) {
                    reasons_.push_back(std::get<protocol::Bye>(*decoded).reason);
                }
            } else if (!reasons_.empty()) {
                reasons_.back() += " (closed)";
            }
        }
        return reasons_;
    }

private:
    std::vector<std::string> reasons_;

    ScriptedSession(std::pair<Sender<ControlQueueItem>, Receiver<ControlQueueItem>> control_queue,
                    std::pair<Sender<SessionFrame>, Receiver<SessionFrame>> frame_queue,
                    std::pair<Sender<protocol::WindowPreviewRequest>, Receiver<protocol::WindowPreviewRequest>> preview_queue)
        : session(std::make_shared<HostSession>(std::move(control_queue.first), std::move(frame_queue.first),
                                                std::move(preview_queue.first))),
          control(std::move(control_queue.second)),
          frames(std::move(frame_queue.second)),
          previews(std::move(preview_queue.second)) {}
};

class JournalLink final : public HostLinkPort {
public:
    explicit JournalLink(Journal& journal) : journal_(journal) {}
    LinkStatus link_status() override {
        const std::lock_guard lock(status_mutex_);
        return status_;
    }
    void set_status(LinkStatus status) {
        const std::lock_guard lock(status_mutex_);
        status_ = std::move(status);
    }
    std::string open_pairing() override { return "corvane://pair?v=1"; }
    void close_pairing() override {}
    void approve_pairing(std::string_view id) override { journal_.add("approve " + std::string(id.substr(0, 4))); }
    void deny_pairing(std::string_view id) override { journal_.add("deny " + std::string(id.substr(0, 4))); }
    void set_paired_devices(const std::vector<std::pair<std::string, std::string>>& devices) override {
        std::string line = "paired:";
        for (const auto& [id, name] : devices) line += " " + name;
        journal_.add(line);
    }
    void set_host_asleep(bool) override {}
    void shutdown_host() override { journal_.add("shutdown_host"); }

private:
    Journal& journal_;
    std::mutex status_mutex_;
    LinkStatus status_;
};

class RunLoopTest : public ::testing::Test {
protected:
    RunLoopTest() {
        auto [event_sender, events] = unbounded_channel<link::HostEvent>();
        auto [request_sender, requests] = unbounded_channel<RunLoopRequest>();
        events_ = std::move(event_sender);
        requests_ = std::move(request_sender);
        link_ = std::make_shared<JournalLink>(journal_);
        ControlPorts control_ports{.link = link_, .privacy = std::make_shared<test::FakePrivacy>()};
        run_.emplace(RunState{
            .state = StateDir{folder_.path(), false},
            .options = std::make_shared<const HostOptions>(),
            .link = link_,
            .events = std::move(events),
            .session_slot = std::make_shared<SessionSlot>(),
            .control = new_control_state(HostInfo{}, std::move(control_ports)),
            .requests = std::move(requests),
            .ask_in_console = true,
        });
        ports_.start_session = [this](SessionStart start) -> std::shared_ptr<HostSession> {
            starts_.push_back(start);
            if (refuse_next_session_) return nullptr;
            sessions_.push_back(std::make_unique<ScriptedSession>(fmt::format("client {}", starts_.size())));
            return sessions_.back()->session;
        };
        ports_.privacy.covers_on = [this] { return covers_on_; };
        ports_.privacy.privacy_host_shutdown = [this](bool dry_run, bool had_session, bool covers) {
            // The current session was told goodbye before the privacy step.
            std::string byes;
            for (const auto& session : sessions_) {
                for (const auto& bye : session->byes()) byes += " [" + bye + "]";
            }
            journal_.add(fmt::format("privacy dry_run={} session={} covers={}{}", dry_run, had_session, covers, byes));
        };
        ports_.write = [this](std::string_view text) {
            const std::lock_guard lock(console_mutex_);
            console_ += text;
        };
        ports_.read_line = [this]() -> std::optional<std::string> {
            const std::lock_guard lock(console_mutex_);
            if (answers_.empty()) return std::nullopt;
            auto line = answers_.front();
            answers_.pop_front();
            return line;
        };
        ports_.cut_desktop_connections_at = [this](Clock::time_point deadline) {
            cut_deadline_ = deadline;
            journal_.add("cut desktop connections");
        };
        ports_.listen_for_signals = false;
        ports_.times.tick = 10ms;
        ports_.times.shutdown_pause = 1ms;
        ports_.times.goodbye = 1ms;
    }

    ~RunLoopTest() override {
        if (loop_.valid()) {
            events_.reset();
            loop_.wait();
        }
    }

    void start() {
        loop_ = std::async(std::launch::async, [this] { runtime_.block_on(run_host_loop(*run_, ports_)); });
    }
    void send(link::HostEvent event) { ASSERT_TRUE(events_->try_send(std::move(event))); }
    void ask(RunLoopRequest request) { ASSERT_TRUE(requests_->try_send(std::move(request))); }
    bool ended_within(std::chrono::seconds limit = 10s) { return loop_.wait_for(limit) == std::future_status::ready; }

    std::string console() const {
        const std::lock_guard lock(console_mutex_);
        return console_;
    }
    bool logged(const std::string& line) const {
        const auto lines = log_.targeted_lines();
        return std::ranges::find(lines, line) != lines.end();
    }
    std::size_t count_logged(std::string_view part) const {
        const auto lines = log_.targeted_lines();
        return static_cast<std::size_t>(
            std::ranges::count_if(lines, [&](const std::string& line) { return line.find(part) != std::string::npos; }));
    }
    std::string log_text() const {
        std::string text;
        for (const auto& line : log_.targeted_lines()) text += line + "\n";
        return text;
    }
    bool journaled(const std::string& line) const {
        const auto lines = journal_.lines();
        return std::ranges::find(lines, line) != lines.end();
    }
    std::optional<Request> pending() { return run_->control->build_snapshot(true).request; }
    std::string paired_file() const {
        std::ifstream in(folder_.path() / "paired.json");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    test::LogCapture log_;
    test::TempFolder folder_;
    Journal journal_;
    std::shared_ptr<JournalLink> link_;
    Runtime runtime_{RuntimeOptions{.name = "corvane-host", .workers = 2}};
    std::optional<Sender<link::HostEvent>> events_;
    std::optional<Sender<RunLoopRequest>> requests_;
    std::optional<RunState> run_;
    RunLoopPorts ports_;
    std::vector<SessionStart> starts_;
    std::vector<std::unique_ptr<ScriptedSession>> sessions_;
    std::optional<Clock::time_point> cut_deadline_;
    bool refuse_next_session_ = false;
    bool covers_on_ = false;
    mutable std::mutex console_mutex_;
    std::string console_;
    std::deque<std::string> answers_;
    std::future<void> loop_;
};

TEST_F(RunLoopTest, TheConsoleAnswersAPairingRequest) {
    struct Case {
        const char* what;
        std::optional<std::string> line;
        const char* call;  // none: nothing answered
        bool not_paired;
    };
    const Case cases[] = {
        {"yes in capitals with blanks around it", "  YES \t", "approve aaaa", false},
        {"y", "y", "approve aaaa", false},
        {"Y", "Y", "approve aaaa", false},
        {"no", "no", "deny aaaa", true},
        {"n", "n", "deny aaaa", true},
        {"an empty line", "", "deny aaaa", true},
        {"yess is no yes", "yess", "deny aaaa", true},
    };
    start();
    for (const auto& c : cases) {
        {
            const std::lock_guard lock(console_mutex_);
            console_.clear();
            answers_.push_back(*c.line);
        }
        const auto before = journal_.lines().size();
        send(link::host_event::PairingRequest{kLaptop, "Laptop", "123456"});
        ASSERT_TRUE(becomes_true([&] { return journal_.lines().size() == before + 1; })) << c.what;
        EXPECT_EQ(journal_.lines().back(), c.call) << c.what;
        ASSERT_TRUE(becomes_true([&] { return !pending(); })) << c.what;
        const std::string question =
            "\nLaptop wants to pair. It should be showing the code 123456.\nAllow it to control this PC? [y/N] \n";
        EXPECT_TRUE(becomes_true([&] { return console() == question + (c.not_paired ? "Not paired.\n" : ""); }))
            << c.what << ": " << console();
    }
    EXPECT_TRUE(logged("INFO corvane: Laptop asks to pair"));
}

TEST_F(RunLoopTest, WithoutAnAnswerTheRequestWaitsForTheTray) {
    start();
    send(link::host_event::PairingRequest{kPhone, "Phone", "654321"});
    ASSERT_TRUE(becomes_true([&] { return console().ends_with("[y/N] \n"); }));
    // Standard input ended: nothing is answered, the tray still sees the request.
    const auto request = pending();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->name, "Phone");
    EXPECT_EQ(request->code, "654321");
    send(link::host_event::RequestGone{kPhone});
    ASSERT_TRUE(becomes_true([&] { return !pending(); }));
    EXPECT_TRUE(logged("INFO corvane: the pairing request of bbbbbbbbbbbbbbbb ended"));
    EXPECT_TRUE(journal_.lines().empty());
}

TEST_F(RunLoopTest, InTheBackgroundNoQuestionIsAsked) {
    run_->ask_in_console = false;
    start();
    send(link::host_event::PairingRequest{kLaptop, "Laptop", "123456"});
    ASSERT_TRUE(becomes_true([&] { return pending().has_value(); }));
    send(link::host_event::Status{link::LinkStatus{}});
    ASSERT_TRUE(becomes_true([&] { return logged("INFO corvane: status: service disconnected, pairing closed, sessions 0"); }));
    EXPECT_EQ(console(), "");
}

TEST_F(RunLoopTest, StatusLinesSayTheServicesStateAndItsError) {
    start();
    link_->set_status({.service_error = "forbidden", .pairing_open = true, .sessions = 2});
    send(link::host_event::Status{link::LinkStatus{.service_error = "forbidden", .pairing_open = true, .sessions = 2}});
    EXPECT_TRUE(becomes_true(
        [&] { return logged("INFO corvane: status: service disconnected (forbidden), pairing open, sessions 2"); }));
    link_->set_status({.service_error = std::nullopt, .service_connected = true});
    send(link::host_event::Status{link::LinkStatus{.service_error = std::nullopt, .service_connected = true}});
    EXPECT_TRUE(becomes_true([&] { return logged("INFO corvane: status: service connected, pairing closed, sessions 0"); }));
}

// Status events that waited behind others tell states already past: each line says the link's
// state when it is written, once.
TEST_F(RunLoopTest, StatusLinesSayTheStateAsItIsWhenWrittenAndOnce) {
    link_->set_status({.service_connected = true, .pairing_open = true});
    send(link::host_event::Status{link::LinkStatus{}});
    send(link::host_event::Status{link::LinkStatus{.service_error = std::nullopt, .pairing_open = true}});
    send(link::host_event::Status{link::LinkStatus{.service_error = std::nullopt, .service_connected = true, .pairing_open = true}});
    start();
    send(link::host_event::RequestGone{kPhone});
    ASSERT_TRUE(becomes_true([&] { return logged("INFO corvane: the pairing request of bbbbbbbbbbbbbbbb ended"); }));
    EXPECT_EQ(count_logged("status: "), 1u) << log_text();
    EXPECT_TRUE(logged("INFO corvane: status: service connected, pairing open, sessions 0")) << log_text();
}

TEST(RunLoopIds, ARequestsIdIsCutToSixteenBytesOnACharacterBoundary) {
    EXPECT_EQ(request_log_id(kLaptop), "aaaaaaaaaaaaaaaa");
    EXPECT_EQ(request_log_id("short"), "short");
    EXPECT_EQ(request_log_id("0123456789abcdef"), "0123456789abcdef");
    // The 16th byte ends inside "é" (bytes 15 and 16): the whole id.
    const std::string inside = "0123456789abcde\xc3\xa9xyz";
    EXPECT_EQ(request_log_id(inside), inside);
    const std::string after = "0123456789abcd\xc3\xa9xyz";
    EXPECT_EQ(request_log_id(after), "0123456789abcd\xc3\xa9");
}

TEST_F(RunLoopTest, APairedDeviceIsSavedAndShownButTheLinkIsNotTold) {
    start();
    send(link::host_event::PairingRequest{kLaptop, "Laptop", "123456"});
    send(link::host_event::Paired{kLaptop, "Laptop"});
    ASSERT_TRUE(becomes_true([&] { return console().ends_with("Paired with Laptop.\n"); }));
    ASSERT_TRUE(becomes_true([&] { return run_->control->build_snapshot(true).paired.size() == 1; }));
    const auto saved = load_saved_devices(folder_.path(), "paired.json");
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].device_id, kLaptop);
    EXPECT_EQ(saved[0].name, "Laptop");
    ASSERT_TRUE(saved[0].paired_at);
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    EXPECT_LE(*saved[0].paired_at, static_cast<std::uint64_t>(now.count()));
    EXPECT_GT(*saved[0].paired_at, static_cast<std::uint64_t>(now.count()) - 60);
    EXPECT_FALSE(pending());
    // Its own write is no change from outside: no tick reloads the list.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(logged("INFO corvane: the list of paired devices changed: 1 now"));
    for (const auto& line : journal_.lines()) EXPECT_FALSE(line.starts_with("paired:")) << line;
}

// The list's new copy has nowhere to go while a folder stands in its place, as root (whom no
// file mode stops) meets a write that fails.
class RunLoopUnsavedPairings : public RunLoopTest {
protected:
    std::filesystem::path in_the_way() const { return folder_.path() / "paired.json.tmp"; }
    void block_writes() { std::filesystem::create_directories(in_the_way() / "in-the-way"); }
    void allow_writes() { std::filesystem::remove_all(in_the_way()); }

    // Why the writes failed, as the first error line says it.
    std::string reason() const {
        for (const auto& line : log_.targeted_lines()) {
            if (line.starts_with(kNotSaved)) return line.substr(kNotSaved.size());
        }
        return {};
    }
    std::string note(std::string_view names, std::string_view stays = "stays") const {
        return fmt::format("{} {} paired only until this host ends: could not save the paired devices: {}", names, stays, reason());
    }
    // The pipe's list: each device's name, and its note when it has one.
    std::vector<std::pair<std::string, std::optional<std::string>>> listed(bool may_manage = true) {
        std::vector<std::pair<std::string, std::optional<std::string>>> devices;
        for (const auto& device : run_->control->build_snapshot(may_manage).paired) devices.emplace_back(device.name, device.not_saved);
        return devices;
    }
    // Pairs the device and waits until the loop has handled it.
    void pair(const std::string& id, const std::string& name) {
        send(link::host_event::Paired{id, name});
        ASSERT_TRUE(becomes_true([&] { return console().find("Paired with " + name + ".\n") != std::string::npos; }));
        ASSERT_TRUE(becomes_true([&] {
            return std::ranges::any_of(listed(), [&](const auto& device) { return device.first == name; });
        }));
    }

    static constexpr std::string_view kNotSaved = "ERROR corvane: could not save the paired devices: ";
};

// Each pairing writes the list with every device held before it: a failed write leaves the
// earlier ones listed and marked beside the new one, and the link keeps them all.
TEST_F(RunLoopUnsavedPairings, TwoPairingsThatCannotBeSavedAreBothListedEachMarked) {
    block_writes();
    ports_.times.save_retry = std::chrono::hours(1);
    start();
    pair(kPhone, "Phone");
    const auto phone = note("Phone");
    EXPECT_EQ(console(), "Paired with Phone.\n" + phone + ".\n");
    pair(kLaptop, "Laptop");
    const auto laptop = note("Laptop");
    EXPECT_EQ(console(), "Paired with Phone.\n" + phone + ".\nPaired with Laptop.\n" + laptop + ".\n");
    using Listed = std::vector<std::pair<std::string, std::optional<std::string>>>;
    const Listed both{{"Phone", phone}, {"Laptop", laptop}};
    EXPECT_EQ(listed(), both);
    EXPECT_EQ(listed(false), both) << "whoever sees the list sees which devices are not saved";
    EXPECT_EQ(run_->control->build_snapshot(true).paired_problem, note("Phone and Laptop", "stay"));
    EXPECT_EQ(count_logged(kNotSaved), 2u);
    for (const auto& line : journal_.lines()) EXPECT_FALSE(line.starts_with("paired:")) << "the link dropped a device: " << line;
    EXPECT_FALSE(std::filesystem::exists(folder_.path() / "paired.json"));

    // An outside change of the file is taken, and the devices held only here stay with it.
    test::replace_text(folder_.path() / "paired.json", R"([{"device_id": ")" + std::string(64, 'c') + R"(", "name": "Tablet"}])");
    ASSERT_TRUE(becomes_true([&] { return journaled("paired: Tablet Phone Laptop"); })) << log_text();
    const Listed three{{"Tablet", std::nullopt}, {"Phone", phone}, {"Laptop", laptop}};
    EXPECT_TRUE(becomes_true([&] { return listed() == three; }));
}

// A write that goes through (here the loop's next try, once the folder takes writes again) keeps
// every device held only in memory, and their marks go; the same failure is logged once.
TEST_F(RunLoopUnsavedPairings, TheNextTryThatSavesKeepsThemAndTheirMarksGo) {
    block_writes();
    ports_.times.save_retry = 20ms;
    start();
    pair(kPhone, "Phone");
    pair(kLaptop, "Laptop");
    // Several tries fail meanwhile, each as the one before.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(count_logged(kNotSaved), 2u) << log_text();
    ASSERT_EQ(run_->control->build_snapshot(true).paired.size(), 2u);

    allow_writes();
    ASSERT_TRUE(becomes_true([&] { return load_saved_devices(folder_.path(), "paired.json").size() == 2; })) << log_text();
    const auto saved = load_saved_devices(folder_.path(), "paired.json");
    EXPECT_EQ(saved[0].name, "Phone");
    EXPECT_EQ(saved[1].name, "Laptop");
    ASSERT_TRUE(becomes_true([&] { return !run_->control->build_snapshot(true).paired_problem; }));
    using Listed = std::vector<std::pair<std::string, std::optional<std::string>>>;
    EXPECT_EQ(listed(), (Listed{{"Phone", std::nullopt}, {"Laptop", std::nullopt}}));
    EXPECT_TRUE(logged("INFO corvane: saved the paired devices that were held only in memory: 2 now")) << log_text();
    // Its own write is no change from outside.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(count_logged("the list of paired devices changed"), 0u);
}

// A later pairing whose write goes through keeps the earlier unsaved one with it.
TEST_F(RunLoopUnsavedPairings, ALaterPairingThatIsSavedKeepsTheEarlierOneToo) {
    block_writes();
    ports_.times.save_retry = std::chrono::hours(1);
    start();
    pair(kPhone, "Phone");
    allow_writes();
    pair(kLaptop, "Laptop");
    const auto saved = load_saved_devices(folder_.path(), "paired.json");
    ASSERT_EQ(saved.size(), 2u);
    EXPECT_EQ(saved[0].name, "Phone");
    EXPECT_EQ(saved[1].name, "Laptop");
    EXPECT_FALSE(run_->control->build_snapshot(true).paired_problem);
    for (const auto& device : run_->control->build_snapshot(true).paired) EXPECT_FALSE(device.not_saved) << device.name;
    EXPECT_FALSE(console().ends_with("Laptop stays paired only until this host ends"));
}

// A device held only in memory is forgotten without a write: the file never kept it. One the file
// keeps is not forgotten while the file cannot be written.
TEST_F(RunLoopUnsavedPairings, ADeviceHeldOnlyInMemoryIsForgottenWithoutAWrite) {
    const std::string tablet(64, 'c');
    ASSERT_TRUE(save_saved_devices(folder_.path(), "paired.json", {{tablet, "Tablet", std::nullopt}}));
    run_->paired = load_saved_devices(folder_.path(), "paired.json");
    run_->paired_modified = paired_file_modified(run_->state);
    run_->control->set_paired_list(run_->paired);
    block_writes();
    ports_.times.save_retry = std::chrono::hours(1);
    start();
    pair(kPhone, "Phone");
    pair(kLaptop, "Laptop");

    const auto forget = [&](const std::string& id) {
        auto [saved_tx, saved_rx] = channel<Status>(1);
        ask(run_loop_request::Forget{.device_id = id, .saved = std::move(saved_tx)});
        std::optional<Status> saved;
        EXPECT_TRUE(becomes_true([&] { return (saved = saved_rx.try_recv()).has_value(); }));
        return saved.value_or(Status());
    };
    const auto phone = forget(kPhone);
    EXPECT_TRUE(phone) << phone.error().chain_text();
    ASSERT_TRUE(becomes_true([&] { return journaled("paired: Tablet Laptop"); })) << "the link still lets the phone in";
    using Listed = std::vector<std::pair<std::string, std::optional<std::string>>>;
    EXPECT_EQ(listed(), (Listed{{"Tablet", std::nullopt}, {"Laptop", note("Laptop")}}));
    EXPECT_EQ(run_->control->build_snapshot(true).paired_problem, note("Laptop"));

    EXPECT_FALSE(forget(tablet)) << "a forget the file could not keep is told as done";
    EXPECT_EQ(listed(), (Listed{{"Tablet", std::nullopt}, {"Laptop", note("Laptop")}}));
}

TEST_F(RunLoopTest, ForgetRewritesTheFileAndBringsTheOthersInStep) {
    ASSERT_TRUE(save_saved_devices(folder_.path(), "paired.json",
                                   {{kLaptop, "Laptop", 1700000000}, {kPhone, "Phone", std::nullopt}}));
    run_->paired_modified = paired_file_modified(run_->state);
    start();
    ask(run_loop_request::Forget{kLaptop});
    ASSERT_TRUE(becomes_true([&] { return journaled("paired: Phone"); }));
    EXPECT_TRUE(logged("INFO corvane: forgot a paired device from the tray: 1 now"));
    EXPECT_EQ(load_saved_devices(folder_.path(), "paired.json"),
              (std::vector<SavedDevice>{{kPhone, "Phone", std::nullopt}}));
    // The link hears of the list just before the tray's record of it does.
    EXPECT_TRUE(becomes_true([&] { return run_->control->build_snapshot(true).paired.size() == 1u; }));

    // An id that is not there still rewrites the file, and the number stays. A rewrite within the
    // file system's clock tick keeps the very same time, but the new file that replaces the old
    // one is another inode (touching the file's time instead would race with the loop's tick,
    // which takes a new time for a change from outside).
    const auto paired = folder_.path() / "paired.json";
    const auto inode = [&] {
        struct stat status {};
        return ::stat(paired.c_str(), &status) == 0 ? status.st_ino : ino_t{0};
    };
    const auto before = inode();
    ASSERT_NE(before, ino_t{0});
    ask(run_loop_request::Forget{"not-a-device"});
    ASSERT_TRUE(becomes_true([&] {
        return std::ranges::count(journal_.lines(), std::string("paired: Phone")) == 2;
    }));
    EXPECT_NE(inode(), before);
    EXPECT_EQ(std::ranges::count(log_.targeted_lines(), std::string("INFO corvane: forgot a paired device from the tray: 1 now")), 2);
    // Neither write counts as a change from outside.
    std::this_thread::sleep_for(50ms);
    for (const auto& line : log_.targeted_lines()) EXPECT_EQ(line.find("the list of paired devices changed"), std::string::npos);
}

TEST_F(RunLoopTest, AForgetThatCannotBeSavedKeepsTheListAsItStandsAndSaysWhy) {
    ASSERT_TRUE(save_saved_devices(folder_.path(), "paired.json",
                                   {{kLaptop, "Laptop", 1700000000}, {kPhone, "Phone", std::nullopt}}));
    run_->paired = load_saved_devices(folder_.path(), "paired.json");
    run_->paired_modified = paired_file_modified(run_->state);
    run_->control->set_paired_list(run_->paired);
    const auto before = paired_file();
    // The list's new copy has nowhere to go: a folder stands in its place.
    std::filesystem::create_directories(folder_.path() / "paired.json.tmp" / "in-the-way");
    start();
    auto [saved_tx, saved_rx] = channel<Status>(1);
    ask(run_loop_request::Forget{.device_id = kLaptop, .saved = std::move(saved_tx)});
    std::optional<Status> saved;
    ASSERT_TRUE(becomes_true([&] { return (saved = saved_rx.try_recv()).has_value(); }));
    ASSERT_FALSE(*saved) << "a forget that was not saved is told as done";
    EXPECT_TRUE(saved->error().message() == "could not save the paired devices") << saved->error().chain_text();
    EXPECT_EQ(count_logged("ERROR corvane: could not save the paired devices: "), 1u);
    EXPECT_EQ(paired_file(), before);
    EXPECT_EQ(run_->control->build_snapshot(true).paired.size(), 2u) << "the tray's list lost a device the file keeps";
    // The link still knows both devices: no list was brought in step.
    for (const auto& line : journal_.lines()) EXPECT_NE(line, "paired: Phone");
}

TEST_F(RunLoopTest, AChangeFromOutsideIsPickedUpAtTheNextTick) {
    start();
    ASSERT_TRUE(save_saved_devices(folder_.path(), "paired.json", {{kLaptop, "Laptop", std::nullopt}}));
    ASSERT_TRUE(becomes_true([&] { return logged("INFO corvane: the list of paired devices changed: 1 now"); }));
    ASSERT_TRUE(becomes_true([&] { return journaled("paired: Laptop"); }));
    // The link hears of the list just before the tray's record of it does.
    EXPECT_TRUE(becomes_true([&] { return run_->control->build_snapshot(true).paired.size() == 1u; }));

    // Deleting the file is a change to an empty list; making it again is another.
    std::filesystem::remove(folder_.path() / "paired.json");
    ASSERT_TRUE(becomes_true([&] { return logged("INFO corvane: the list of paired devices changed: 0 now"); }));
    ASSERT_TRUE(becomes_true([&] { return journaled("paired:"); }));
    ASSERT_TRUE(save_saved_devices(folder_.path(), "paired.json",
                                   {{kLaptop, "Laptop", std::nullopt}, {kPhone, "Phone", std::nullopt}}));
    ASSERT_TRUE(becomes_true([&] { return logged("INFO corvane: the list of paired devices changed: 2 now"); }));
    ASSERT_TRUE(becomes_true([&] { return journaled("paired: Laptop Phone"); }));
}

TEST_F(RunLoopTest, AnEditInTheSameTimeTickAsTheHostsOwnWriteIsPickedUp) {
    ASSERT_TRUE(save_saved_devices(folder_.path(), "paired.json",
                                   {{kLaptop, "Laptop", std::nullopt}, {kPhone, "Phone", std::nullopt}}));
    run_->paired_modified = paired_file_modified(run_->state);
    start();
    ask(run_loop_request::Forget{kLaptop});
    ASSERT_TRUE(becomes_true([&] { return logged("INFO corvane: forgot a paired device from the tray: 1 now"); }));
    const auto path = folder_.path() / "paired.json";
    const auto host_wrote = std::filesystem::last_write_time(path);

    // Another process's edit of the same size, its time that of the host's write: file times are
    // coarse enough for both to land in one tick.
    ASSERT_TRUE(save_saved_devices(folder_.path(), "paired.json", {{kPhone, "Phane", std::nullopt}}));
    std::filesystem::last_write_time(path, host_wrote);
    ASSERT_TRUE(becomes_true([&] { return logged("INFO corvane: the list of paired devices changed: 1 now"); }));
    ASSERT_TRUE(becomes_true([&] { return journaled("paired: Phane"); }));
    EXPECT_TRUE(becomes_true([&] {
        const auto paired = run_->control->build_snapshot(true).paired;
        return paired.size() == 1 && paired[0].name == "Phane";
    }));
}

TEST_F(RunLoopTest, ANewSessionReplacesTheCurrentOneWithItsBye) {
    run_->dry_run = true;
    start();
    send(link::host_event::Session{});
    ASSERT_TRUE(becomes_true([&] { return current_session(*run_->session_slot) != nullptr; }));
    const auto first = current_session(*run_->session_slot);
    ASSERT_EQ(starts_.size(), 1u);
    EXPECT_TRUE(starts_[0].dry_run);
    EXPECT_EQ(starts_[0].options, run_->options);
    EXPECT_EQ(starts_[0].session_slot, run_->session_slot);
    // The session's own cell holds its handle, for its end.
    EXPECT_EQ(current_session(*starts_[0].own), first);
    // The control pipe sees it through its view.
    EXPECT_EQ(control_session(first)->status_line(), "client 1: no stream");

    send(link::host_event::Session{});
    ASSERT_TRUE(becomes_true([&] { return logged("INFO corvane: replacing the session of client 1: no stream"); }));
    const std::vector<std::string> replaced{"replaced by a new session (closed)"};
    EXPECT_TRUE(becomes_true([&] { return sessions_[0]->byes() == replaced; })) << ::testing::PrintToString(sessions_[0]->byes());
    EXPECT_EQ(current_session(*run_->session_slot), sessions_[1]->session);
    EXPECT_TRUE(sessions_[1]->byes().empty());

    // A session that cannot be set up leaves the current one alone.
    refuse_next_session_ = true;
    send(link::host_event::Session{});
    send(link::host_event::Status{});
    ASSERT_TRUE(becomes_true([&] {
        return starts_.size() == 3 && logged("INFO corvane: status: service disconnected, pairing closed, sessions 0");
    }));
    EXPECT_EQ(current_session(*run_->session_slot), sessions_[1]->session);
    EXPECT_TRUE(sessions_[1]->byes().empty());
}

TEST_F(RunLoopTest, QuitEndsTheLoopAndTheShutDownGoesInOrder) {
    start();
    send(link::host_event::Session{});
    ASSERT_TRUE(becomes_true([&] { return current_session(*run_->session_slot) != nullptr; }));
    ask(run_loop_request::Quit{});
    ASSERT_TRUE(ended_within());
    EXPECT_TRUE(logged("INFO corvane: asked to end from the tray"));
    covers_on_ = true;
    const auto began = Clock::now();
    shut_down_host(*run_, ports_);
    const auto ended = Clock::now();
    EXPECT_EQ(journal_.lines(),
              (std::vector<std::string>{"cut desktop connections",
                                        "privacy dry_run=false session=true covers=true [the host is shutting down (closed)]",
                                        "shutdown_host"}));
    EXPECT_EQ(current_session(*run_->session_slot), nullptr);
    // The desktop's server has its patience counted from the end's start, whatever comes after.
    ASSERT_TRUE(cut_deadline_);
    EXPECT_GE(*cut_deadline_, began + ports_.times.desktop_patience);
    EXPECT_LE(*cut_deadline_, ended + ports_.times.desktop_patience);
}

TEST_F(RunLoopTest, WithoutASessionTheShutDownOnlyStopsTheLink) {
    start();
    events_.reset();  // the link host ended
    ASSERT_TRUE(ended_within());
    shut_down_host(*run_, ports_);
    EXPECT_EQ(journal_.lines(), (std::vector<std::string>{"cut desktop connections",
                                                          "privacy dry_run=false session=false covers=false",
                                                          "shutdown_host"}));
}

TEST_F(RunLoopTest, RestartEndsTheLoopWithTheRestartRequestSet) {
    start();
    ask(run_loop_request::Restart{});
    ASSERT_TRUE(ended_within());
    EXPECT_TRUE(logged("INFO corvane: asked to start again from the tray, after an update"));
    EXPECT_TRUE(restart_requested());
}

TEST_F(RunLoopTest, ExitAfterEndsTheLoopWhateverComesMeanwhile) {
    run_->exit_after = 300ms;
    const auto began = std::chrono::steady_clock::now();
    start();
    // Events keep coming; the end stays where it was set.
    while (!ended_within(0s)) {
        send(link::host_event::Status{});
        std::this_thread::sleep_for(5ms);
        ASSERT_LT(std::chrono::steady_clock::now() - began, 10s);
    }
    EXPECT_GE(std::chrono::steady_clock::now() - began, 300ms);
}

TEST_F(RunLoopTest, SigtermEndsTheLoop) {
    ports_.listen_for_signals = true;
    start();
    send(link::host_event::Status{});
    // The listener is made before the first wait, so once an event was handled it is there.
    ASSERT_TRUE(becomes_true([&] { return logged("INFO corvane: status: service disconnected, pairing closed, sessions 0"); }));
    ::kill(::getpid(), SIGTERM);
    EXPECT_TRUE(ended_within());
}

}  // namespace
}  // namespace corvane::host
