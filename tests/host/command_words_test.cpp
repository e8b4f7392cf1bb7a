// What `forget` and `privacy` read from their words, and the lines `privacy` shows.
#include <gtest/gtest.h>

#include "program/device_word.hpp"

namespace corvane::host {
namespace {

using Words = std::vector<std::string>;

TEST(ForgetWord, TheFirstWordNotAnOptionBesideTheStateFolder) {
    const std::pair<Words, std::optional<std::string>> cases[] = {
        {{"Laptop"}, "Laptop"},
        {{"--state", "/s", "Laptop"}, "Laptop"},
        {{"--state", "Laptop", "Tablet"}, "Tablet"},
        {{"--x", "-", "Laptop"}, "-"},
        {{"", "Laptop"}, ""},
        {{"--state", "/s"}, std::nullopt},
        {{"--state"}, std::nullopt},
        {{"--background", "--log-file"}, std::nullopt},
        {{"A", "B"}, "A"},
    };
    for (const auto& [words, word] : cases) EXPECT_EQ(forget_device_word(words), word) << words.size();
}

}  // namespace
}  // namespace corvane::host
