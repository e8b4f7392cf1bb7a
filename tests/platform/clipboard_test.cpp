#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "corvane/platform/clipboard.hpp"
#include "support/display_fixture.hpp"
#include "support/eventually.hpp"
#include "support/crash_points.hpp"
#include "support/x_clipboard_peer.hpp"

namespace corvane::platform {
namespace {

constexpr std::size_t kLimit = 262'144;

// The X server's CLIPBOARD between our clipboard and another program on the same server.
class ClipboardTest : public test::DisplayFixture {
protected:
    void SetUp() override {
        DisplayFixture::SetUp();
        if (IsSkipped()) return;
        peer_ = test::XClipboardPeer::open(server_->display());
        ASSERT_TRUE(peer_);
        auto connected = connect_clipboard();
        ASSERT_TRUE(connected) << connected.error().chain_text();
        clipboard_ = std::move(*connected);
    }

    std::unique_ptr<test::XClipboardPeer> peer_;
    std::unique_ptr<Clipboard> clipboard_;
};

TEST_F(ClipboardTest, TextAnotherProgramCopiesIsReadAndEveryChangeCounted) {
    EXPECT_FALSE(clipboard_->read_text(kLimit));  // nobody owns the clipboard yet
    const auto before = clipboard_->sequence_number();
    peer_->copy_text("grüße");
    EXPECT_EQ(clipboard_->sequence_number(), before + 1);
    EXPECT_EQ(clipboard_->read_text(kLimit), "grüße");
    peer_->copy_text("grüße");
    EXPECT_EQ(clipboard_->sequence_number(), before + 2);
}

// The number is asked once a frame from one thread while changes come at any moment: each change
// is counted by the first ask after it, and the number never goes back.
TEST_F(ClipboardTest, EveryChangeIsCountedByTheNextAskWhileAnotherThreadKeepsAsking) {
    const auto before = clipboard_->sequence_number();
    std::atomic<bool> done{false};
    std::atomic<bool> went_back{false};
    std::thread asker([&] {
        auto last = before;
        while (!done) {
            const auto now = clipboard_->sequence_number();
            if (now < last) went_back = true;
            last = now;
        }
    });
    for (std::uint32_t i = 1; i <= 100; ++i) {
        peer_->copy_text("text " + std::to_string(i));
        const auto now = clipboard_->sequence_number();
        EXPECT_EQ(now, before + i);
        if (now != before + i) break;
    }
    done = true;
    asker.join();
    EXPECT_FALSE(went_back);
}

TEST_F(ClipboardTest, OurTextIsServedToOtherProgramsAndCountsAsAChange) {
    const auto before = clipboard_->sequence_number();
    const auto written = clipboard_->write_text("from the client");
    ASSERT_TRUE(written);
    EXPECT_EQ(*written, before + 1);
    EXPECT_EQ(clipboard_->sequence_number(), before + 1);
    EXPECT_EQ(peer_->paste(), "from the client");
    EXPECT_EQ(peer_->paste("TARGETS"), "TARGETS\nUTF8_STRING\n");
    EXPECT_EQ(clipboard_->read_text(kLimit), "from the client");

    // Another program takes the clipboard: ours is no longer served.
    peer_->copy_text("theirs");
    EXPECT_EQ(clipboard_->read_text(kLimit), "theirs");
    EXPECT_EQ(clipboard_->sequence_number(), before + 2);
}

// Each write gives the number of its own change, whatever another program did before or after,
// and also when another program copies while the write is on its way back: the writing thread is
// held just after it woke the clipboard's own thread (strace holds its write to the wake-up
// event), another program copies meanwhile, and that change is counted before the write returns.
TEST_F(ClipboardTest, AWriteGivesTheNumberOfItsOwnChange) {
    const auto before = clipboard_->sequence_number();
    const auto first = clipboard_->write_text("ours");
    peer_->copy_text("theirs");
    const auto second = clipboard_->write_text("ours again");
    peer_->copy_text("theirs again");
    ASSERT_TRUE(first && second);
    EXPECT_EQ(*first, before + 1);
    EXPECT_EQ(*second, before + 3);
    EXPECT_EQ(clipboard_->sequence_number(), before + 4);

    std::promise<int> writer_task;
    std::promise<void> go;
    std::optional<Result<std::uint32_t>> held_write;
    std::thread writer([&] {
        writer_task.set_value(static_cast<int>(::gettid()));
        go.get_future().wait();
        held_write = clipboard_->write_text("ours, held");
    });
    const test::EventWritesHeld held(writer_task.get_future().get(), std::chrono::seconds(2));
    go.set_value();
    if (!held.holding()) {
        writer.join();
        GTEST_SKIP() << "strace is not installed, or may not trace here";
    }
    // The write's change is counted while the writer is held; another program then copies, and
    // its change is counted too.
    const bool counted = test::eventually([&] { return clipboard_->sequence_number() == before + 5; });
    peer_->copy_text("theirs, meanwhile");
    const bool meanwhile = test::eventually([&] { return clipboard_->sequence_number() == before + 6; });
    writer.join();
    ASSERT_TRUE(counted && meanwhile);
    ASSERT_TRUE(held_write && *held_write);
    EXPECT_EQ(**held_write, before + 5) << "the write gave the number of the change made while it returned";
}

// The desktop's X server restarts: the clipboard reaches the new one, from any thread, and its
// count goes on past where it stood (the new server's clipboard is another one).
TEST_F(ClipboardTest, AServerThatRestartsIsReachedAgain) {
    peer_->copy_text("before");
    ASSERT_EQ(clipboard_->read_text(kLimit), "before");
    const auto before = clipboard_->sequence_number();
    peer_.reset();
    server_->kill_server();
    // Every call notices the loss, on threads of their own, as the host's sessions would.
    std::thread([&] { EXPECT_FALSE(clipboard_->write_text("lost")); }).join();
    std::thread([&] { EXPECT_FALSE(clipboard_->read_text(kLimit)); }).join();

    std::string why;
    ASSERT_TRUE(server_->restart_server(why)) << why;
    peer_ = test::XClipboardPeer::open(server_->display());
    ASSERT_TRUE(peer_);
    std::thread([&] {
        EXPECT_GT(clipboard_->sequence_number(), before);
        const auto after = clipboard_->sequence_number();
        peer_->copy_text("after");
        EXPECT_EQ(clipboard_->read_text(kLimit), "after");
        EXPECT_EQ(clipboard_->sequence_number(), after + 1);
    }).join();
    ASSERT_TRUE(clipboard_->write_text("ours again"));
    EXPECT_EQ(peer_->paste(), "ours again");
}

// The count heard is the thread's own: it follows another program's change without anyone asking,
// and a server that answers nothing (stopped, as a busy one is for a while) does not hold it up.
TEST_F(ClipboardTest, TheCountHeardFollowsChangesAndNeverWaitsForTheServer) {
    const auto before = clipboard_->sequence_number();
    EXPECT_EQ(clipboard_->sequence_number_heard(), before);
    peer_->copy_text("heard of");
    EXPECT_TRUE(test::eventually([&] { return clipboard_->sequence_number_heard() == before + 1; }));

    ASSERT_EQ(::kill(server_->pid(), SIGSTOP), 0);
    auto heard = std::async(std::launch::async, [&] { return clipboard_->sequence_number_heard(); });
    const bool answered = heard.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    ::kill(server_->pid(), SIGCONT);
    EXPECT_TRUE(answered) << "the count heard waited for the X server";
    EXPECT_EQ(heard.get(), before + 1);
    EXPECT_EQ(clipboard_->sequence_number(), before + 1);
}

TEST_F(ClipboardTest, ContentAPasswordManagerMarksIsLeftAlone) {
    peer_->copy({{"UTF8_STRING", "hunter2"}, {"x-kde-passwordManagerHint", "secret"}});
    EXPECT_FALSE(clipboard_->read_text(kLimit));
}

TEST_F(ClipboardTest, OnlyTextUpToTheLimitIsRead) {
    const std::string at_limit(kLimit, 'a');
    struct Case {
        const char* what;
        std::map<std::string, std::string> targets;
        std::optional<std::string> text;
    };
    const Case cases[] = {
        {"at the limit", {{"UTF8_STRING", at_limit}}, at_limit},
        {"one byte over", {{"UTF8_STRING", at_limit + "a"}}, std::nullopt},
        {"at the limit with a closing NUL", {{"UTF8_STRING", at_limit + std::string(1, '\0')}}, at_limit},
        {"a NUL ends the text", {{"UTF8_STRING", std::string("line\0rest", 9)}}, "line"},
        {"bad UTF-8 as U+FFFD", {{"UTF8_STRING", "a\xFF" "b\xE2\x82"}}, "a\xEF\xBF\xBD" "b\xEF\xBF\xBD"},
        {"a cut sequence before a letter as one U+FFFD", {{"UTF8_STRING", "\xF0\x9F\x98" "x"}}, "\xEF\xBF\xBD" "x"},
        {"a surrogate's bytes as three U+FFFD", {{"UTF8_STRING", "\xED\xA0\x80"}},
         "\xEF\xBF\xBD" "\xEF\xBF\xBD" "\xEF\xBF\xBD"},
        {"a picture and no text", {{"image/png", "\x89PNG"}}, std::nullopt},
        {"a text type other than UTF-8", {{"STRING", "latin"}}, std::nullopt},
    };
    for (const auto& c : cases) {
        peer_->copy(c.targets);
        const auto read = clipboard_->read_text(kLimit);
        EXPECT_EQ(read.has_value(), c.text.has_value()) << c.what;
        EXPECT_TRUE(read == c.text) << c.what << ": " << (read ? read->size() : 0) << " bytes";
    }
}

TEST_F(ClipboardTest, LargeTextsCanComeInParts) {
    peer_->set_part_size(4096);
    std::string text;
    for (int i = 0; i < 20'000; ++i) text += char('a' + i % 26);
    peer_->copy_text(text);
    const auto read = clipboard_->read_text(kLimit);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->size(), text.size());
    EXPECT_TRUE(*read == text);
    peer_->copy_text(std::string(kLimit + 1, 'z'));
    EXPECT_FALSE(clipboard_->read_text(kLimit));
    // The reader is ready for the next text after giving up on one, and no late part of the
    // text it gave up on gets into the next one.
    peer_->copy_text("short");
    EXPECT_EQ(clipboard_->read_text(kLimit), "short");
    peer_->copy_text(std::string(kLimit + 1, 'z'));
    EXPECT_FALSE(clipboard_->read_text(kLimit));
    const std::string next(10'000, 'n');
    peer_->copy_text(next);
    const auto after = clipboard_->read_text(kLimit);
    ASSERT_TRUE(after);
    EXPECT_TRUE(*after == next) << after->size() << " bytes";
}

TEST_F(ClipboardTest, AnOwnerThatDoesNotAnswerGivesNoText) {
    peer_->copy_text("never sent");
    peer_->set_silent(true);
    EXPECT_FALSE(clipboard_->read_text(kLimit));
}

TEST_F(ClipboardTest, ALongTextOfOursReachesOtherProgramsWhole) {
    const std::string text(kLimit, 'q');
    ASSERT_TRUE(clipboard_->write_text(text));
    const auto pasted = peer_->paste();
    ASSERT_TRUE(pasted);
    EXPECT_EQ(pasted->size(), text.size());
    EXPECT_TRUE(*pasted == text);
}

}  // namespace
}  // namespace corvane::platform
