#include "corvane/base/local_time_text.hpp"

#include <gtest/gtest.h>

#include "support/scoped_environment.hpp"

namespace corvane {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

// The time of day on the same local day; the date too on another, which a day's silence needs.
TEST(LocalTimeText, ATimeOfTheSameLocalDayLeavesTheDateOut) {
    test::ScopedEnvironment environment;
    struct Case {
        const char* zone;
        std::int64_t at;
        std::int64_t now;
        std::string_view text;
    } cases[] = {
        // 2026-12-16 18:40:12 UTC.
        {"UTC", 1797446412, 1797446412 + 3600, "18:40:12"},
        {"UTC", 1797446412, 1797446412 + 6 * 3600, "2026-12-16 18:40:12"},
        // In Tokyo it is 03:40:12 on the 17th: an hour later is the same day there.
        {"Asia/Tokyo", 1797446412, 1797446412 + 3600, "03:40:12"},
        {"America/New_York", 1797446412, 1797446412 + 6 * 3600, "13:40:12"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.zone);
        environment.set("TZ", c.zone);
        EXPECT_EQ(local_time_text(system_clock::time_point(seconds(c.at)), system_clock::time_point(seconds(c.now))),
                  c.text);
    }
}

}  // namespace
}  // namespace corvane
