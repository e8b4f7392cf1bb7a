/*
 * Answers route lookups from two stored addresses and logs the endpoints asked about, with one
 * mutex guarding both.
 */
#include "support/fake_local_routes.hpp"

namespace corvane::test {

void FakeLocalRoutes::set(std::optional<boost::asio::ip::address> v4, std::optional<boost::asio::ip::address> v6) {
    std::lock_guard lock(mutex_);
    v4_ = v4;
    v6_ = v6;
}

std::optional<boost::asio::ip::address> FakeLocalRoutes::route_local_ip(const boost::asio::ip::udp::endpoint& bind,
                                                                        const boost::asio::ip::udp::endpoint& target) {
    std::lock_guard lock(mutex_);
    queries_.push_back({bind, target});
    // The target's family alone picks the answer; bind is recorded but has no influence on it.
    return target.address().is_v4() ? v4_ : v6_;
}

std::vector<FakeLocalRoutes::Query> FakeLocalRoutes::queries() const {
    std::lock_guard lock(mutex_);
    return queries_;
}

}  // namespace corvane::test
