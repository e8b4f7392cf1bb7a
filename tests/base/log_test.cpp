// Putting a test's subscriber in place and out of place while other threads log.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "corvane/base/log.hpp"

namespace corvane::log {
namespace {

using namespace std::chrono_literals;

class RecordingSubscriber final : public Subscriber {
public:
    bool enabled(Level, std::string_view) const override { return true; }
    void write(Level, std::string_view, std::string_view message) override { messages.emplace_back(message); }
    std::vector<std::string> messages;
};

// Holds a write of its target until the test lets it go, and says when it has begun and when it has
// ended.
class HeldSubscriber final : public Subscriber {
public:
    static constexpr std::string_view kTarget = "corvane::held";
    bool enabled(Level, std::string_view target) const override { return target == kTarget; }
    void write(Level, std::string_view, std::string_view message) override {
        begun.set_value();
        release.get_future().wait();
        message_ = message;
        ended = true;
    }

    std::promise<void> begun;
    std::promise<void> release;
    std::atomic<bool> ended{false};

private:
    std::string message_;
};

TEST(LogReplaceForTest, EachSubscriberSeesTheEventsOfItsOwnTimeInPlace) {
    RecordingSubscriber outer;
    RecordingSubscriber inner;
    Subscriber* const before = replace_for_test(&outer);
    info("corvane", "one");
    EXPECT_EQ(replace_for_test(&inner), &outer);
    info("corvane", "two");
    EXPECT_EQ(replace_for_test(&outer), &inner);
    info("corvane", "three");
    EXPECT_EQ(replace_for_test(before), &outer);
    EXPECT_EQ(outer.messages, (std::vector<std::string>{"one", "three"}));
    EXPECT_EQ(inner.messages, (std::vector<std::string>{"two"}));
}

// A thread of the test may be inside a write to the test's subscriber just as the test puts it out
// of place and lets it go: the replacement returns only once that write has ended.
TEST(LogReplaceForTest, WaitsForAWriteThatHasBegun) {
    HeldSubscriber held;
    Subscriber* const before = replace_for_test(&held);
    std::thread late_writer([] { info(HeldSubscriber::kTarget, "connection closed: bye"); });
    held.begun.get_future().wait();

    auto replaced = std::async(std::launch::async, [&] {
        replace_for_test(before);
        return held.ended.load();
    });
    // Time enough for a replacement that does not wait to have returned already.
    replaced.wait_for(200ms);
    held.release.set_value();
    const bool ended_before_replaced = replaced.get();
    late_writer.join();
    EXPECT_TRUE(ended_before_replaced);
}

}  // namespace
}  // namespace corvane::log
