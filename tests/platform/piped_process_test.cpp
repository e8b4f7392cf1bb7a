/*
 * Runs shell scripts through run_process_piped and compares what the callback collected with what
 * the call returned. Standard output reaches the callback piece by piece, while standard error,
 * the exit code and the stopped flag come back together in the result. A program that cannot be
 * started gives an error in place of that result.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "corvane/platform/piped_process.hpp"
#include "support/child_process.hpp"

namespace corvane::platform {
namespace {

struct PipedCase {
    const char* shows;
    std::string script;
    std::optional<std::size_t> stop_after;  // bytes taken before the reader stops it
    std::string taken;
    std::string errors;
    // A program ended by a signal counts as 128 plus the signal's number, so the stopped one gives
    // 128 + 9 = 137 for SIGKILL.
    std::int32_t exit_code;
    bool stopped;
};

TEST(PipedProcess, HandsOverItsOutputKeepsItsComplaintAndStopsWhenAsked) {
    const PipedCase cases[] = {
        {"a program that ends by itself", "printf out; printf err >&2; exit 3", std::nullopt, "out", "err", 3, false},
        {"output without an end, stopped by its reader", "yes", 1, "", "", 128 + 9, true},
        {"a complaint beyond the bound is cut", "head -c 70000 /dev/zero | tr '\\0' e >&2", std::nullopt, "",
         std::string(kMostPipedErrorBytes, 'e'), 0, false},
    };
    for (const auto& c : cases) {
        std::string taken;
        const auto ran = run_process_piped("/bin/sh", {"-c", c.script}, [&](std::span<const std::uint8_t> piece) {
            // The bound is checked before the append, so a refused piece leaves nothing behind:
            // with a bound of 1, a first piece of "y\n" makes 0 + 2 > 1, and `taken` stays empty.
            if (c.stop_after && taken.size() + piece.size() > *c.stop_after) return false;
            taken.append(reinterpret_cast<const char*>(piece.data()), piece.size());
            return true;
        });
        ASSERT_TRUE(ran) << c.shows << ": " << ran.error().chain_text();
        EXPECT_EQ(taken, c.taken) << c.shows;
        EXPECT_EQ(ran->standard_error, c.errors) << c.shows;
        EXPECT_EQ(ran->exit_code, c.exit_code) << c.shows;
        EXPECT_EQ(ran->stopped, c.stopped) << c.shows;
    }
}

TEST(PipedProcess, AProgramThatCannotStartIsAnError) {
    const auto ran = run_process_piped("/nonexistent/program", {}, [](std::span<const std::uint8_t>) { return true; });
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().chain_text(), "could not start /nonexistent/program: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace corvane::platform
