#pragma once
// Many non-blocking loopback TCP connections driven from one thread with poll(2): connects
// complete, queued bytes go out as the socket takes them, answers are kept (up to a cap), and
// a connection the daemon closes or resets is marked closed and its descriptor released. No
// call blocks longer than the pump's time-out, whatever the daemon does.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace nprh::attack {

struct RawConnection {
  int fd = -1;
  bool connected = false;
  bool closed = false;     // by the daemon, or the connect failed
  bool we_closed = false;  // by close()
  std::string out;         // queued, not yet taken by the socket
  std::string in;          // what the daemon sent, first kAnswerCap bytes
  std::size_t sent = 0;    // bytes the socket took
  std::chrono::steady_clock::time_point last_send{};
};

class RawConnections {
 public:
  static constexpr std::size_t kAnswerCap = 4096;

  explicit RawConnections(std::uint16_t port) : port_(port) {}
  RawConnections(const RawConnections&) = delete;
  RawConnections& operator=(const RawConnections&) = delete;
  ~RawConnections();

  // Starts one more connection; returns its index (a failed socket() is a closed entry).
  std::size_t open();
  void close(std::size_t index);
  [[nodiscard]] RawConnection& operator[](std::size_t index) { return connections_[index]; }
  [[nodiscard]] std::size_t size() const { return connections_.size(); }
  // Entries neither closed by the daemon nor by close().
  [[nodiscard]] std::size_t live() const;
  // Entries whose connect completed, and entries the daemon closed (or refused).
  [[nodiscard]] std::size_t connected() const;
  [[nodiscard]] std::size_t closed_by_daemon() const;

  // One poll over every live connection, waiting at most `timeout`.
  void pump(std::chrono::milliseconds timeout);

  // Until `deadline`, in rounds: opens connections towards `target` entries, at most `batch` a
  // round, so that the daemon's backlog is not overrun; lets `each_round` queue bytes, given the
  // index of the first entry opened in this round; then pumps for at most 10 ms.
  void hold_until(std::chrono::steady_clock::time_point deadline, std::size_t target,
                  std::size_t batch, const std::function<void(std::size_t first_new)>& each_round);

 private:
  void mark_closed(RawConnection& connection);

  std::uint16_t port_;
  std::vector<RawConnection> connections_;
};

// The status code of the first HTTP/1.1 status line in `answer`, or 0.
[[nodiscard]] int http_status(std::string_view answer);

}  // namespace nprh::attack
