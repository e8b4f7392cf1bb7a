/*
 * Tests which network adapter is picked for waking this machine and how its addresses are written
 * out. Most checks pass made-up adapter facts to choose_wake_adapter, so they do not depend on the
 * hardware. The last one reads the real adapters and therefore asserts only what holds on any
 * machine with a loopback interface.
 */
#include <algorithm>

#include <gtest/gtest.h>

#include "session/wake_adapter.hpp"

namespace corvane::host {
namespace {

using platform::AdapterFacts;

// A card that qualifies in every respect, so a case needs to state only what it changes. The last
// byte of the hardware address tells two cards apart in the result.
AdapterFacts card(std::uint32_t metric, std::uint8_t last_byte, std::array<std::uint8_t, 4> ipv4 = {192, 168, 1, 20}) {
    return {
        .hardware_address = {0x0a, 0x1b, 0x2c, 0x3d, 0x4e, last_byte},
        .metric = metric,
        .up = true,
        .loopback_or_tunnel = false,
        .has_gateway = true,
        .has_unicast = true,
        .ipv4 = ipv4,
    };
}

// Works on its own copy and returns it, which lets a case spoil a single fact inside the table.
template <typename Change>
AdapterFacts changed(AdapterFacts facts, Change change) {
    change(facts);
    return facts;
}

struct Case {
    const char* what;
    std::vector<AdapterFacts> adapters;
    std::optional<protocol::WakeInfo> expected;
};

TEST(WakeAdapter, ChoosesTheQualifyingAdapterWithTheLowestMetric) {
    const protocol::WakeInfo first{.mac = "0a:1b:2c:3d:4e:5f", .ipv4 = "192.168.1.20"};
    const protocol::WakeInfo second{.mac = "0a:1b:2c:3d:4e:60", .ipv4 = "10.0.0.7"};
    // Each unfit card has metric 1 and stands before a good one with metric 25. It would win on
    // both metric and order, so getting the second card proves that it was excluded. The 5-byte
    // address has no good card beside it and must give nothing. A card without a unicast address
    // still qualifies, but its ipv4 is left out although the field is filled.
    const Case cases[] = {
        {"no adapters", {}, std::nullopt},
        {"one card", {card(25, 0x5f)}, first},
        {"the lower metric wins wherever it is listed", {card(25, 0x5f), card(10, 0x60, {10, 0, 0, 7})}, second},
        {"on equal metrics the first listed wins", {card(10, 0x5f), card(10, 0x60, {10, 0, 0, 7})}, first},
        {"a card that is down", {changed(card(1, 0x60), [](auto& a) { a.up = false; }), card(25, 0x5f)}, first},
        {"a loopback or tunnel", {changed(card(1, 0x60), [](auto& a) { a.loopback_or_tunnel = true; }), card(25, 0x5f)}, first},
        {"no gateway", {changed(card(1, 0x60), [](auto& a) { a.has_gateway = false; }), card(25, 0x5f)}, first},
        {"an all-zero hardware address",
         {changed(card(1, 0x60), [](auto& a) { a.hardware_address.assign(6, 0); }), card(25, 0x5f)}, first},
        {"an 8-byte hardware address",
         {changed(card(1, 0x60), [](auto& a) { a.hardware_address.resize(8, 1); }), card(25, 0x5f)}, first},
        {"a 5-byte hardware address", {changed(card(1, 0x60), [](auto& a) { a.hardware_address.resize(5); })}, std::nullopt},
        {"no unicast address gives the hardware address alone",
         {changed(card(1, 0x5f), [](auto& a) { a.has_unicast = false; })},
         protocol::WakeInfo{.mac = "0a:1b:2c:3d:4e:5f"}},
        {"nothing qualifies", {changed(card(1, 0x5f), [](auto& a) { a.up = false; })}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(choose_wake_adapter(c.adapters), c.expected) << c.what;
}

TEST(WakeAdapter, HexDigitsAreLowerCaseAndPadded) {
    auto adapter = card(1, 0x05);
    // 0x0F must become "0f" and 0x00 "00", while the parts of the IPv4 address are decimal and not
    // padded.
    adapter.hardware_address = {0xAB, 0x00, 0x0F, 0xF0, 0x01, 0x05};
    adapter.ipv4 = {255, 0, 10, 1};
    const auto info = choose_wake_adapter(std::span(&adapter, 1));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->mac, "ab:00:0f:f0:01:05");
    EXPECT_EQ(info->ipv4, "255.0.10.1");
    // Choosing an adapter fills in addresses only and leaves the token unset.
    EXPECT_FALSE(info->token);
}

TEST(WakeAdapter, ThisMachinesAdaptersAreListed) {
    // Whatever this machine holds, the loopback interface is listed and never chosen.
    const auto adapters = platform::system_network_adapters().ipv4_adapters();
    const auto loopback = std::ranges::find_if(adapters, [](const AdapterFacts& a) {
        return a.has_unicast && a.ipv4 == std::array<std::uint8_t, 4>{127, 0, 0, 1};
    });
    // Stops the test here if nothing was found, as the next line would otherwise dereference the
    // end iterator.
    ASSERT_NE(loopback, adapters.end());
    EXPECT_TRUE(loopback->loopback_or_tunnel);
    const auto info = wake_adapter_info();
    // A machine without a qualifying adapter, for example one with no gateway, gives no result,
    // and that is accepted.
    if (info) {
        EXPECT_NE(info->ipv4, "127.0.0.1");
        // Six bytes of two digits each and five colons make 17 characters.
        EXPECT_EQ(info->mac.size(), 17u);
    }
}

}  // namespace
}  // namespace corvane::host
