// What a port sends back to the client's probe: the first byte says whether it then closed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ctl_peer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view received(reinterpret_cast<const char*>(data) + 1, size - 1);
  const bool closed = (data[0] & 1) != 0;
  const auto peer = nprh::ctl::classify_answer(received, closed);
  // A status line is never taken for a frame, nor a frame for a status line.
  if (received.starts_with("HTTP/1.") && peer != nprh::ctl::PeerProtocol::http1) std::abort();
  if (!received.starts_with("HTTP/1.") && peer == nprh::ctl::PeerProtocol::http1) std::abort();
  return 0;
}
