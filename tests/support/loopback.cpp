/*
 * Opens, probes and drives loopback TCP sockets for tests, and reads the kernel's socket table to
 * learn what the other end has done. The connection class owns one descriptor, with -1 for none,
 * and remembers in peer_closed_ that a read or an exchange met the end. send() and receive() block
 * in turn, while exchange() serves both directions in one poll. The two waits that concern the
 * peer ask nothing of it: they look up its socket in /proc/net/tcp, which lists IPv4 sockets only.
 */
#include "support/loopback.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/wait.hpp"

namespace nprh::test {

namespace {

// Port 0 makes bind() choose a free port, which the callers then read back with getsockname().
sockaddr_in ipv4_loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// One socket of the IPv4 table /proc/net/tcp: addresses as "0100007F:1F90", the state as the
// kernel's number, the receive queue in bytes.
struct ListedSocket {
  std::string local, remote;
  int state = 0;
  long receive_queue = 0;
};

std::string listed_address(const sockaddr_in& address) {
  char text[16];
  std::snprintf(text, sizeof text, "%08X:%04X", address.sin_addr.s_addr, ntohs(address.sin_port));
  return text;
}

// Calls `visit` for each listed socket until it returns true; returns whether one did.
template <typename Visit>
bool find_listed_socket(Visit visit) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the column names
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, state, queues;
    ListedSocket socket;
    fields >> slot >> socket.local >> socket.remote >> state >> queues;
    const auto colon = queues.find(':');
    // The fifth column holds the send and receive queues as "tx:rx" in hexadecimal. A line without
    // the colon is skipped before any number is parsed, since stol() throws on text that is not
    // one.
    if (colon == std::string::npos) continue;
    socket.state = static_cast<int>(std::stol(state, nullptr, 16));
    socket.receive_queue = std::stol(queues.substr(colon + 1), nullptr, 16);
    if (visit(socket)) return true;
  }
  return false;
}

// The receive queue of the IPv4 socket with that local and remote address; -1 when no such
// socket is listed.
long receive_queue(const sockaddr_in& local, const sockaddr_in& remote) {
  const std::string local_key = listed_address(local);
  const std::string remote_key = listed_address(remote);
  long queue = -1;
  find_listed_socket([&](const ListedSocket& socket) {
    if (socket.local != local_key || socket.remote != remote_key) return false;
    queue = socket.receive_queue;
    return true;
  });
  return queue;
}

}  // namespace

// The socket is bound but never listens, and it is closed before the return, so nothing reserves
// the port for the caller. HeldPort keeps its port instead.
std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = ipv4_loopback(0);
  socklen_t length = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("bind to a free port failed");
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

