#include "load/attack/raw_connections.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace nprh::attack {

namespace {

// With a reset instead of a FIN: thousands of closed connections leave no TIME_WAIT entries
// that would use up the loopback's ephemeral ports.
void close_with_reset(int fd) {
  const linger reset{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(fd);
}

}  // namespace

RawConnections::~RawConnections() {
  for (RawConnection& connection : connections_)
    if (connection.fd >= 0) close_with_reset(connection.fd);
}

std::size_t RawConnections::open() {
  RawConnection& connection = connections_.emplace_back();
  connection.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (connection.fd < 0) {
    connection.closed = true;
    return connections_.size() - 1;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port_);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int rc =
      ::connect(connection.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  if (rc == 0) {
    connection.connected = true;
  } else if (errno != EINPROGRESS) {
    mark_closed(connection);
  }
  return connections_.size() - 1;
}

void RawConnections::close(std::size_t index) {
  RawConnection& connection = connections_[index];
  if (connection.fd >= 0) close_with_reset(connection.fd);
  connection.fd = -1;
  connection.we_closed = true;
  connection.out.clear();
}

std::size_t RawConnections::live() const {
  return static_cast<std::size_t>(std::count_if(connections_.begin(), connections_.end(),
                                                [](const auto& each) { return each.fd >= 0; }));
}

std::size_t RawConnections::connected() const {
  return static_cast<std::size_t>(std::count_if(connections_.begin(), connections_.end(),
                                                [](const auto& each) { return each.connected; }));
}

std::size_t RawConnections::closed_by_daemon() const {
  return static_cast<std::size_t>(std::count_if(connections_.begin(), connections_.end(),
                                                [](const auto& each) { return each.closed; }));
}

void RawConnections::hold_until(std::chrono::steady_clock::time_point deadline, std::size_t target,
                                std::size_t batch,
                                const std::function<void(std::size_t first_new)>& each_round) {
  while (std::chrono::steady_clock::now() < deadline) {
    const std::size_t first_new = connections_.size();
    for (std::size_t n = 0; n < batch && connections_.size() < target; ++n) open();
    each_round(first_new);
    pump(std::chrono::milliseconds(10));
  }
}

void RawConnections::mark_closed(RawConnection& connection) {
  if (connection.fd >= 0) ::close(connection.fd);
  connection.fd = -1;
  connection.closed = true;
  connection.out.clear();
}

void RawConnections::pump(std::chrono::milliseconds timeout) {
  std::vector<pollfd> watched;
  std::vector<std::size_t> which;
  for (std::size_t i = 0; i < connections_.size(); ++i) {
    const RawConnection& connection = connections_[i];
    if (connection.fd < 0) continue;
    short events = POLLIN;
    if (!connection.connected || !connection.out.empty()) events |= POLLOUT;
    watched.push_back({connection.fd, events, 0});
    which.push_back(i);
  }
  if (watched.empty()) return;
  if (::poll(watched.data(), watched.size(), static_cast<int>(timeout.count())) <= 0) return;
  for (std::size_t k = 0; k < watched.size(); ++k) {
    RawConnection& connection = connections_[which[k]];
    const short revents = watched[k].revents;
    if (revents == 0) continue;
    if (!connection.connected) {
      int error = 0;
      socklen_t length = sizeof error;
      ::getsockopt(connection.fd, SOL_SOCKET, SO_ERROR, &error, &length);
      if (error != 0) {
        mark_closed(connection);
        continue;
      }
      if ((revents & (POLLOUT | POLLIN)) != 0) connection.connected = true;
    }
    if ((revents & POLLOUT) != 0 && !connection.out.empty()) {
      const ssize_t n = ::send(connection.fd, connection.out.data(), connection.out.size(),
                               MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        connection.out.erase(0, static_cast<std::size_t>(n));
        connection.sent += static_cast<std::size_t>(n);
        connection.last_send = std::chrono::steady_clock::now();
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        mark_closed(connection);
        continue;
      }
    }
    if ((revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      char buffer[4096];
      const ssize_t n = ::recv(connection.fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0) {
        const std::size_t room = kAnswerCap - std::min(kAnswerCap, connection.in.size());
        connection.in.append(buffer, std::min(room, static_cast<std::size_t>(n)));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        mark_closed(connection);
      }
    }
  }
}

int http_status(std::string_view answer) {
  constexpr std::string_view prefix = "HTTP/1.1 ";
  if (answer.size() < prefix.size() + 3 || answer.substr(0, prefix.size()) != prefix) return 0;
  int status = 0;
  for (std::size_t i = prefix.size(); i < prefix.size() + 3; ++i) {
    if (answer[i] < '0' || answer[i] > '9') return 0;
    status = status * 10 + (answer[i] - '0');
  }
  return status;
}

}  // namespace nprh::attack
