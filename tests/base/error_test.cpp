/*
 * Checks how an error gathers causes as context is added, and how the chain is shown on one line
 * or as a report of several lines.
 */
#include <gtest/gtest.h>

#include "corvane/base/error.hpp"

namespace corvane {
namespace {

TEST(Error, ContextMakesTheOldMessageTheFirstCause) {
    // Each context() call puts its text in front and pushes the old message to the head of the
    // causes, so the list runs from newest to oldest.
    const Error error = Error("disk full").context("could not save").context("pairing failed");
    EXPECT_EQ(error.message(), "pairing failed");
    EXPECT_EQ(error.causes(), (std::vector<std::string>{"could not save", "disk full"}));
    EXPECT_EQ(error.chain_text(), "pairing failed: could not save: disk full");
    EXPECT_EQ(fmt::format("{}", error), "pairing failed: could not save: disk full");
}

TEST(Error, Reports) {
    struct Case {
        const char* what;
        Error error;
        const char* report;
    };
    // A single cause is set in by four blanks; two or more are numbered. A number fills five
    // columns and the colon and blank two more, so further lines of that cause get seven blanks.
    const Case cases[] = {
        {"no cause", Error("bad"), "Error: bad\n"},
        {"one cause, not numbered", Error("outer", {"inner"}),
         "Error: outer\n\nCaused by:\n    inner\n"},
        {"two causes, numbered in five columns", Error("outer", {"middle", "inner"}),
         "Error: outer\n\nCaused by:\n    0: middle\n    1: inner\n"},
        {"multi-line cause, four blanks in", Error("outer", {"line one\nline two"}),
         "Error: outer\n\nCaused by:\n    line one\n    line two\n"},
        {"multi-line numbered cause, seven blanks in", Error("outer", {"a\nb", "c"}),
         "Error: outer\n\nCaused by:\n    0: a\n       b\n    1: c\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error.report(), c.report) << c.what;
}

TEST(Error, WithContextLeavesSuccessAlone) {
    Result<int> ok = 5;
    EXPECT_EQ(with_context(ok, "never shown").value(), 5);
    Result<int> bad = fail("{} takes a number", "--fps");
    const auto wrapped = with_context(bad, "options");
    ASSERT_FALSE(wrapped);
    EXPECT_EQ(wrapped.error().chain_text(), "options: --fps takes a number");
}

}  // namespace
}  // namespace corvane
