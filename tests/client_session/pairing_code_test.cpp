/*
 * Checks that a device holding only a pairing link and its own identity secret arrives at the same
 * code as link::pairing_code gives for the two device ids. Identities come from fixed secrets, the
 * link text is built from the host's identity, and both go through pairing_code_for_link. Failures
 * are compared with the error of the step that refused the input.
 */
#include <gtest/gtest.h>

#include "corvane/client/pairing_code.hpp"
#include "corvane/link/derived.hpp"
#include "corvane/link/identity.hpp"
#include "corvane/link/pairing_link.hpp"

namespace corvane::client {
namespace {

std::array<std::uint8_t, 32> secret_of(std::uint8_t fill) {
    std::array<std::uint8_t, 32> secret{};
    secret.fill(fill);
    return secret;
}

std::string link_to(const link::Identity& host) {
    // The bytes not listed are zero, and the codes expected below are made from the device ids
    // alone.
    const std::array<std::uint8_t, 16> pairing_secret{1, 2, 3};
    return link::pairing_link_text(host.device_id(), pairing_secret, "https://signal.example", "Den");
}

TEST(PairingCodeForLink, GivesTheCodeTheHostShowsForThisDevice) {
    const auto host = link::identity_from_secret(secret_of(7)).value();
    const auto me = link::identity_from_secret(secret_of(9)).value();
    const auto other = link::identity_from_secret(secret_of(11)).value();
    const auto text = link_to(host);

    const auto code = pairing_code_for_link(text, me.secret());
    ASSERT_TRUE(code);
    EXPECT_EQ(code->size(), 6u);
    EXPECT_EQ(*code, link::pairing_code(host.device_id(), me.device_id()));
    EXPECT_EQ(pairing_code_for_link(text, me.secret()), code);
    // The same link read with another secret gives another code, so the code belongs to the pair
    // of devices.
    EXPECT_EQ(pairing_code_for_link(text, other.secret()), link::pairing_code(host.device_id(), other.device_id()));
    EXPECT_NE(pairing_code_for_link(text, other.secret()), code);
}

TEST(PairingCodeForLink, PassesTheErrorsOnUnchanged) {
    const auto me = link::identity_from_secret(secret_of(9)).value();
    EXPECT_EQ(pairing_code_for_link("hello", me.secret()), std::unexpected(link::parse_pairing_link("hello").error()));
    const auto host = link::identity_from_secret(secret_of(7)).value();
    // One byte short, with a valid link, so only the length of the secret can be refused.
    const std::array<std::uint8_t, 31> short_secret{};
    EXPECT_EQ(pairing_code_for_link(link_to(host), short_secret),
              std::unexpected(link::ConnectError::invalid("an identity secret is 32 bytes")));
}

}  // namespace
}  // namespace corvane::client