int connect_loopback(std::uint16_t port, Loopback address) {
  const int fd =
      ::socket(address == Loopback::ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int connected = -1;
  if (address == Loopback::ipv6) {
    sockaddr_in6 peer{};
    peer.sin6_family = AF_INET6;
    peer.sin6_port = htons(port);
    peer.sin6_addr = in6addr_loopback;
    connected = ::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
  } else {
    const sockaddr_in peer = ipv4_loopback(port);
    connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer);
  }
  if (connected != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// connect() succeeds once the kernel has queued the connection in the listener's backlog, so true
// does not show that the server has called accept(). The probe also leaves the server a connection
// that closes at once.
bool accepts_connections(std::uint16_t port, Loopback address) {
  const int fd = connect_loopback(port, address);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

LoopbackConnection::LoopbackConnection(std::uint16_t port, Loopback address)
    : fd_(connect_loopback(port, address)) {}

LoopbackConnection::LoopbackConnection(LoopbackConnection&& other) noexcept
    : fd_(other.fd_), peer_closed_(other.peer_closed_) {
  // Without this both objects would close the same number, which by then might belong to another
  // descriptor.
  other.fd_ = -1;
}

LoopbackConnection::~LoopbackConnection() {
  if (fd_ >= 0) ::close(fd_);
}

bool LoopbackConnection::send(std::string_view bytes) {
  while (fd_ >= 0 && !bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; otherwise SIGPIPE
    // would end the test binary. A short write is normal, and the loop sends the remainder.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return fd_ >= 0;
}

void LoopbackConnection::shutdown_write() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

bool LoopbackConnection::receive_some(std::string& received,
                                      std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  // The time left is cut to whole milliseconds, so a remainder below one millisecond already
  // counts as a time-out. peer_closed_ stays as it was on this path.
  if (fd_ < 0 || left.count() <= 0) return false;
  pollfd ready{fd_, POLLIN, 0};
  if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) return false;
  char buffer[16384];
  const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
  // Zero is the peer's orderly end and a negative result an error such as a reset; both are
  // recorded as closed.
  if (n <= 0) {
    peer_closed_ = true;
    return false;
  }
  received.append(buffer, static_cast<std::size_t>(n));
  return true;
}

// The limit is checked between reads, not within one, so the result can exceed it: with a limit of
// 65536, 65535 bytes in hand still allow a read of 16384, giving 81919.
std::string LoopbackConnection::receive(std::chrono::milliseconds timeout, std::size_t limit) {
  std::string received;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (received.size() < limit && receive_some(received, deadline)) {
  }
  return received;
}

void LoopbackConnection::send_small_writes_at_once() {
  const int one = 1;
  if (fd_ >= 0) ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void LoopbackConnection::exchange(std::string& out, std::string* received,
                                  std::chrono::steady_clock::time_point deadline) {
  if (fd_ < 0 || peer_closed_) return;
  const short events =
      static_cast<short>((received != nullptr ? POLLIN : 0) | (out.empty() ? 0 : POLLOUT));
  pollfd watched{fd_, events, 0};
  // Rounding up makes a remainder of 0.3 ms wait 1 ms, where rounding down would give a poll of 0
  // and a caller's loop would spin. A deadline already past becomes 0, which still picks up what
  // is ready.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(
      std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration{}));
  if (::poll(&watched, 1, static_cast<int>(left.count())) <= 0) return;
  // Readiness is only a hint for the calls below, so EAGAIN and EINTR mean trying again in a later
  // exchange, not a lost connection.
  const auto failed = [](ssize_t n) { return n < 0 && errno != EAGAIN && errno != EINTR; };
  if ((watched.revents & POLLOUT) != 0) {
    const ssize_t n = ::send(fd_, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) out.erase(0, static_cast<std::size_t>(n));
    if (failed(n)) peer_closed_ = true;
  }
  // With no read to meet the end of the stream, the hang-up and error flags are the only signs
  // left; poll() reports them unasked.
  if (received == nullptr) {
    if ((watched.revents & (POLLHUP | POLLERR)) != 0) peer_closed_ = true;
    return;
  }
  // A hang-up or error also leads to the read, so bytes that arrived before it are still
  // collected, and the read's own result then sets peer_closed_.
  if ((watched.revents & (POLLIN | POLLHUP | POLLERR)) == 0) return;
  char buffer[64 * 1024];
  const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
  if (n > 0) received->append(buffer, static_cast<std::size_t>(n));
  if (n == 0 || failed(n)) peer_closed_ = true;
}

HeldPort::HeldPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in address = ipv4_loopback(0);
  socklen_t length = sizeof address;
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(fd_, 1) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    // The destructor does not run for an object whose constructor throws, so the descriptor is
    // closed here.
    if (fd_ >= 0) ::close(fd_);
    throw std::runtime_error("cannot hold a loopback port");
  }
  port_ = ntohs(address.sin_port);
}

HeldPort::~HeldPort() {
  ::close(fd_);
}

std::string HeldPort::address() const {
  return "127.0.0.1:" + std::to_string(port_);
}

// A peer socket no longer listed gives -1, not 0, so a peer that has closed does not count as
// having read; the wait then runs to its time-out and returns false.
bool LoopbackConnection::wait_until_peer_read(std::chrono::milliseconds timeout) const {
  sockaddr_in mine{};
  sockaddr_in peer{};
  socklen_t length = sizeof mine;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&mine), &length) != 0) return false;
  length = sizeof peer;
  if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return false;
  // The peer's socket has our remote address as its local one.
  return wait_until([&] { return receive_queue(peer, mine) == 0; }, timeout);
}

bool wait_until_connections_closed(std::uint16_t port, std::chrono::milliseconds timeout) {
  // The server's end of a connection is listed with the server's port as its local one, as
  // established or, once the client has closed, as waiting for the server to close.
  constexpr int kEstablished = 0x01;
  constexpr int kCloseWait = 0x08;
  // The colon and four digits pin the whole port: 8000 becomes ":1F40". The server's listening
  // socket has the same suffix but another state, so it may stay open without holding up the wait.
  char port_suffix[8];
  std::snprintf(port_suffix, sizeof port_suffix, ":%04X", port);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const bool open = find_listed_socket([&](const ListedSocket& socket) {
      return (socket.state == kEstablished || socket.state == kCloseWait) &&
             socket.local.ends_with(port_suffix);
    });
    if (!open) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    ::poll(nullptr, 0, 1);
  }
}

}  // namespace nprh::test
