#include <gtest/gtest.h>

#include "corvane/link/pairing_link.hpp"
#include "test_keys.hpp"

namespace corvane::link {
namespace {

const auto kSecret = test::array_from_hex<16>("00112233445566778899aabbccddeeff");

TEST(PairingLinkText, WritesEveryFieldInOrder) {
    EXPECT_EQ(pairing_link_text(test::id_of(test::kKeyA), kSecret, "https://signal.example/corvane/",
                                "Anna's PC \xc3\xa9~_-."),
              "corvane://pair?v=1&host=d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"
              "&secret=00112233445566778899aabbccddeeff"
              "&svc=https%3A%2F%2Fsignal.example%2Fcorvane%2F"
              "&name=Anna%27s%20PC%20%C3%A9~_-.");
    EXPECT_EQ(pairing_link_text(test::id_of(test::kKeyB), kSecret, "http://127.0.0.1:8080", ""),
              "corvane://pair?v=1&host=3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c"
              "&secret=00112233445566778899aabbccddeeff&svc=http%3A%2F%2F127.0.0.1%3A8080&name=");
}

}  // namespace
}  // namespace corvane::link
