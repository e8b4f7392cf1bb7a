/*
 * Checks the helpers that hold and compare secret bytes: wiping, comparison, the fixed-size
 * Secret, the sized SecretBytes and SecretText. The comparisons look at results only, not at
 * timing.
 */
#include <array>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "corvane/base/secret.hpp"

namespace corvane {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(Secret, WipingLeavesZeros) {
    std::array<std::uint8_t, 5> bytes{1, 2, 3, 4, 5};
    wipe_secret(bytes.data(), bytes.size());
    EXPECT_EQ(bytes, (std::array<std::uint8_t, 5>{}));
    wipe_secret(nullptr, 0);  // an empty buffer may have no memory at all
}

TEST(Secret, ComparesWholeRunsOfTheSameLength) {
    const Bytes a{1, 2, 3};
    EXPECT_TRUE(equal_in_constant_time(a, Bytes{1, 2, 3}));
    EXPECT_FALSE(equal_in_constant_time(a, Bytes{1, 2, 4}));
    // A prefix is not a match: runs of different length are unequal, while two empty runs are
    // equal.
    EXPECT_FALSE(equal_in_constant_time(a, Bytes{1, 2}));
    EXPECT_TRUE(equal_in_constant_time({}, {}));

    const std::array<std::uint8_t, 3> raw{1, 2, 3};
    EXPECT_EQ(Secret<3>(raw), Secret<3>(raw));
    // A default Secret is filled with zeros, so it differs from 1, 2, 3.
    EXPECT_NE(Secret<3>(raw), Secret<3>());
    EXPECT_EQ(Secret<3>().view()[0], 0);
}

TEST(Secret, BytesCopyAndWriteLikeAVector) {
    auto secret = SecretBytes::zeroed(4);
    EXPECT_EQ(Bytes(secret.view().begin(), secret.view().end()), Bytes(4, 0));
    secret.writable()[1] = 9;
    // The copy is taken after the write and must show it; the move comes last, as the source is
    // not read again.
    const SecretBytes copy = secret;
    EXPECT_EQ(Bytes(copy.view().begin(), copy.view().end()), (Bytes{0, 9, 0, 0}));
    SecretBytes moved = std::move(secret);
    EXPECT_EQ(moved.size(), 4u);
    EXPECT_TRUE(SecretBytes().empty());
}

TEST(Secret, TextIsReplacedWhole) {
    SecretText text("first");
    text.assign("second");
    EXPECT_EQ(text.text(), "second");
}

}  // namespace
}  // namespace corvane
