#pragma once
// TCP on the loopback interface for the tests: free ports, plain connections, and a port held
// by a listener of the test's own, as another server would hold it.

#include <cstdint>
#include <string>

namespace nprh::test {

enum class Loopback { ipv4, ipv6 };  // 127.0.0.1 or ::1

// A TCP port on 127.0.0.1 that was free a moment ago.
[[nodiscard]] std::uint16_t free_port();

// A TCP connection to the loopback address on `port` as a close-on-exec descriptor, or -1.
[[nodiscard]] int connect_loopback(std::uint16_t port, Loopback address = Loopback::ipv4);
// True when the loopback address accepts a connection on `port` now.
[[nodiscard]] bool accepts_connections(std::uint16_t port, Loopback address = Loopback::ipv4);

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
