// The hosting controller against a host of the test's own making: which pipe it asks, what it
// shows, when it wakes the window, and how the window's requests reach the host.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "corvane/base/thread_name.hpp"
#include "corvane/hosting/hosting_controller.hpp"
#include "corvane/platform/elevator.hpp"
#include "support/child_process.hpp"
#include "support/scoped_environment.hpp"
#include "support/eventually.hpp"

namespace corvane::hosting {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace hosting_request;

using test::eventually;

const std::string kLaptop(64, 'a');
const std::string kPhone(64, 'b');

// A host that answers as the real one does, on any pipe the test lets it answer on. Commands
// can be held at a gate, and forget can be refused.
class FakeHost {
public:
    FakeHost() {
        facts_.host_name = "Desk";
        facts_.paired = {{kLaptop, "Laptop", std::nullopt}, {kPhone, "Phone", std::nullopt}};
        facts_.may_manage = true;
    }

    Result<HostAnswer> answer(std::string_view pipe, const HostCommand& command) {
        std::unique_lock lock(lock_);
        asked_.push_back({std::string(pipe), command, current_thread_name()});
        if (!std::holds_alternative<host_command::State>(command)) {
            gate_open_.wait(lock, [&] { return !held_; });
        }
        if (silent_.contains(std::string(pipe))) return fail(Error(std::string(kSilent), {"nothing came within 100 ms"}));
        if (!answering_.contains(std::string(pipe))) return fail("the Corvane host is not running");
        HostAnswer answer;
        if (state_error_ && std::holds_alternative<host_command::State>(command)) answer.error = state_error_;
        if (const auto* forget = std::get_if<host_command::Forget>(&command)) {
            if (refuse_forget_) {
                answer.error = refuse_forget_;
            } else {
                std::erase_if(facts_.paired, [&](const PairedDevice& device) { return device.device_id == forget->device_id; });
            }
        } else if (const auto* settings = std::get_if<host_command::Settings>(&command)) {
            facts_.settings = *settings;
        } else if (std::holds_alternative<host_command::Disconnect>(command)) {
            facts_.connected_client.reset();
        }
        answer.state = facts_;
        return answer;
    }

    void answer_on(std::string pipe) {
        const std::lock_guard lock(lock_);
        silent_.erase(pipe);
        answering_.insert(std::move(pipe));
    }
    // A host holds the pipe and answers nothing, as a stopped one does; what is known of it.
    void silent_on(std::string pipe, SilentHostFacts known = {}) {
        const std::lock_guard lock(lock_);
        answering_.erase(pipe);
        silent_facts_[pipe] = known;
        silent_.insert(std::move(pipe));
    }
    SilentHostFacts silent_facts(std::string_view pipe) const {
        const std::lock_guard lock(lock_);
        const auto found = silent_facts_.find(std::string(pipe));
        return found == silent_facts_.end() ? SilentHostFacts{} : found->second;
    }
    static constexpr std::string_view kSilent = "the Corvane host did not answer: it may be stopped or hung";
    template <class Change>
    void change(Change change) {
        const std::lock_guard lock(lock_);
        change(facts_);
    }
    void refuse_forget(std::string text) {
        const std::lock_guard lock(lock_);
        refuse_forget_ = std::move(text);
    }
    void fail_state(std::string text) {
        const std::lock_guard lock(lock_);
        state_error_ = std::move(text);
    }
    void hold() {
        const std::lock_guard lock(lock_);
        held_ = true;
    }
    void release() {
        {
            const std::lock_guard lock(lock_);
            held_ = false;
        }
        gate_open_.notify_all();
    }

    struct Asked {
        std::string pipe;
        HostCommand command;
        std::string thread;
    };
    std::vector<Asked> asked() const {
        const std::lock_guard lock(lock_);
        return asked_;
    }
    // The commands other than `state`, in order.
    std::vector<HostCommand> changes() const {
        std::vector<HostCommand> changes;
        for (const auto& asked : asked()) {
            if (!std::holds_alternative<host_command::State>(asked.command)) changes.push_back(asked.command);
        }
        return changes;
    }

private:
    mutable std::mutex lock_;
    std::condition_variable gate_open_;
    HostFacts facts_;
    std::set<std::string> answering_;
    std::set<std::string> silent_;
    std::map<std::string, SilentHostFacts> silent_facts_;
    std::optional<std::string> refuse_forget_;
    std::optional<std::string> state_error_;
    bool held_ = false;
    std::vector<Asked> asked_;
};

constexpr std::string_view kUserPipe = "CorvaneHost-0123456789abcdef";

class HostingControllerTest : public ::testing::Test {
protected:
    HostingControllerTest() {
        for (const auto* name : {"CORVANE_HOST_PIPE", "CORVANE_TEST_NO_SERVICE", "CORVANE_TEST_ELEVATE"}) {
            environment_.unset(name);
        }
        fs::create_directories(program_files());
    }
    // The controller's threads read the environment and reach the test's fields through their
    // services: they end before either goes. None waits at the host's gate for ever.
    void TearDown() override {
        host_.release();
        stop(controller_);
    }

