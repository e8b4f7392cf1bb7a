// The user interface loop's watches: a connection whose library has already read its input into
// a queue of its own (Xlib does, while it waits for a reply) shows nothing on its descriptor, and
// the loop must not sleep on it.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "corvane/platform/ui_loop.hpp"

namespace corvane::platform {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kGiveUpTimer = 1;

TEST(UiLoop, InputWaitingInTheCallersQueueIsHandledThoughTheDescriptorIsSilent) {
    auto loop = UiLoop::create();
    ASSERT_TRUE(loop);
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);  // never written: the descriptor never wakes the loop
    int queued = 3;
    int handled = 0;
    (*loop)->watch(
        ends[0],
        [&] {
            // Handles everything queued, as a pump does, and stops once nothing waits.
            while (queued > 0) {
                --queued;
                ++handled;
            }
            (*loop)->quit();
        },
        [&] { return queued > 0; });
    (*loop)->set_timer(kGiveUpTimer, 10s, [&] { (*loop)->quit(); });
    (*loop)->run();
    EXPECT_EQ(handled, 3) << "the loop slept on a silent descriptor while input waited";

    // Nothing queued and nothing to read: the watch is not run.
    handled = 0;
    (*loop)->set_timer(kGiveUpTimer, 50ms, [&] { (*loop)->quit(); });
    (*loop)->run();
    EXPECT_EQ(handled, 0);
    (*loop)->unwatch(ends[0]);
    ::close(ends[0]);
    ::close(ends[1]);
}

}  // namespace
}  // namespace corvane::platform
