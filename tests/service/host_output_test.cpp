// The service's reading of what its host writes to its standard error: the lines for the log,
// and the last error the host reported on its way out, on one line.
#include <gtest/gtest.h>

#include <string>

#include "host_output.hpp"

namespace corvane::service {
namespace {

TEST(HostOutput, TheLastErrorReportIsOneLineOfItsChain) {
    struct Case {
        const char* what;
        std::string written;
        std::optional<std::string> error;
    };
    const Case cases[] = {
        {"none", "2026-12-17T11:00:00Z  INFO corvane: status: service connected\n", std::nullopt},
        {"a message alone", "Error: --fps takes a number\n", "--fps takes a number"},
        {"one cause", "Error: --fps takes a number\n\nCaused by:\n    `abc` is not a decimal number\n",
         "--fps takes a number: `abc` is not a decimal number"},
        {"numbered causes", "Error: a\n\nCaused by:\n    0: b\n    1: c\n   12: d\n", "a: b: c: d"},
        {"a cause of two lines", "Error: a\n\nCaused by:\n    0: b\n       more of b\n    1: c\n", "a: b more of b: c"},
        {"a one cause of two lines", "Error: a\n\nCaused by:\n    b\n    more of b\n", "a: b more of b"},
        {"the last of two", "Error: first\nError: second\n\nCaused by:\n    why\n", "second: why"},
        {"lines after it leave it", "Error: a\n\nCaused by:\n    b\nsomething else\n    not a cause\n", "a: b"},
        {"a line end of CR LF", "Error: a\r\n\r\nCaused by:\r\n    b\r\n", "a: b"},
        {"control characters written out", "Error: a\x1b[31m\tb\n", "a\\x1b[31m\\tb"},
        {"bytes that are no UTF-8", "Error: a\xff\n", "a\xef\xbf\xbd"},
    };
    for (const auto& c : cases) {
        HostOutput output;
        (void)output.take(c.written);
        EXPECT_EQ(output.last_error(), c.error) << c.what;
    }
}

// The bytes come as the pipe gives them: lines are whole whatever the pieces, and a last line
// without its end comes with the host's end.
TEST(HostOutput, LinesAreWholeWhateverThePiecesAndCutWhenLong) {
    HostOutput output;
    EXPECT_TRUE(output.take("Err").empty());
    EXPECT_EQ(output.take("or: a\n\nCaus"), (std::vector<std::string>{"Error: a", ""}));
    EXPECT_EQ(output.take("ed by:\n    b\nlast"), (std::vector<std::string>{"Caused by:", "    b"}));
    EXPECT_EQ(output.finish(), "last");
    EXPECT_EQ(output.finish(), std::nullopt);
    EXPECT_EQ(output.last_error(), "a: b");

    const std::string long_line(HostOutput::kLineLimit + 100, 'x');
    const auto lines = output.take(long_line + "\nnext\n");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], std::string(HostOutput::kLineLimit, 'x'));
    EXPECT_EQ(lines[1], "next");

    HostOutput long_error;
    (void)long_error.take("Error: " + std::string(3000, 'e') + "\n");
    ASSERT_TRUE(long_error.last_error());
    EXPECT_EQ(*long_error.last_error(), std::string(HostOutput::kErrorLimit, 'e') + "\u2026");
}

}  // namespace
}  // namespace corvane::service