    fs::path program_files() const { return temp_.path() / "Corvane"; }

    HostingServices services() {
        return HostingServices{
            .send_command = [this](std::string_view pipe, const HostCommand& command) { return host_.answer(pipe, command); },
            .user_host_pipe = [this]() -> std::optional<std::string> {
                const std::lock_guard lock(user_pipe_lock_);
                return user_pipe_;
            },
            .service_installed = [this] { return service_installed_.load(); },
            .program_files_dir = [this]() -> Result<fs::path> { return program_files(); },
            .own_program_path = [this]() -> Result<fs::path> {
                const std::lock_guard lock(own_program_lock_);
                return own_program_;
            },
            .elevator = platform::system_elevator(),
            .start_program = [this](const platform::ProcessCommand& command) -> Result<platform::ProcessId> {
                const std::lock_guard lock(started_lock_);
                started_.push_back(command);
                return 4242;
            },
            .own_process_id = 777,
            .did_not_answer = [](const Error& error) { return error.message() == FakeHost::kSilent; },
            .silent_host = [this](std::string_view pipe) { return host_.silent_facts(pipe); },
        };
    }

    // Every controller of a test starts here. Its threads are detached, and each holds the
    // controller's services, and so whatever of the test they reach, until it ends: on a busy
    // machine well after the last handle went. The services carry a token that the last of
    // them lets go, which `stop` waits for.
    std::shared_ptr<HostOnThisPc> start_controller(HostingServices parts) {
        {
            const std::lock_guard lock(threads_lock_);
            ++controllers_running_;
        }
        const std::shared_ptr<int> token(new int(0), [this](const int* token) {
            delete token;
            // Told under the lock: the fixture, and its condition, may go the moment it is free.
            const std::lock_guard lock(threads_lock_);
            --controllers_running_;
            threads_ended_.notify_all();
        });
        parts.send_command = [send = std::move(parts.send_command), token](std::string_view pipe,
                                                                           const HostCommand& command) {
            return send(pipe, command);
        };
        return start_hosting(std::move(parts));
    }
    // Drops the handle and waits until no thread of any controller the test started runs. The
    // waker goes first: once replaced, no thread is inside it.
    void stop(std::shared_ptr<HostOnThisPc>& controller) {
        if (controller) controller->set_waker({});
        controller.reset();
        std::unique_lock lock(threads_lock_);
        ASSERT_TRUE(threads_ended_.wait_for(lock, 60s, [&] { return controllers_running_ == 0; }))
            << "a thread of the hosting controller still runs";
    }

    HostOnThisPc& start() {
        controller_ = start_controller(services());
        controller_->set_waker([this] { ++wakes_; });
        return *controller_;
    }

    HostingState state() const { return controller_->hosting_state(); }
    std::optional<HostSummary> summary() const {
        const auto now = state();
        if (const auto* running = std::get_if<host_status::Running>(&now.status)) return running->summary;
        return std::nullopt;
    }
    bool shows_devices(std::vector<std::string> ids) const {
        const auto now = summary();
        if (!now) return false;
        std::vector<std::string> shown;
        for (const auto& device : now->devices) shown.push_back(device.device_id);
        return shown == ids;
    }
    bool is_running() const { return summary().has_value(); }
    // Turns watching off and on again: the look thread polls once at once.
    void look_again() {
        controller_->set_watching(false);
        controller_->set_watching(true);
    }

