// Listen addresses: whatever parses must format back to text that parses to the same endpoint.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/socket_address.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = nprh::parse_socket_address(text);
  if (parsed) {
    auto again = nprh::parse_socket_address(nprh::format_endpoint(parsed.value()));
    if (!again || again.value() != parsed.value()) std::abort();
  }
  return 0;
}
