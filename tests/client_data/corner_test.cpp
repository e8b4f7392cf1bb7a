/*
 * Checks the JSON form of a Corner both ways: the exact text corner_to_json writes, and which
 * texts parse_corner accepts or refuses, with the error for each kind of mistake.
 */
#include <gtest/gtest.h>

#include "corvane/client/corner.hpp"

namespace corvane::client {
namespace {

TEST(Corner, IsWrittenCompactlyWithItsKeysInOrder) {
    // JSON doubles each backslash, so the two at the start of the name become four. The raw
    // strings show both texts as they are.
    EXPECT_EQ(corner_to_json(Corner{.monitor = R"(\\.\DISPLAY1)", .right = true, .bottom = false}),
              R"({"monitor":"\\\\.\\DISPLAY1","right":true,"bottom":false})");
    EXPECT_EQ(corner_to_json(Corner{.monitor = "a\"b\n", .right = false, .bottom = true}),
              R"({"monitor":"a\"b\n","right":false,"bottom":true})");
}

TEST(Corner, ReadsBackWhatItWrites) {
    const Corner corner{.monitor = R"(\\.\DISPLAY2)", .right = false, .bottom = true};
    EXPECT_EQ(parse_corner(corner_to_json(corner)), corner);
}

TEST(Corner, ReadsTheOtherForms) {
    const Corner expected{.monitor = "M", .right = true, .bottom = true};
    // Keys may come in another order, unknown keys are skipped, an array gives the values by
    // position, and white space around the text is allowed.
    for (const char* text : {R"({"bottom":true,"monitor":"M","right":true})",
                             R"({"monitor":"M","extra":[1,{"x":null}],"right":true,"bottom":true})",
                             R"(["M",true,true])", "{\"monitor\":\"M\",\"right\":true,\"bottom\":true}\n",
                             " \t{\"monitor\":\"M\",\"right\":true,\"bottom\":true}\r\n"}) {
        EXPECT_EQ(parse_corner(text), expected) << text;
    }
}

TEST(Corner, RefusesWhatIsNoCorner) {
    // Null is a wrong type and not a missing field, a repeated key is an error even with the same
    // value, and a second object after the first is refused.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"monitor":"M","right":true})", "missing field `bottom`"},
        {R"({"monitor":"M","right":1,"bottom":true})", "in `right`: invalid type: integer `1`, expected a boolean"},
        {R"({"monitor":null,"right":true,"bottom":true})", "in `monitor`: invalid type: null, expected a string"},
        {R"({"monitor":"M","right":true,"bottom":null})", "in `bottom`: invalid type: null, expected a boolean"},
        {R"({"monitor":"M","right":true,"right":true,"bottom":true})", "duplicate field `right`"},
        {R"(["M",true])", "invalid length 2, expected struct Corner with 3 elements"},
        {R"("M")", "invalid type: string \"M\", expected struct Corner"},
        {R"({"monitor":"M","right":true,"bottom":true}{"monitor":"N","right":true,"bottom":true})",
         "trailing characters"},
        {"", ""},
    };
    for (const auto& [text, message] : cases) {
        const auto read = parse_corner(text);
        ASSERT_FALSE(read) << text;
        // A case without a message only checks that the text is refused.
        if (*message != '\0') {
            EXPECT_EQ(read.error().chain_text(), message) << text;
        }
    }
}

}  // namespace
}  // namespace corvane::client
