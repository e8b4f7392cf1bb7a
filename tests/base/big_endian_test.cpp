/*
 * Checks number-to-byte conversions with patterns in which each byte differs, so a swapped, lost
 * or repeated byte changes the result.
 */
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "corvane/base/big_endian.hpp"

namespace corvane {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(BigEndian, LoadsReadTheFirstByteAsTheHighest) {
    const std::uint8_t bytes[] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
    EXPECT_EQ(big_endian::load_u16(bytes), 0x0123u);
    EXPECT_EQ(big_endian::load_u32(bytes), 0x01234567u);
    EXPECT_EQ(big_endian::load_u64(bytes), 0x0123456789abcdefu);
    EXPECT_EQ(big_endian::load<std::uint8_t>(bytes + 7), 0xefu);
}

TEST(BigEndian, AppendsAndStoresWriteTheHighestByteFirst) {
    Bytes out;
    big_endian::append_u8(out, 0xfe);
    big_endian::append_u16(out, 0x0102);
    big_endian::append_u32(out, 0x03040506);
    big_endian::append_u64(out, 0x0708090a0b0c0d0e);
    EXPECT_EQ(out, (Bytes{0xfe, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e}));

    std::uint8_t stored[4] = {};
    big_endian::store(stored, std::uint32_t{0xdeadbeef});
    EXPECT_EQ(Bytes(stored, stored + 4), (Bytes{0xde, 0xad, 0xbe, 0xef}));
    EXPECT_EQ(big_endian::load_u32(stored), 0xdeadbeefu);
}

TEST(BigEndian, NumbersOfAnyByteCountForDerLengths) {
    const std::uint8_t bytes[] = {0x01, 0x02, 0x03};
    // The span's length sets the width: the first byte alone gives 0x01, all three give 0x010203,
    // and an empty span gives 0.
    EXPECT_EQ(big_endian::load_uint(std::span(bytes).first(1)), 0x01u);
    EXPECT_EQ(big_endian::load_uint(bytes), 0x010203u);
    EXPECT_EQ(big_endian::load_uint({}), 0u);

    Bytes out;
    big_endian::append_uint(out, 0x010203, 3);
    // The count wins over the value: 0x0405 needs two bytes, but with a count of 1 only the low
    // byte 0x05 is written.
    big_endian::append_uint(out, 0x0405, 1);
    EXPECT_EQ(out, (Bytes{0x01, 0x02, 0x03, 0x05}));
}

}  // namespace
}  // namespace corvane
