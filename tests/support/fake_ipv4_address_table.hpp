#pragma once

#include <mutex>
#include <vector>

#include "corvane/platform/ipv4_address_table.hpp"

namespace corvane::test {

// An IPv4 address table a test sets. Safe to change while another thread asks.
class FakeIpv4AddressTable final : public platform::Ipv4AddressTable {
public:
    void set(std::vector<platform::Ipv4AddressEntry> entries);
    std::vector<platform::Ipv4AddressEntry> entries() override;

private:
    std::mutex mutex_;
    std::vector<platform::Ipv4AddressEntry> entries_;
};

}  // namespace corvane::test
