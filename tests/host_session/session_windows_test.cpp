// The host session's window list, selection, actions and window pictures, through the session's
// own record over a scripted desktop of windows; and the bounded window-picture worker.

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

#include "corvane/base/runtime.hpp"
#include "corvane/protocol/control_codec.hpp"
#include "session/control_loop.hpp"
#include "session/session_windows.hpp"
#include "session/window_work.hpp"
#include "session_fakes.hpp"
#include "support/fake_top_level_windows.hpp"
#include "support/log_capture.hpp"

namespace corvane::host {
namespace {

using namespace std::chrono_literals;
using platform::ScreenRect;
using testing::SessionWorld;

// Runs the session's window handling against fake windows on two side-by-side displays, with no
// real desktop behind it. The fixture puts the fake windows and shortened waits into the services,
// makes a session record from them, and marks the session welcomed with three features granted.
// Tests then either dispatch a decoded client message and read the answer from the control queue,
// or call the window functions directly. The picture tests also spawn the session's worker and
// hold its first job with a pair of promises, so that the number of requests left waiting is known
// exactly.
constexpr ScreenRect kLeft{0, 0, 1920, 1080};
constexpr ScreenRect kRight{1920, 0, 3840, 1080};

// Displays 1 (streamed) and 2; program windows 0x10 on the first and 0x20 on the second.
class SessionWindowsWork : public ::testing::Test {
protected:
    SessionWindowsWork() {
        windows_->set_monitors({kLeft, kRight});
        windows_->add({.handle = 0x10, .title = "Left", .rect = {100, 100, 500, 400}});
        windows_->add({.handle = 0x20, .title = "Right", .rect = {2000, 100, 2400, 400}, .colour = 0x204080});
        windows_->set_foreground_window(0x10);
        world_.monitors = std::vector<platform::Monitor>{testing::test_monitor(1, 0, true), testing::test_monitor(2, 1920)};
        WindowServices services{
            .windows = windows_,
            .list_monitors = [this]() -> Result<std::vector<platform::Monitor>> { return world_.monitors; },
            .follow_desktop = [this] { follow_desktop(); },
            .submit_keys = [](std::vector<platform::InputRecord>) {},
        };
        // The list is sent again a short while after an action or a selection; one millisecond
        // keeps next_message() from waiting long for it.
        services.times.list_after_action = 1ms;
        services.times.list_after_select = 1ms;
        world_.services.windows = std::move(services);
        // The record is made once the window services are in place. A test that changes the
        // services afterwards has to make the record again, as the first test does.
        made_.emplace(world_.record(runtime_));
        session().state.welcomed = true;
        for (const char* word : {"windowList", "windowPreviews", "windowActions"}) session().state.granted.grant(word);
    }

    HostSession& session() { return *made_->session; }

    // Reached through the lambda in the services, so the call is resolved when a picture is made,
    // after construction. That is how the derived fixture's override gets to run although the base
    // constructor installed the lambda.
    virtual void follow_desktop() {}

    // The next control message the session queued, decoded.
    protocol::ControlMessage next_message() {
        // Waits until a message arrives, so call it where an answer is due. To show that nothing
        // was sent, use try_recv() on the queue instead.
        auto item = runtime_.block_on(made_->queues.control.recv());
        EXPECT_TRUE(item.has_value());
        const auto& message = std::get<ControlQueueItem::Message>(item->item);
        auto decoded = protocol::decode_control(message.bytes);
        EXPECT_TRUE(decoded.has_value());
        return std::move(*decoded);
    }

    std::vector<std::pair<std::uint64_t, std::string>> listed(const protocol::ControlMessage& message) {
        std::vector<std::pair<std::uint64_t, std::string>> out;
        for (const auto& window : std::get<protocol::WindowList>(message).windows) out.emplace_back(window.id, window.title);
        return out;
    }

    // Returns once dispatch_control has finished, so what the handler did itself can be checked on
    // the next line; lists sent after a delay still need next_message().
    void dispatch(protocol::ControlMessage message) { runtime_.block_on(dispatch_control(session(), std::move(message))); }

