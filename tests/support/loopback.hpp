#pragma once
// TCP on the loopback interface for the tests and the benchmark's client: free ports, plain
// connections, and a port held by a listener of the test's own, as another server would hold
// it. Every wait is bounded by the caller's deadline.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace nprh::test {

enum class Loopback { ipv4, ipv6 };  // 127.0.0.1 or ::1

// A TCP port on 127.0.0.1 that was free a moment ago.
[[nodiscard]] std::uint16_t free_port();

// A TCP connection to the loopback address on `port` as a close-on-exec descriptor, or -1.
[[nodiscard]] int connect_loopback(std::uint16_t port, Loopback address = Loopback::ipv4);
// True when the loopback address accepts a connection on `port` now.
[[nodiscard]] bool accepts_connections(std::uint16_t port, Loopback address = Loopback::ipv4);
// True once no IPv4 connection to the local `port` is left open on the server's side, within
// `timeout`: a server whose clients have all gone has closed every socket it accepted.
[[nodiscard]] bool wait_until_connections_closed(std::uint16_t port,
                                                 std::chrono::milliseconds timeout);

// A TCP connection to the loopback address, closed with the object; the test writes and reads
// the raw bytes.
class LoopbackConnection {
 public:
  // Not connected() when the connection was refused.
  explicit LoopbackConnection(std::uint16_t port, Loopback address = Loopback::ipv4);
  LoopbackConnection(LoopbackConnection&& other) noexcept;
  LoopbackConnection& operator=(LoopbackConnection&&) = delete;
  LoopbackConnection(const LoopbackConnection&) = delete;
  ~LoopbackConnection();

  [[nodiscard]] bool connected() const { return fd_ >= 0; }
  // All of `bytes`; false once the peer has closed or reset the connection.
  bool send(std::string_view bytes);
  // No more bytes from this side; the read direction stays open.
  void shutdown_write();

  // Appends what one read takes before `deadline` to `received`; false on end of stream, error
  // or time-out, and peer_closed() tells which.
  bool receive_some(std::string& received, std::chrono::steady_clock::time_point deadline);
  // Whatever arrives within `timeout`, until the peer closes or `limit` bytes were read.
  [[nodiscard]] std::string receive(std::chrono::milliseconds timeout, std::size_t limit = 1 << 16);
  // True once the peer has read every byte sent so far, within `timeout`: what a server has
  // read it is acting on, so that a test can order its next step after that without sleeping.
  [[nodiscard]] bool wait_until_peer_read(std::chrono::milliseconds timeout) const;
  // True once a read met the end of the stream or a reset.
  [[nodiscard]] bool peer_closed() const { return peer_closed_; }

  // For a client that must go on reading while its writes wait for the peer (a framed
  // protocol's, whose peer may write before it reads on): small writes leave at once, and
  // exchange() does one poll up to `deadline` without blocking beyond it. What the socket takes
  // of `out` leaves `out`; one read is appended to `received`, unless it is null, which leaves
  // the peer's bytes unread. A reset, an end of stream or a hang-up sets peer_closed().
  void send_small_writes_at_once();
  void exchange(std::string& out, std::string* received,
                std::chrono::steady_clock::time_point deadline);

 private:
  int fd_ = -1;
  bool peer_closed_ = false;
};

// A listening socket on 127.0.0.1, on a port of the kernel's choice; nothing accepts on it, so
// connections wait in its backlog. Closed with the object.
class HeldPort {
 public:
  HeldPort();  // throws std::runtime_error when no port can be held
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  ~HeldPort();

  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] std::string address() const;  // "127.0.0.1:<port>"

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace nprh::test
