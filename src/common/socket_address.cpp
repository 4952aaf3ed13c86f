/*
 * Parses numeric listen addresses into endpoints and formats endpoints back into the same
 * notation. parse_socket_address chooses the IPv6 or IPv4 branch by a leading '[', and both
 * branches leave a port text that is checked once at the end. The helpers return an empty optional
 * on bad input, and the caller turns that into a specific cause. Since the address is examined
 * first, a text with a bad address and a bad port reports the address.
 */
#include "common/socket_address.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>

namespace nprh {
namespace {

using boost::asio::ip::address_v4;
using boost::asio::ip::address_v6;
using boost::asio::ip::tcp;

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A decimal number of at most `max`; leading zeros allowed.
template <class Int>
std::optional<Int> parse_decimal(std::string_view s, std::uint64_t max) {
  // Rejects an empty text, signs and blanks before the conversion, so "+80" is no number.
  if (!all_digits(s)) return std::nullopt;
  while (s.size() > 1 && s.front() == '0') s.remove_prefix(1);
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // A value too large for 64 bits sets ec, and one that fits but exceeds max is caught by the
  // comparison. The cast below therefore cannot truncate as long as max fits Int.
  if (ec != std::errc{} || end != s.data() + s.size() || value > max) return std::nullopt;
  return static_cast<Int>(value);
}

std::optional<address_v4> parse_ipv4(std::string_view s) {
  address_v4::bytes_type bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // The fourth part takes all that is left. In "1.2.3.4.5" it is "4.5", which then fails as a
    // non-number.
    const auto dot = i + 1 < bytes.size() ? s.find('.') : s.size();
    if (dot == std::string_view::npos) return std::nullopt;
    const auto part = s.substr(0, dot);
    if (part.size() > 3 || (part.size() > 1 && part.front() == '0')) return std::nullopt;
    const auto value = parse_decimal<unsigned char>(part, 255);
    if (!value) return std::nullopt;
    bytes[i] = *value;
    // Steps past the part and its dot. For the last part dot + 1 is one beyond the end, hence the
    // min.
    s.remove_prefix(std::min(s.size(), dot + 1));
    if (i + 1 < bytes.size() && s.empty()) return std::nullopt;
  }
  return address_v4(bytes);
}

std::optional<address_v6> parse_ipv6(std::string_view s) {
  // inet_pton takes exactly the numeric forms (with "::" and an embedded IPv4 tail) and
  // nothing else; it needs a terminated string.
  if (s.empty() || s.size() > INET6_ADDRSTRLEN) return std::nullopt;
  // One byte more than the longest text let through above, so the zero fill always leaves a
  // terminator.
  char text[INET6_ADDRSTRLEN + 1] = {};
  std::copy(s.begin(), s.end(), text);
  address_v6::bytes_type bytes{};
  if (::inet_pton(AF_INET6, text, bytes.data()) != 1) return std::nullopt;
  return address_v6(bytes);
}

Status invalid_address(std::string cause) {
  return Status{StatusCode::invalid_argument, std::move(cause)};
}

bool looks_like_host_name(std::string_view host) {
  return std::any_of(host.begin(), host.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

}  // namespace

Result<tcp::endpoint> parse_socket_address(std::string_view text) {
  std::string_view port_text;
  boost::asio::ip::address address;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos)
      return invalid_address("missing ']' after the IPv6 address");
    // For "[fe80::1%2]:8000" close is 10, so inside is "fe80::1%2" and rest is ":8000"; the scope
    // step below then splits off 2.
    auto inside = text.substr(1, close - 1);
    const auto rest = text.substr(close + 1);
    if (rest.empty()) return invalid_address("missing port");
    if (rest.front() != ':') return invalid_address("expected ':' and a port after ']'");
    port_text = rest.substr(1);

    std::uint32_t scope_id = 0;
    if (const auto percent = inside.find('%'); percent != std::string_view::npos) {
      // An empty scope, as in "fe80::1%", fails here because at least one digit is needed.
      const auto scope = parse_decimal<std::uint32_t>(inside.substr(percent + 1), UINT32_MAX);
      if (!scope) return invalid_address("invalid scope id (must be a decimal number)");
      scope_id = *scope;
      inside = inside.substr(0, percent);
    }
    auto v6 = parse_ipv6(inside);
    if (!v6) return invalid_address("invalid IPv6 address");
    v6->scope_id(scope_id);
    address = *v6;
  } else {
    // The last colon separates the port. An unbracketed "::1:8000" thus gives the host "::1",
    // which fails as IPv4 and gets the message about brackets.
    const auto colon = text.rfind(':');
    const auto host = text.substr(0, colon);
    if (colon == std::string_view::npos) {
      if (looks_like_host_name(host)) return invalid_address("host names are not accepted");
      return invalid_address("missing port");
    }
    port_text = text.substr(colon + 1);
    auto v4 = parse_ipv4(host);
    if (!v4) {
      // Must come before the host name test: "fe80::1" contains letters and would otherwise be
      // reported as a host name.
      if (host.find(':') != std::string_view::npos)
        return invalid_address("an IPv6 address must be written in brackets");
      if (looks_like_host_name(host)) return invalid_address("host names are not accepted");
      return invalid_address("invalid IPv4 address");
    }
    address = *v4;
  }
  // Leading zeros pass here, unlike in IPv4 parts: "08000" is port 8000.
  const auto port = parse_decimal<unsigned short>(port_text, 65535);
  if (!port) return invalid_address("invalid port (must be a decimal number from 0 to 65535)");
  return tcp::endpoint(address, *port);
}

std::string format_endpoint(const tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  if (address.is_v4()) return fmt::format("{}:{}", address.to_string(), endpoint.port());
  // Asio would name the interface of a link-local scope ("%eth0"); the numeric form is the one
  // that was configured and that parses back.
  const auto v6 = address.to_v6();
  // Rebuilding the address from its bytes alone drops the scope id, so to_string cannot append it.
  const auto plain = address_v6(v6.to_bytes()).to_string();
  if (v6.scope_id() == 0) return fmt::format("[{}]:{}", plain, endpoint.port());
  return fmt::format("[{}%{}]:{}", plain, v6.scope_id(), endpoint.port());
}

}  // namespace nprh
