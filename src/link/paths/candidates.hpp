#pragma once

#include <span>
#include <string>
#include <vector>

#include <boost/asio/ip/udp.hpp>

namespace corvane::link {

// The texts of candidate addresses as a cands message carries them, in the same order:
// "192.0.2.1:5000" for IPv4, "[2001:db8::1]:5000" for IPv6 in its compressed form, with
// "%{scope id}" in the brackets when the scope id is not 0 ("[fe80::1%3]:5000").
std::vector<std::string> candidates_as_text(std::span<const boost::asio::ip::udp::endpoint> candidates);

}  // namespace corvane::link