    // Declared first and therefore destroyed last: the session record in made_ goes before the
    // runtime, the windows and the world it was made from.
    Runtime runtime_{{.name = "test-windows", .workers = 1}};
    std::shared_ptr<test::FakeTopLevelWindows> windows_ = std::make_shared<test::FakeTopLevelWindows>();
    SessionWorld world_;
    std::optional<NewHostSession> made_;
};

using Listed = std::vector<std::pair<std::uint64_t, std::string>>;

TEST_F(SessionWindowsWork, TheListAndASelectionReachTheClientAndTheStreamFollowsTheWindow) {
    world_.services.handlers = default_session_handlers();
    std::vector<std::string> switches;
    // The replaced switch writes down its arguments and switches nothing. The reason carries its
    // own leading comma and space, which is why the format has no separator before it.
    world_.services.handlers.switch_display = [&](HostSession&, std::uint32_t id, bool centre, std::string_view reason) {
        switches.push_back(fmt::format("{} {}{}", id, centre, reason));
    };
    // A new record takes the place of the fixture's so that it has the replaced handler. It starts
    // without the welcome and the grants, so both are set again.
    made_.emplace(world_.record(runtime_));
    session().state.welcomed = true;
    for (const char* word : {"windowList", "windowPreviews", "windowActions"}) session().state.granted.grant(word);

    dispatch(protocol::ListWindows{});
    EXPECT_EQ(listed(next_message()), (Listed{{0x10, "Left"}, {0x20, "Right"}}));

    dispatch(protocol::SelectWindow{.id = 0x20});
    // Window 0x20 starts at x = 2000, inside the second display (1920 to 3840), while display 1 is
    // streamed; selecting it must therefore ask for display 2.
    EXPECT_EQ(switches, (std::vector<std::string>{"2 true, following the window in use"}));
    EXPECT_EQ(windows_->foreground(), platform::WindowHandle{0x20});
    const auto refreshed = next_message();
    EXPECT_EQ(protocol::control_kind(refreshed), protocol::ControlKind::Windows) << "the list again, a moment later";

    dispatch(protocol::WindowAction{.id = 0x10, .action = protocol::WindowActionKind::Minimize});
    const auto after_action = next_message();
    EXPECT_EQ(protocol::control_kind(after_action), protocol::ControlKind::Windows);
    EXPECT_EQ(windows_->actions().back(), "minimize 0x10");
}

TEST_F(SessionWindowsWork, TheSessionsWindowViewReadsAndCountsInItsRecord) {
    SessionWindows view(made_->session);
    EXPECT_EQ(view.displays().chosen_id, 1u);
    EXPECT_EQ(view.displays().display_list.size(), 2u);
    view.add_preview_bytes(100);
    view.add_preview_bytes(20);
    EXPECT_EQ(session().state.preview_bytes, 120u);
    EXPECT_FALSE(view.ending());
    session().state.ended = true;
    EXPECT_TRUE(view.ending());
    // Compares addresses: the view has to hand out the session's own window services, not a copy
    // of them.
    EXPECT_EQ(&view.window_services(), &session().services->windows);
}

TEST_F(SessionWindowsWork, AWindowPictureIsMadeAtItsSize) {
    const auto picture = window_preview_work(session(), protocol::WindowPreviewRequest{.id = 0x20, .max_edge = 100});
    EXPECT_EQ(picture.id, 0x20u);
    // The window is 400 x 300. Bringing its longer edge down to 100 divides both sides by 4,
    // giving 100 x 75.
    EXPECT_EQ(picture.width, 100);
    EXPECT_EQ(picture.height, 75);
    ASSERT_TRUE(picture.jpeg);
    // No window has handle 0x99. The answer still carries the requested id, with zero sizes and no
    // JPEG, so the client can match it to its request.
    const auto gone = window_preview_work(session(), protocol::WindowPreviewRequest{.id = 0x99});
    EXPECT_EQ(gone, (protocol::WindowPreview{.id = 0x99, .width = 0, .height = 0, .jpeg = std::nullopt}));
}

// The worker's first picture waits until the test lets it go.
class SessionWindowsPreviewWorker : public SessionWindowsWork {
protected:
    void follow_desktop() override {
        // Just the first call announces itself and waits. A promise can be set, and its future
        // fetched, a single time, so later calls must skip this block.
        if (calls_++ == 0) {
            entered_.set_value();
            release_.get_future().wait();
        }
        if (fail_) throw std::runtime_error("the desktop is gone");
    }

