#pragma once
// Numeric socket addresses as the listen address is written: "a.b.c.d:port" or
// "[ipv6]:port" / "[ipv6%scope]:port". Host names are never resolved.

#include <boost/asio/ip/tcp.hpp>
#include <string>
#include <string_view>

#include "common/status.hpp"

namespace nprh {

// IPv4 in dotted decimal (four parts 0-255, no leading zeros), or IPv6 in brackets with an
// optional decimal scope id inside them; then ":" and a decimal port 0-65535. Anything else is
// INVALID_ARGUMENT with a short cause, for "Should be valid host:port: <cause>".
[[nodiscard]] Result<boost::asio::ip::tcp::endpoint> parse_socket_address(std::string_view text);

// 0.0.0.0:8000, [::1]:8000, [fe80::1%2]:8000: the scope id is always numeric.
[[nodiscard]] std::string format_endpoint(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace nprh
