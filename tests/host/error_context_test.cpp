/*
 * Pins the wording of the context texts, then shows how with_context lays one over a failed
 * Result. The functions in context only build strings; with_context makes the text the new message
 * and moves the old one down into the causes.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvane/base/error.hpp"
#include "state/error_context.hpp"

namespace corvane::host {
namespace {

// The text is held by value, as the functions return a new string, while the expected side is a
// literal.
struct Text {
    std::string made;
    const char* expected;
};

TEST(ErrorContext, FillsEachTextWithItsArguments) {
    // signature_file gives the bare path, and read_signature_file the sentence around it.
    // not_the_program takes the program before the signature file; both are paths, so a swap would
    // show only in the text.
    const Text texts[] = {
        {context::signature_file("/tmp/corvane.sig"), "/tmp/corvane.sig"},
        {context::read_signature_file("/tmp/corvane.sig"), "could not read the signature file /tmp/corvane.sig"},
        {context::read_program("/opt/Corvane/corvane"), "could not read /opt/Corvane/corvane"},
        {context::not_the_program("/tmp/new corvane", "/tmp/corvane.sig"),
         "/tmp/new corvane is not the program /tmp/corvane.sig was made for"},
        {context::put_update("/opt/Corvane/update"), "could not put the update in /opt/Corvane/update"},
        {context::open_input("in.yuv"), "could not open in.yuv"},
        {context::create_output("out.hevc"), "could not create out.hevc"},
        {context::write_file("/var/setup.log"), "could not write /var/setup.log"},
        {context::start_installed("/opt/Corvane/corvane"), "/opt/Corvane/corvane could not be started"},
        {context::make_control_pipe("CorvaneHost-0123456789abcdef"),
         "the control pipe CorvaneHost-0123456789abcdef could not be made"},
        {context::service_pid(), "--service-pid takes a process id"},
        {context::create_download_folder("/tmp/cable"), "could not create /tmp/cable"},
    };
    for (const auto& text : texts) EXPECT_EQ(text.made, text.expected);
}

TEST(ErrorContext, KeepsTheFailureAsTheCauseAndPassesSuccessThrough) {
    const Result<int> failed = fail("Access is denied. (os error 5)");
    const auto wrapped = with_context(failed, context::make_control_pipe("CorvaneHost"));
    ASSERT_FALSE(wrapped);
    EXPECT_EQ(wrapped.error().message(), "the control pipe CorvaneHost could not be made");
    EXPECT_EQ(wrapped.error().causes(), std::vector<std::string>{"Access is denied. (os error 5)"});
    // The chain reads from the outermost message inwards, joined by a colon and a space.
    EXPECT_EQ(wrapped.error().chain_text(),
              "the control pipe CorvaneHost could not be made: Access is denied. (os error 5)");

    // The first wrapping already has one cause; its own message becomes the second.
    const auto twice = with_context(wrapped, std::string(context::kNoOtherToken));
    EXPECT_EQ(twice.error().causes().size(), 2u);

    // On success the text is dropped and the value comes through unchanged.
    EXPECT_EQ(with_context(Result<int>(7), std::string(context::kStreamDidNotStart)).value(), 7);
}

}  // namespace
}  // namespace corvane::host
