/*
 * Checks that an address with a port is parsed from text only in numeric form, and that a refusal
 * says why. Accepted text goes through the parser and back through the formatter, which must give
 * the normalised spelling; refused text must give an error holding a fragment that points to the
 * faulty part. Each test walks a table, and the rows are independent.
 */
#include "common/socket_address.hpp"

#include <gtest/gtest.h>

namespace nprh {
namespace {

TEST(SocketAddress, AcceptsNumericAddressesAndFormatsThemBack) {
  struct Case {
    std::string_view text;
    std::string_view formatted;  // format_endpoint of the result
    std::uint32_t scope_id;
  };
  // Formatting does not always give the input back: port 080 becomes 80 and 2001:DB8 turns to
  // lower case, while an IPv4-mapped address stays IPv6. The last scope id is the largest that
  // fits 32 bits.
  const Case cases[] = {
      {"0.0.0.0:8000", "0.0.0.0:8000", 0},
      {"127.0.0.1:9000", "127.0.0.1:9000", 0},
      {"255.255.255.255:65535", "255.255.255.255:65535", 0},
      {"10.0.0.1:0", "10.0.0.1:0", 0},
      {"10.0.0.1:080", "10.0.0.1:80", 0},
      {"[::]:8000", "[::]:8000", 0},
      {"[::1]:8000", "[::1]:8000", 0},
      {"[2001:DB8::1]:443", "[2001:db8::1]:443", 0},
      {"[::ffff:1.2.3.4]:1", "[::ffff:1.2.3.4]:1", 0},
      // Link-local with a scope: printed by number even where the interface has a name.
      {"[fe80::1%2]:8000", "[fe80::1%2]:8000", 2},
      {"[fe80::1%1]:8000", "[fe80::1%1]:8000", 1},
      {"[fe80::1%4294967295]:1", "[fe80::1%4294967295]:1", 4294967295u},
  };
  for (const auto& c : cases) {
    auto parsed = parse_socket_address(c.text);
    ASSERT_TRUE(parsed.ok()) << c.text;
    const auto& endpoint = parsed.value();
    EXPECT_EQ(format_endpoint(endpoint), c.formatted);
    // Asio's to_v6() throws for an IPv4 address, so the scope is compared for IPv6 alone.
    if (endpoint.address().is_v6()) {
      EXPECT_EQ(endpoint.address().to_v6().scope_id(), c.scope_id);
    }
  }
}

TEST(SocketAddress, RejectsEverythingElseWithACause) {
  struct Case {
    std::string_view text;
    std::string_view cause_fragment;
  };
  // A host name is reported as such even when the port is missing too. Leading zeros are refused
  // in an IPv4 part (010), though a port may have them, and 4294967296 is one past the largest
  // scope id.
  const Case cases[] = {
      {"", "missing port"},
      {"0.0.0.0", "missing port"},
      {"[::1]", "missing port"},
      {"localhost:8000", "host names"},
      {"localhost", "host names"},
      {"example.com:80", "host names"},
      {"0.0.0.0:65536", "port"},
      {"0.0.0.0:", "port"},
      {"0.0.0.0:-1", "port"},
      {"0.0.0.0:+80", "port"},
      {"0.0.0.0:8o", "port"},
      {"0.0.0.0:99999999999999999999", "port"},
      {"010.0.0.1:80", "IPv4"},
      {"00.0.0.1:80", "IPv4"},
      {"256.0.0.1:80", "IPv4"},
      {"1.2.3:80", "IPv4"},
      {"1.2.3.4.5:80", "IPv4"},
      {"1.2.3.:80", "IPv4"},
      {".1.2.3:80", "IPv4"},
      {"1..2.3:80", "IPv4"},
      {" 1.2.3.4:80", "IPv4"},
      {"::1:8000", "brackets"},
      {"[::1:8000", "']'"},
      {"[::1]8000", "':'"},
      {"[::g]:80", "IPv6"},
      {"[1.2.3.4]:80", "IPv6"},
      {"[]:80", "IPv6"},
      {"[fe80::1%eth0]:80", "scope id"},
      {"[fe80::1%]:80", "scope id"},
      {"[fe80::1%4294967296]:80", "scope id"},
      {"[fe80::1]%2:80", "':'"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_socket_address(c.text);
    ASSERT_FALSE(parsed.ok()) << c.text;
    EXPECT_NE(parsed.error().message.find(c.cause_fragment), std::string::npos)
        << c.text << " -> " << parsed.error().message;
  }
}

}  // namespace
}  // namespace nprh