    test::ScopedEnvironment environment_;
    test::TempFolder temp_;
    FakeHost host_;
    std::mutex user_pipe_lock_;  // the controller's threads read it while a test changes it
    std::optional<std::string> user_pipe_ = std::string(kUserPipe);
    std::atomic<bool> service_installed_ = false;
    std::mutex own_program_lock_;  // the controller's threads read it while a test changes it
    fs::path own_program_ = "/opt/corvane/corvane";
    std::atomic<int> wakes_ = 0;
    std::mutex started_lock_;
    std::vector<platform::ProcessCommand> started_;
    std::mutex threads_lock_;
    std::condition_variable threads_ended_;
    int controllers_running_ = 0;  // whose threads still hold their services
    std::shared_ptr<HostOnThisPc> controller_;
};

// Which pipes a poll asks, from CORVANE_HOST_PIPE, the service's install and the user's host; a
// refused name is never replaced by another pipe. Where the user's host does not answer and no
// service is known, the machine's pipe is asked too: a host answering there is a host here.
TEST_F(HostingControllerTest, APollAsksTheOnePipeItMayAndNoOther) {
    struct Case {
        const char* what;
        std::optional<std::string> host_pipe;
        bool service;
        std::optional<std::string> no_service;
        std::set<std::string> asked;
        HostStatus without_answer;
    };
    const std::string user(kUserPipe);
    const Case cases[] = {
        {"the user's host, then the machine's", std::nullopt, false, std::nullopt, {user, "CorvaneHost"},
         host_status::NotRunning{}},
        {"the service's host", std::nullopt, true, std::nullopt, {"CorvaneHost"}, host_status::ServiceUnreachable{}},
        {"the user's host alone when the test says no service", std::nullopt, true, "1", {user}, host_status::NotRunning{}},
        {"an empty no-service setting is unset", std::nullopt, true, "", {"CorvaneHost"}, host_status::ServiceUnreachable{}},
        {"the given name of exactly 11 bytes", "CorvaneHost", false, std::nullopt, {"CorvaneHost"}, host_status::NotRunning{}},
        {"a given user's pipe", "CorvaneHost-77", true, std::nullopt, {"CorvaneHost-77"}, host_status::ServiceUnreachable{}},
        {"an underscore refuses the name", "CorvaneHost_1", false, std::nullopt, {}, host_status::NotRunning{}},
        {"a dot refuses the name", "CorvaneHost.x", true, std::nullopt, {}, host_status::ServiceUnreachable{}},
        {"a path refuses the name", "CorvaneHost/../x", false, std::nullopt, {}, host_status::NotRunning{}},
        {"a short name is refused", "Corvane", false, std::nullopt, {}, host_status::NotRunning{}},
        {"an empty name is unset", "", false, std::nullopt, {user, "CorvaneHost"}, host_status::NotRunning{}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::ScopedEnvironment scoped;
        if (c.host_pipe) scoped.set("CORVANE_HOST_PIPE", *c.host_pipe);
        if (c.no_service) scoped.set("CORVANE_TEST_NO_SERVICE", *c.no_service);
        service_installed_ = c.service;
        FakeHost silent;
        auto controller = start_controller([&] {
            auto parts = services();
            parts.send_command = [&](std::string_view pipe, const HostCommand& command) { return silent.answer(pipe, command); };
            return parts;
        }());
        controller->set_watching(true);
        ASSERT_TRUE(eventually([&] { return !std::holds_alternative<host_status::Unknown>(controller->hosting_state().status); }));
        EXPECT_EQ(controller->hosting_state().status, c.without_answer);
        std::set<std::string> asked;
        for (const auto& one : silent.asked()) asked.insert(one.pipe);
        EXPECT_EQ(asked, c.asked);
        ASSERT_NO_FATAL_FAILURE(stop(controller));
    }
}

TEST_F(HostingControllerTest, AnAnswerShowsTheHostAndAnErrorReplyDoesNot) {
    host_.answer_on(std::string(kUserPipe));
    host_.change([](HostFacts& facts) {
        facts.connected_client = "Phone";
        facts.settings = {true, false, 15};
        facts.can_cover = true;
        facts.service_error = "forbidden";
        facts.paired[1].not_saved = "It stays paired only until this host ends";
    });
    auto& controller = start();
    controller.set_watching(true);
    ASSERT_TRUE(eventually([&] { return is_running(); }));
    const auto shown = *summary();
    EXPECT_EQ(shown.host_name, "Desk");
    EXPECT_EQ(shown.connected_client, "Phone");
    EXPECT_EQ(shown.service_error, "forbidden");
    EXPECT_TRUE(shown.cover_screens);
    EXPECT_TRUE(shown.can_cover);
    EXPECT_EQ(shown.idle_minutes, 15u);
    EXPECT_TRUE(shown.may_manage);
    ASSERT_EQ(shown.devices.size(), 2u);
    EXPECT_EQ(shown.devices[0], (HostDevice{kLaptop, "Laptop", std::nullopt}));
    EXPECT_EQ(shown.devices[1].not_saved, "It stays paired only until this host ends");
    EXPECT_EQ(state().other_copy, 0);

    host_.fail_state("this host is another user's");
    ASSERT_TRUE(eventually([&] { return std::holds_alternative<host_status::NotRunning>(state().status); }));
}

// The window's view of the service (another service manager's, say) does not hide a host that
// answers on the machine's pipe: that is the host here, and what the window asks goes to it.
TEST_F(HostingControllerTest, AHostAnsweringOnTheMachinesPipeIsTheHostHere) {
    host_.answer_on("CorvaneHost");
    host_.change([](HostFacts& facts) { facts.as_service = true; });
    auto& controller = start();
    controller.set_watching(true);
    ASSERT_TRUE(eventually([&] { return is_running(); }));
    EXPECT_TRUE(summary()->as_service);
    controller.submit_hosting_request(hosting_request::Disconnect{});
    ASSERT_TRUE(eventually([&] { return !host_.changes().empty(); }));
    const auto asked = host_.asked();
    const auto disconnect = std::ranges::find_if(
        asked, [](const auto& one) { return std::holds_alternative<host_command::Disconnect>(one.command); });
    ASSERT_NE(disconnect, asked.end());
    EXPECT_EQ(disconnect->pipe, "CorvaneHost");
}

// Where the service noted why its host ended, the window is told.
TEST_F(HostingControllerTest, TheServicesNoteSaysWhyItsHostIsNotRunning) {
    service_installed_ = true;
    auto controller = start_controller([&] {
        auto parts = services();
        parts.why_service_host_is_not_running = [] { return std::optional<std::string>("--fps takes a number (exit code 1)"); };
        return parts;
    }());
    controller->set_watching(true);
    EXPECT_TRUE(eventually([&] {
        return controller->hosting_state().status ==
               HostStatus(host_status::ServiceUnreachable{.why = "--fps takes a number (exit code 1)"});
    }));
}

// A host that holds its pipe and answers nothing is neither absent nor unset: the window is told
// since when it has been silent (its first question left unanswered, kept over the polls after
// it), whose it is, and a request for it fails with that; once it answers, it runs again.
TEST_F(HostingControllerTest, AHostThatDoesNotAnswerIsToldAsSuchSinceItsFirstSilence) {
    const auto silent = [&] { return std::holds_alternative<host_status::NotAnswering>(state().status); };
    host_.silent_on(std::string(kUserPipe));
    const auto before = std::chrono::system_clock::now();
    auto& controller = start();
    controller.set_watching(true);
    ASSERT_TRUE(eventually(silent)) << state().status.index();
    const auto first = std::get<host_status::NotAnswering>(state().status);
    EXPECT_FALSE(first.service);
    EXPECT_GE(first.since, before);
    const auto polls = host_.asked().size();
    look_again();
    ASSERT_TRUE(eventually([&] { return host_.asked().size() > polls + 1; }));
    EXPECT_EQ(state().status, HostStatus(first)) << "the silence goes on from its start";

    controller.submit_hosting_request(hosting_request::Disconnect{});
    ASSERT_TRUE(eventually([&] { return state().last_error.has_value(); }));
    EXPECT_EQ(state().last_error, "the host on this PC does not answer: it may be stopped or hung.");

    host_.answer_on(std::string(kUserPipe));
    look_again();
    ASSERT_TRUE(eventually([&] { return is_running(); }));

    // The machine's pipe, asked where the user's host is absent: a host the service did not start
    // (root's own, say) is silent there, since its own mark of when it last could answer.
    const auto mark = std::chrono::system_clock::now() - std::chrono::seconds(40);
    host_.silent_on("CorvaneHost", {.last_answering = mark, .service_host = false});
    user_pipe_lock_.lock();
    user_pipe_.reset();
    user_pipe_lock_.unlock();
    look_again();
    ASSERT_TRUE(eventually(silent));
    EXPECT_EQ(state().status, HostStatus(host_status::NotAnswering{.since = mark, .service = false}));

    // The service's own host in its place: the service starts it again once it ends.
    host_.answer_on("CorvaneHost");
    look_again();
    ASSERT_TRUE(eventually([&] { return is_running(); }));
    host_.silent_on("CorvaneHost", {.last_answering = mark, .service_host = true});
    look_again();
    ASSERT_TRUE(eventually(silent));
    EXPECT_EQ(state().status, HostStatus(host_status::NotAnswering{.since = mark, .service = true}));
}

TEST_F(HostingControllerTest, TheWindowIsWokenOnlyWhenWhatItShowsChanged) {
    host_.answer_on(std::string(kUserPipe));
    auto& controller = start();
    controller.set_watching(true);
    ASSERT_TRUE(eventually([&] { return is_running(); }));
    // Several polls of a steady host later, nothing has woken the window again.
    const auto polls = host_.asked().size();
    ASSERT_TRUE(eventually([&] { return host_.asked().size() >= polls + 2; }));
    EXPECT_EQ(wakes_.load(), 1);

    const std::function<void(HostFacts&)> changes[] = {
        [](HostFacts& facts) { facts.paired[1].name = "Old phone"; },
        [](HostFacts& facts) { facts.paired[0].paired_at = 1700000000; },
        [](HostFacts& facts) { facts.paired[0].not_saved = "It stays paired only until this host ends"; },
        [](HostFacts& facts) { facts.service_connected = true; },
        [](HostFacts& facts) { facts.privacy_problem = "no screen to cover"; },
    };
    for (const auto& change : changes) {
        const auto before = wakes_.load();
        host_.change(change);
        ASSERT_TRUE(eventually([&] { return wakes_.load() == before + 1; }));
    }
    // A copy with another file name shows other_copy 1, which wakes the window too.
    const auto before = wakes_.load();
    controller_->set_watching(false);
    {
        const std::lock_guard lock(own_program_lock_);
        own_program_ = "/opt/elsewhere/corvane-download";
    }
    controller_->set_watching(true);
    ASSERT_TRUE(eventually([&] { return state().other_copy == 1; }));
    EXPECT_EQ(wakes_.load(), before + 1);
}

TEST_F(HostingControllerTest, WatchingOnEveryFrameStartsOneLookAndAnotherAfterOff) {
    host_.answer_on(std::string(kUserPipe));
    auto& controller = start();
    const auto looks = [&] {
        int count = 0;
        for (const auto& asked : host_.asked()) count += asked.thread == "corvane-hosting-look";
        return count;
    };
    for (int frame = 0; frame < 50; ++frame) controller.set_watching(true);
    ASSERT_TRUE(eventually([&] { return looks() == 1 && is_running(); }));
    for (int frame = 0; frame < 50; ++frame) controller.set_watching(true);
    controller.set_watching(false);
    controller.set_watching(true);
    ASSERT_TRUE(eventually([&] { return looks() == 2; }));
}

TEST_F(HostingControllerTest, APendingChangeShowsAtOnceAndStaysThroughAPollUntilItFinishes) {
    host_.answer_on(std::string(kUserPipe));
    auto& controller = start();
    controller.set_watching(true);
    ASSERT_TRUE(eventually([&] { return is_running(); }));
    controller.set_watching(false);
    host_.hold();
    controller.submit_hosting_request(ForgetDevice{kLaptop});
    controller.submit_hosting_request(CoverScreens{true});
    EXPECT_TRUE(shows_devices({kPhone}));
    EXPECT_TRUE(summary()->cover_screens);
    // A poll that arrives while the host has not yet forgotten keeps the device hidden.
    ASSERT_TRUE(eventually([&] { return host_.changes().size() == 1; }));
    const auto polls = host_.asked().size();
    look_again();
    ASSERT_TRUE(eventually([&] { return host_.asked().size() > polls; }));
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(shows_devices({kPhone}));
    EXPECT_TRUE(summary()->cover_screens);
    host_.release();
    ASSERT_TRUE(eventually([&] { return host_.changes().size() == 2; }));
    controller.set_watching(true);
    ASSERT_TRUE(eventually([&] { return shows_devices({kPhone}) && summary()->cover_screens; }));
    const auto changes = host_.changes();
    EXPECT_EQ(changes[0], HostCommand(host_command::Forget{kLaptop}));
    EXPECT_EQ(changes[1], HostCommand(host_command::Settings{true, false, 0}));
}

TEST_F(HostingControllerTest, AnEqualRequestQueuesOnceAndANewValueReplacesTheShownOne) {
    host_.answer_on(std::string(kUserPipe));
    auto& controller = start();
    controller.set_watching(true);
    ASSERT_TRUE(eventually([&] { return is_running(); }));
    controller.set_watching(false);
    host_.hold();
    controller.submit_hosting_request(IdleMinutes{30});  // held at the host, so the rest wait
    ASSERT_TRUE(eventually([&] { return host_.changes().size() == 1; }));
    controller.submit_hosting_request(CoverScreens{true});
    controller.submit_hosting_request(CoverScreens{true});
    EXPECT_TRUE(summary()->cover_screens);
    controller.submit_hosting_request(CoverScreens{false});
    EXPECT_FALSE(summary()->cover_screens);
    EXPECT_EQ(summary()->idle_minutes, 30u);
    host_.release();
    ASSERT_TRUE(eventually([&] { return host_.changes().size() == 3; }));
    std::this_thread::sleep_for(50ms);
    const auto changes = host_.changes();
    ASSERT_EQ(changes.size(), 3u);
    EXPECT_EQ(changes[0], HostCommand(host_command::Settings{false, false, 30}));
    EXPECT_EQ(changes[1], HostCommand(host_command::Settings{true, false, 30}));
    EXPECT_EQ(changes[2], HostCommand(host_command::Settings{false, false, 30}));
    ASSERT_TRUE(eventually([&] { return !summary()->cover_screens; }));
}

TEST_F(HostingControllerTest, ARefusedForgetBringsTheDeviceBackWithTheHostsWords) {
    host_.answer_on(std::string(kUserPipe));
    host_.refuse_forget("this host is another user's");
    auto& controller = start();
    controller.set_watching(true);
    ASSERT_TRUE(eventually([&] { return is_running(); }));
    controller.submit_hosting_request(ForgetDevice{kLaptop});
    ASSERT_TRUE(eventually([&] { return state().last_error.has_value(); }));
    EXPECT_EQ(state().last_error, "the host said: this host is another user's.");
    EXPECT_TRUE(shows_devices({kLaptop, kPhone}));
    // The next request clears the message before it runs.
    controller.submit_hosting_request(Disconnect{});
    ASSERT_TRUE(eventually([&] { return !state().last_error; }));
}

TEST_F(HostingControllerTest, WithoutAHostEveryRequestButTheSetUpOnesFails) {
    user_pipe_.reset();  // before the controller's threads start
    auto& controller = start();
    controller.set_watching(true);
    ASSERT_TRUE(eventually([&] { return std::holds_alternative<host_status::NotRunning>(state().status); }));
    const HostingRequest requests[] = {Disconnect{}, OpenPairing{}, ForgetDevice{kLaptop}, CoverScreens{true},
                                       LockWhenEnded{true}, IdleMinutes{5}};
    for (const auto& request : requests) {
        SCOPED_TRACE(request.index());
        controller.submit_hosting_request(Disconnect{});  // clears the message of the one before
        controller.submit_hosting_request(request);
        ASSERT_TRUE(eventually([&] { return state().last_error == "no host is running on this PC."; }));
    }
    // A host that went away after its pipe was found gives the other message. The pipe is found
    // by a poll, which runs apart from the requests: one taken up before the poll saw the pipe
    // still finds no host, so the request is made again until a poll has been.
    {
        const std::lock_guard lock(user_pipe_lock_);
        user_pipe_ = std::string(kUserPipe);
    }
    look_again();
    bool told = false;
    for (int round = 0; round < 30 && !told; ++round) {
        controller.submit_hosting_request(Disconnect{});
        told = eventually([&] { return state().last_error == "the host on this PC is not running."; }, 2s);
    }
    EXPECT_TRUE(told) << state().last_error.value_or("no message");
}

// An elevated copy of the program: a script that writes the words it was given, and for `setup`
// a log in the program folder and an exit code, as the test says.
class HostingElevatedTest : public HostingControllerTest {
protected:
    HostingElevatedTest() {
        environment_.set("CORVANE_TEST_ELEVATE", "run");
        own_program_ = temp_.path() / "corvane";
        write_script("");
        host_.answer_on(std::string(kUserPipe));
        host_.change([](HostFacts& facts) { facts.may_manage = false; });
    }

    void write_script(std::string_view setup_part) {
        std::ofstream(own_program_) << "#!/bin/sh\necho \"$@\" >> '" << words_file().string() << "'\n" << setup_part;
        ::chmod(own_program_.c_str(), 0755);
    }
    fs::path words_file() const { return temp_.path() / "words"; }
    std::string words() const {
        std::ifstream in(words_file());
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

TEST_F(HostingElevatedTest, AHostTheUserMayNotManageIsChangedThroughAnElevatedTray) {
    auto& controller = start();
    controller.set_watching(true);
    ASSERT_TRUE(eventually([&] { return is_running(); }));
    controller.submit_hosting_request(IdleMinutes{0});
    controller.submit_hosting_request(CoverScreens{true});
    controller.submit_hosting_request(ForgetDevice{kLaptop});
    const std::string expected = "tray --idle-minutes 0 --pipe " + std::string(kUserPipe) + "\n" +
                                 "tray --cover-screens on --pipe " + std::string(kUserPipe) + "\n" + "tray --forget " +
                                 kLaptop + " --pipe " + std::string(kUserPipe) + "\n";
    ASSERT_TRUE(eventually([&] { return words().size() == expected.size(); })) << words();
    // Three copies run at once, in any order.
    for (const auto& line : {"tray --idle-minutes 0 --pipe ", "tray --cover-screens on --pipe ", "tray --forget "}) {
        EXPECT_NE(words().find(line), std::string::npos) << line;
    }
    EXPECT_TRUE(host_.changes().empty());
    // Finished once the copies ended: the host's own state shows again.
    ASSERT_TRUE(eventually([&] { return shows_devices({kLaptop, kPhone}) && !summary()->cover_screens; }));
    EXPECT_FALSE(state().last_error);
}

TEST_F(HostingElevatedTest, AnIdThatIsNoPlainWordNeverReachesAPrompt) {
    auto& controller = start();
    controller.set_watching(true);
    ASSERT_TRUE(eventually([&] { return is_running(); }));
    controller.submit_hosting_request(ForgetDevice{"aa; rm -rf /"});
    ASSERT_TRUE(eventually([&] { return state().last_error.has_value(); }));
    EXPECT_EQ(state().last_error, "not something to start an administrator's program with.");
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(words(), "");
    EXPECT_TRUE(shows_devices({kLaptop, kPhone}));
}

TEST_F(HostingElevatedTest, TheServicesHostShowsPairingItselfBeforeAnyPrompt) {
    environment_.set("CORVANE_HOST_PIPE", "CorvaneHost");
    host_.answer_on("CorvaneHost");
    host_.change([](HostFacts& facts) { facts.as_service = true; });
    auto& controller = start();
    controller.set_watching(true);
    ASSERT_TRUE(eventually([&] { return is_running(); }));
    controller.submit_hosting_request(OpenPairing{});
    ASSERT_TRUE(eventually([&] { return host_.changes().size() == 1; }));
    EXPECT_EQ(host_.changes()[0], HostCommand(host_command::ShowPairing{}));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(words(), "");
}

TEST_F(HostingControllerTest, AManagedHostsPairingWindowStartsAsTheUser) {
    host_.answer_on(std::string(kUserPipe));
    auto& controller = start();
    controller.set_watching(true);
    ASSERT_TRUE(eventually([&] { return is_running(); }));
    controller.submit_hosting_request(OpenPairing{});
    ASSERT_TRUE(eventually([&] {
        const std::lock_guard lock(started_lock_);
        return started_.size() == 1;
    }));
    const std::lock_guard lock(started_lock_);
    EXPECT_EQ(started_[0].program, own_program_);
    EXPECT_EQ(started_[0].args,
              (std::vector<std::string>{"tray", "--pairing", "--from", "window", "--pipe", std::string(kUserPipe)}));
    EXPECT_TRUE(started_[0].no_window);
    EXPECT_TRUE(started_[0].null_stdio);
}

TEST_F(HostingControllerTest, TheSetUpTestSettingsStandForThePrompt) {
    struct Case {
        const char* what;
        const char* variable;
        const char* value;
        SetupStatus ended;
    };
    const Case cases[] = {
        {"a failed installer with nothing to say", "CORVANE_TEST_ELEVATE", "fail",
         setup_status::Failed{"the installer ended with code 1, and said nothing"}},
        {"a declined prompt", "CORVANE_TEST_ELEVATE", "no", setup_status::Cancelled{}},
        {"no service in tests", "CORVANE_TEST_NO_SERVICE", "1", setup_status::Cancelled{}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::ScopedEnvironment scoped;
        scoped.set(c.variable, c.value);
        start();
        // The set-up shows Installing from its submission on, and may end before the state is
        // read: a set-up that was not taken up would show neither.
        const auto installing_or_ended = [&] {
            const auto seen = state().setup;
            return seen == SetupStatus(setup_status::Installing{}) || seen == c.ended;
        };
        controller_->submit_hosting_request(hosting_request::SetUp{});
        EXPECT_TRUE(installing_or_ended()) << state().setup.index();
        ASSERT_TRUE(eventually([&] { return state().setup == c.ended; })) << state().setup.index();
        // After it ended, another set-up starts over: its end, from Installing, wakes the window
        // again, which a refused one would not.
        const auto before = wakes_.load();
        controller_->submit_hosting_request(hosting_request::SetUp{});
        EXPECT_TRUE(installing_or_ended()) << state().setup.index();
        ASSERT_TRUE(eventually([&] { return wakes_.load() > before && state().setup == c.ended; }));
        ASSERT_NO_FATAL_FAILURE(stop(controller_));
    }
}

// Where nothing can ask for an administrator's consent, the set-up says so in the words of what
// would have asked.
TEST_F(HostingControllerTest, ASetUpThatCannotAskSaysWhy) {
    class NoPrompt final : public platform::Elevator {
    public:
        Result<platform::ElevatedOutcome> run_elevated(const fs::path&, const std::vector<std::string>&, bool) override {
            return fail("no polkit runs on this PC to ask for an administrator's consent");
        }
    };
    auto parts = services();
    parts.elevator = std::make_shared<NoPrompt>();
    controller_ = start_controller(std::move(parts));
    controller_->submit_hosting_request(hosting_request::SetUp{});
    ASSERT_TRUE(eventually([&] { return std::holds_alternative<setup_status::Failed>(state().setup); }));
    EXPECT_EQ(state().setup, SetupStatus(setup_status::Failed{
                                 "it did not start with an administrator's rights: no polkit runs on this PC to ask for "
                                 "an administrator's consent"}));
}

TEST_F(HostingElevatedTest, ASetUpReadsItsOwnFreshLogAndOpensTheInstalledProgram) {
    auto& controller = start();
    // A log from an earlier run is not this set-up's.
    write_script("exit 3\n");
    std::ofstream(program_files() / "setup.log") << "Error: an old failure\n";
    fs::last_write_time(program_files() / "setup.log", fs::file_time_type::clock::now() - 2s);
    controller.submit_hosting_request(hosting_request::SetUp{});
    controller.submit_hosting_request(hosting_request::SetUp{});  // dropped while the first runs
    ASSERT_TRUE(eventually([&] { return std::holds_alternative<setup_status::Failed>(state().setup); }));
    EXPECT_EQ(state().setup, SetupStatus(setup_status::Failed{"the installer ended with code 3, and said nothing"}));
    EXPECT_EQ(words(), "setup 777\n");

    write_script("printf 'installing\\nError: could not install: the disk is full\\n\\n  \\n' > '" +
                 (program_files() / "setup.log").string() + "'\nexit 1\n");
    controller.submit_hosting_request(hosting_request::SetUp{});
    ASSERT_TRUE(eventually([&] { return state().setup == SetupStatus(setup_status::Failed{"could not install: the disk is full"}); }));

    // A set-up that succeeded says so while it starts the installed program, then gives way.
    std::mutex seen_lock;
    std::vector<SetupStatus> seen;
    controller.set_waker([&] {
        const std::lock_guard lock(seen_lock);
        seen.push_back(controller.hosting_state().setup);
    });
    write_script("exit 0\n");
    controller.submit_hosting_request(hosting_request::SetUp{});
    ASSERT_TRUE(eventually([&] { return state().setup == SetupStatus(setup_status::Opening{}); }));
    {
        const std::lock_guard lock(seen_lock);
        EXPECT_EQ(seen, (std::vector<SetupStatus>{setup_status::Installed{}, setup_status::Opening{}}));
    }
    // The waker reaches this test's own list.
    ASSERT_NO_FATAL_FAILURE(stop(controller_));
    const std::lock_guard lock(started_lock_);
    ASSERT_EQ(started_.size(), 1u);
    EXPECT_EQ(started_[0].program, program_files() / "corvane");
    EXPECT_EQ(started_[0].working_folder, program_files());
    EXPECT_TRUE(started_[0].args.empty());
}

}  // namespace
}  // namespace corvane::hosting