    // The session's own worker, as the session start finds it.
    static asio::awaitable<void> worker_body(Receiver<protocol::WindowPreviewRequest> requests,
                                             std::shared_ptr<HostSession> session) {
        return default_session_handlers().window_preview_worker(std::move(requests), std::move(session));
    }

    std::atomic<int> calls_{0};
    std::promise<void> entered_;
    std::promise<void> release_;
    bool fail_ = false;
};

TEST_F(SessionWindowsPreviewWorker, ThirtyTwoRequestsWaitBehindABusyWorkerAndAFurtherOneIsDropped) {
    // Each window is one pixel wider than the one before, 64 for 0x100 up to 97 for 0x121, so a
    // picture's width tells which window it shows.
    for (std::uint64_t id = 0x100; id < 0x100 + 34; ++id)
        windows_->add({.handle = id, .title = "w", .rect = {0, 0, 64 + static_cast<std::int32_t>(id - 0x100), 48}});
    test::LogCapture log;
    TaskHandle worker = runtime_.spawn(worker_body(std::move(made_->queues.window_previews), made_->session),
                                       "window previews");
    dispatch(protocol::WindowPreviewRequest{.id = 0x100});
    // The worker must have taken request 0x100 off the queue before the others are sent; otherwise
    // that request could still fill one of the 32 places and a second one would be dropped.
    entered_.get_future().wait();
    // Sends 0x101 to 0x121, which is 33 requests: the first 32 fill the queue and 0x121 finds no
    // room.
    for (std::uint64_t id = 0x101; id < 0x100 + 34; ++id) dispatch(protocol::WindowPreviewRequest{.id = id});
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{"WARN session: too many window pictures asked for at once; one is dropped"}));
    release_.set_value();

    std::uint64_t bytes = 0;
    for (std::uint64_t id = 0x100; id < 0x100 + 33; ++id) {
        const auto answer = std::get<protocol::WindowPreview>(next_message());
        EXPECT_EQ(answer.id, id) << "in request order";
        EXPECT_EQ(answer.width, 64 + static_cast<std::int64_t>(id - 0x100));
        ASSERT_TRUE(answer.jpeg);
        bytes += answer.jpeg->size();
    }
    {
        // The worker adds to the count from the runtime's thread, hence the lock. The total must
        // equal the JPEG bytes of the 33 answers, so each picture is counted by the time its
        // answer can be read.
        const std::lock_guard lock(session().mutex);
        EXPECT_EQ(session().state.preview_bytes, bytes);
    }
    EXPECT_FALSE(made_->queues.control.try_recv()) << "the dropped request gets no answer";
    worker.abort();
}

TEST_F(SessionWindowsPreviewWorker, APictureJobThatFailsStillAnswersWithAnEmptyPicture) {
    // Both are set before the worker starts: the flag is then not written while the worker reads
    // it, and the first job passes its wait at once and goes on to throw.
    fail_ = true;
    release_.set_value();
    TaskHandle worker = runtime_.spawn(worker_body(std::move(made_->queues.window_previews), made_->session),
                                       "window previews");
    dispatch(protocol::WindowPreviewRequest{.id = 0x20});
    dispatch(protocol::WindowPreviewRequest{.id = 0x10, .max_edge = 64});
    // Each failed job answers under its own id, and the worker outlives the first exception to
    // serve the second request.
    EXPECT_EQ(std::get<protocol::WindowPreview>(next_message()), (protocol::WindowPreview{.id = 0x20}));
    EXPECT_EQ(std::get<protocol::WindowPreview>(next_message()), (protocol::WindowPreview{.id = 0x10}));
    const std::lock_guard lock(session().mutex);
    EXPECT_EQ(session().state.preview_bytes, 0u);
    worker.abort();
}

TEST_F(SessionWindowsPreviewWorker, EndsWhenItsQueueIsClosed) {
    release_.set_value();
    auto requests = std::move(made_->queues.window_previews);
    requests.close();
    // Returns when the worker's coroutine ends. A worker that kept waiting on the closed queue
    // would hang the test here, so getting past this line is the whole check.
    runtime_.block_on(worker_body(std::move(requests), made_->session));
    SUCCEED();
}

}  // namespace
}  // namespace corvane::host
