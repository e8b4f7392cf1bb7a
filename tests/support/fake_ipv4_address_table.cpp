/*
 * Holds a list of address entries in memory, replaced whole by set and copied out under the same
 * mutex.
 */
#include "support/fake_ipv4_address_table.hpp"

namespace corvane::test {

void FakeIpv4AddressTable::set(std::vector<platform::Ipv4AddressEntry> entries) {
    const std::lock_guard lock(mutex_);
    entries_ = std::move(entries);
}

std::vector<platform::Ipv4AddressEntry> FakeIpv4AddressTable::entries() {
    const std::lock_guard lock(mutex_);
    return entries_;
}

}  // namespace corvane::test
