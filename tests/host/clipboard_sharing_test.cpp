/*
 * Tests clipboard sharing in both directions between a session and another program on the same X
 * server. Host copies made by the peer are noticed by the watching thread and arrive in Outbox;
 * client texts go in through apply_client_clipboard() on the test thread. Both directions share
 * one echo object, which lets the thread hold back a change that the session itself wrote. A test
 * that expects a host copy to be reported must first wait until the thread has taken its starting
 * sequence number, or the copy could count as old content.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <thread>

#include "desktop/clipboard_sharing.hpp"
#include "support/log_capture.hpp"
#include "support/display_fixture.hpp"
#include "support/x_clipboard_peer.hpp"

namespace corvane::host {
namespace {

using namespace std::chrono_literals;

// The largest text, in bytes, that the tests expect to pass; one byte more is dropped in either
// direction.
constexpr std::size_t kLimit = 262'144;

// Only a guard against a hang: the thread looks every millisecond here.
constexpr auto kLongestWait = 10s;

// The X clipboard, telling the test when the watching thread first took the sequence number:
// changes after that are the ones it must report.
class WatchedClipboard final : public platform::Clipboard {
public:
    explicit WatchedClipboard(std::unique_ptr<platform::Clipboard> inner) : inner_(std::move(inner)) {}

    std::uint32_t sequence_number() override {
        // The number is taken before the flag is set, so once wait_until_watched() returns, a
        // later copy is sure to differ from the starting point.
        const auto number = inner_->sequence_number();
        {
            const std::lock_guard lock(mutex_);
            // A call from the test thread sets this too, and it stays set, so a test must start
            // the watching thread before asking for the number itself.
            asked_ = true;
        }
        changed_.notify_all();
        return number;
    }
    std::optional<std::string> read_text(std::size_t limit) override { return inner_->read_text(limit); }
    Result<std::uint32_t> write_text(std::string_view text) override { return inner_->write_text(text); }

    bool wait_until_watched() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kLongestWait, [&] { return asked_; });
    }

private:
    std::unique_ptr<platform::Clipboard> inner_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool asked_ = false;
};

// The session's side: the `clipboard` messages the thread queued, in order.
class Outbox {
public:
    void push(protocol::ClipboardContent content) {
        {
            const std::lock_guard lock(mutex_);
            sent_.push_back(std::move(content.text));
        }
        arrived_.notify_all();
    }

    std::optional<std::string> next() {
        std::unique_lock lock(mutex_);
        // After the wait runs out the result is empty, which equals no string, so a missing
        // message fails the comparison and does not hang the test.
        if (!arrived_.wait_for(lock, kLongestWait, [&] { return !sent_.empty(); })) return std::nullopt;
        auto text = std::move(sent_.front());
        sent_.pop_front();
        return text;
    }

private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::deque<std::string> sent_;
};

std::vector<std::string> clipboard_lines(const test::LogCapture& recorder) {
    std::vector<std::string> found;
    // Keeps only lines that mention the clipboard, so that other logging during a test does not
    // upset the exact comparisons.
    for (const auto& line : recorder.targeted_lines())
        if (line.find("clipboard") != std::string::npos) found.push_back(line);
    return found;
}

// A session sharing the clipboard of its own X server with another program on it.
class ClipboardSharingTest : public test::DisplayFixture {
protected:
    void SetUp() override {
        DisplayFixture::SetUp();
        if (IsSkipped()) return;
        peer_ = test::XClipboardPeer::open(server_->display());
        ASSERT_TRUE(peer_);
        auto connected = platform::connect_clipboard();
        ASSERT_TRUE(connected) << connected.error().chain_text();
        clipboard_ = std::make_shared<WatchedClipboard>(std::move(*connected));
    }

    void TearDown() override {
        // The flag has to be set before the join, since the thread runs until it sees it. Joining
        // here also keeps the thread from outliving the outbox, echo and clipboard it uses. Tests
        // that never started it have nothing to join.
        ending_ = true;
        if (thread_.joinable()) thread_.join();
    }

    // Runs the session's clipboard thread until the test ends.
    void start_watching() {
        // Both callbacks reach into the fixture through this pointer, and ending_ is atomic
        // because the thread reads it while the test thread writes it.
        ClipboardSession session{[this] { return ending_.load(); },
                                 [this](protocol::ClipboardContent content) { outbox_.push(std::move(content)); }};
        thread_ = std::thread([this, session = std::move(session)] {
            clipboard_thread_main(session, *echo_, *clipboard_, ClipboardTimes{1ms});
        });
        // Returning only now means that whatever the peer copied earlier is the starting content,
        // and whatever it copies next is new.
        ASSERT_TRUE(clipboard_->wait_until_watched());
    }

    std::unique_ptr<test::XClipboardPeer> peer_;
    std::shared_ptr<WatchedClipboard> clipboard_;
    std::shared_ptr<GuardedClipboardEcho> echo_ = std::make_shared<GuardedClipboardEcho>();
    Outbox outbox_;
    std::atomic<bool> ending_{false};
    std::thread thread_;
};

TEST_F(ClipboardSharingTest, EachNewHostCopyIsSentOnceButNotWhatWasThereAtTheStart) {
    peer_->copy_text("already there");
    test::LogCapture recorder;
    start_watching();

    peer_->copy_text("grüße");
    EXPECT_EQ(outbox_.next(), "grüße");
    // Copied again: not sent twice. A different text and then the first again: both sent.
    peer_->copy_text("grüße");
    peer_->copy_text("other");
    EXPECT_EQ(outbox_.next(), "other");
    peer_->copy_text("grüße");
    EXPECT_EQ(outbox_.next(), "grüße");

    const auto lines = clipboard_lines(recorder);
    ASSERT_GE(lines.size(), 1u);
    // The count is in characters: the first text has 5 of them in 7 bytes of UTF-8.
    EXPECT_EQ(lines[0], "INFO corvane::clipboard: clipboard: sending 5 character(s) to the client");
}

TEST_F(ClipboardSharingTest, AClientTextLandsOnTheHostClipboardAndIsNotSentBack) {
    peer_->copy_text("host text");
    start_watching();
    test::LogCapture recorder;

    // The text has 17 characters but 19 bytes, as the check mark takes three.
    apply_client_clipboard(*echo_, "from the client ✓", InputMode::Inject, *clipboard_);
    EXPECT_EQ(peer_->paste(), "from the client ✓");
    EXPECT_EQ(clipboard_lines(recorder),
              std::vector<std::string>{"INFO corvane::clipboard: clipboard: took 17 character(s) from the client"});

    // Our write changed the clipboard; the thread saw it and held it back, so the next message
    // is the next copy on the host.
    peer_->copy_text("next");
    EXPECT_EQ(outbox_.next(), "next");
}

TEST_F(ClipboardSharingTest, AClientTextTheHostAlreadyHoldsIsNotWritten) {
    peer_->copy_text("same");
    const auto before = clipboard_->sequence_number();
    test::LogCapture recorder;
    // No thread is running and the echo object is fresh, so the match has to be found against the
    // clipboard's present content.
    apply_client_clipboard(*echo_, "same", InputMode::Inject, *clipboard_);
    EXPECT_EQ(clipboard_->sequence_number(), before);
    EXPECT_TRUE(clipboard_lines(recorder).empty());
    EXPECT_EQ(peer_->paste("TARGETS"), "TARGETS\nUTF8_STRING\n");  // still the other program's
}

TEST_F(ClipboardSharingTest, WithoutInjectionAClientTextIsOnlyLogged) {
    struct Case {
        InputMode mode;
        const char* line;
    };
    const Case cases[] = {
        {InputMode::DryRun, "INFO corvane::clipboard: input (dry-run, not injected): clipboard text of 3 character(s)"},
        {InputMode::MoveOnly, "INFO corvane::clipboard: input (move-only, not injected): clipboard text of 3 character(s)"},
    };
    peer_->copy_text("host text");
    for (const auto& c : cases) {
        const auto before = clipboard_->sequence_number();
        test::LogCapture recorder;
        // Three characters in four bytes, so a byte count would show up in the logged line.
        apply_client_clipboard(*echo_, std::string("é") + "ab", c.mode, *clipboard_);
        EXPECT_EQ(clipboard_lines(recorder), std::vector<std::string>{c.line});
        EXPECT_EQ(clipboard_->sequence_number(), before);
        EXPECT_EQ(peer_->paste(), "host text");
    }
}

TEST_F(ClipboardSharingTest, TextsOverTheLimitGoNeitherWay) {
    start_watching();
    test::LogCapture recorder;

    // From the client: not written, no line.
    const auto before = clipboard_->sequence_number();
    apply_client_clipboard(*echo_, std::string(kLimit + 1, 'c'), InputMode::Inject, *clipboard_);
    EXPECT_EQ(clipboard_->sequence_number(), before);
    EXPECT_TRUE(clipboard_lines(recorder).empty());

    // From the host: not sent; a text at the limit is.
    peer_->copy_text(std::string(kLimit + 1, 'h'));
    peer_->copy_text(std::string(kLimit, 'h'));
    const auto sent = outbox_.next();
    ASSERT_TRUE(sent);
    // The size tells the two host copies apart: had the longer one been sent, it would come first
    // with 262,145 bytes.
    EXPECT_EQ(sent->size(), kLimit);
}

TEST_F(ClipboardSharingTest, ContentAPasswordManagerMarksIsNeitherSentNorCountedAsTheHostText) {
    start_watching();
    peer_->copy({{"UTF8_STRING", "hunter2"}, {"x-kde-passwordManagerHint", "secret"}});
    peer_->copy_text("plain");
    EXPECT_EQ(outbox_.next(), "plain");

    // The marked text does not count as what the host holds, so the same text from the client is
    // written.
    peer_->copy({{"UTF8_STRING", "hunter2"}, {"x-kde-passwordManagerHint", "secret"}});
    test::LogCapture recorder;
    apply_client_clipboard(*echo_, "hunter2", InputMode::Inject, *clipboard_);
    EXPECT_EQ(clipboard_lines(recorder),
              std::vector<std::string>{"INFO corvane::clipboard: clipboard: took 7 character(s) from the client"});
    // The peer offered two formats, so the lack of the hint among the targets shows that the
    // client's text has replaced its content.
    EXPECT_EQ(peer_->paste("TARGETS"), "TARGETS\nUTF8_STRING\n");
}

TEST_F(ClipboardSharingTest, TheThreadEndsWithTheSessionAndLetsGoOfItsState) {
    std::mutex mutex;
    std::condition_variable released;
    // One count for the echo object and one for the clipboard; each deleter below takes one off
    // when the last reference goes.
    int held = 2;
    const auto let_go = [&] {
        {
            const std::lock_guard lock(mutex);
            held -= 1;
        }
        released.notify_all();
    };
    auto echo = std::shared_ptr<GuardedClipboardEcho>(new GuardedClipboardEcho, [&](GuardedClipboardEcho* gone) {
        delete gone;
        let_go();
    });
    // This pointer does not own the clipboard: its deleter only counts, and the captured copy of
    // clipboard_ keeps the object alive until then.
    auto clipboard = std::shared_ptr<platform::Clipboard>(clipboard_.get(), [&, keep = clipboard_](platform::Clipboard*) {
        let_go();
    });
    std::atomic<bool> ending{false};
    ClipboardSession session{[&ending] { return ending.load(); }, [](protocol::ClipboardContent) {}};
    // Both pointers are moved in, so the test keeps no reference of its own that would hold the
    // counts up.
    spawn_clipboard_thread(std::move(session), std::move(echo), std::move(clipboard), ClipboardTimes{1ms});
    ASSERT_TRUE(clipboard_->wait_until_watched());

    ending = true;
    std::unique_lock lock(mutex);
    // The test has no thread object to join here, so the release of both objects is its sign that
    // the thread has let go.
    EXPECT_TRUE(released.wait_for(lock, kLongestWait, [&] { return held == 0; }));
}

TEST(ClipboardSharingCharacters, CountsUnicodeCharactersNotBytes) {
    EXPECT_EQ(character_count(""), 0u);
    EXPECT_EQ(character_count("abc"), 3u);
    EXPECT_EQ(character_count("grüße"), 5u);
    // Two code points in seven bytes; the second lies outside the 16-bit range and still counts
    // once.
    EXPECT_EQ(character_count("✓😀"), 2u);
}

}  // namespace
}  // namespace corvane::host
