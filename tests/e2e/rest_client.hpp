#pragma once
// A raw HTTP/1.1 client for the REST tests: the test writes every byte of the request itself,
// and reads back one response at a time, parsed just enough to compare status, headers and
// body. Every wait is bounded.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/loopback.hpp"

namespace nprh::test {

// Header lines the REST tests send: the test daemon's token, a wrong one, a JSON body.
inline const std::string kAuth = "authorization: Bearer test-token\r\n";
inline const std::string kWrongAuth = "authorization: Bearer wrong\r\n";
inline const std::string kJson = "content-type: application/json\r\n";

// "<method> <target> HTTP/1.1" with a host header and `headers` (each line ending in CRLF),
// and the blank line that ends the head.
[[nodiscard]] std::string request(std::string_view method, std::string_view target,
                                  std::string_view headers = "");

struct RawResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;

  // The first header of that (lower-case) name.
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
};

class RawConnection {
 public:
  // Connects to 127.0.0.1:port; throws std::runtime_error when it cannot.
  explicit RawConnection(std::uint16_t port);
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;
  ~RawConnection();

  void send(std::string_view bytes);
  // True once the server has read every byte sent so far, within `timeout`.
  [[nodiscard]] bool wait_until_read(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // No more bytes from this side; the read direction stays open.
  void shutdown_write();

  // The next response, or nullopt when the connection closed or nothing complete came within
  // `timeout`. `head`: the response carries no body whatever its headers say.
  [[nodiscard]] std::optional<RawResponse> read_response(
      bool head = false, std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // True once the peer has closed (end of stream or reset) within `timeout`; bytes that still
  // arrive are dropped.
  [[nodiscard]] bool wait_closed(std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  LoopbackConnection connection_;
  std::string pending_;
};

// One request on a fresh connection.
[[nodiscard]] std::optional<RawResponse> send_one(std::uint16_t port, std::string_view request,
                                                  bool head = false);

}  // namespace nprh::test
