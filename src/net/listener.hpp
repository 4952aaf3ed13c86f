#pragma once
// The listening socket of both front ends, and the one rule for accepting on it.
//
// Listener::open binds a TCP socket exactly as given (0.0.0.0 stays IPv4): close-on-exec and
// non-blocking from its first moment, SO_REUSEADDR and never SO_REUSEPORT, a backlog of
// kListenBacklog. accept_until takes connections, each close-on-exec and non-blocking from its
// first moment too (a runner child started meanwhile inherits none), until the shutdown token
// fires or the socket is gone. Each accepted socket belongs to the next of the given contexts in
// turn, so that one acceptor spreads the connections over the runtime's threads and each stays
// on its own. An accept error is handled by classify_accept_error:
//   - accept_again: nothing pending, an interrupted call, a connection that its peer lost
//     before it was taken; no log line;
//   - back_off: a shortage of descriptors or memory, or an error not foreseen: one WARN line
//     "accepting a connection failed: <error>" (target ...::net), then a pause of
//     kAcceptBackoff, during which the pending connection waits in the backlog;
//   - stop: the socket itself is gone (EBADF, EINVAL, ENOTSOCK, EFAULT); accept_until returns
//     the error and the front end ends serving with its failure output.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>
#include <chrono>
#include <functional>
#include <span>
#include <string>

#include "common/shutdown_token.hpp"

namespace nprh::net {

inline constexpr int kListenBacklog = 128;
// Accepting again at once after running out of descriptors or memory would only spin.
inline constexpr std::chrono::milliseconds kAcceptBackoff{100};

enum class AcceptStep { accept_again, back_off, stop };

[[nodiscard]] AcceptStep classify_accept_error(int error_number) noexcept;

// "error binding to 0.0.0.0:8000: Address already in use (os error 98)"
[[nodiscard]] std::string bind_error_text(const boost::asio::ip::tcp::endpoint& endpoint,
                                          const boost::system::error_code& error);
// "error accepting connections: Bad file descriptor (os error 9)", for a stop.
[[nodiscard]] std::string accept_stop_text(const boost::system::error_code& error);

class Listener {
 public:
  // Binds and listens on `endpoint`; the error is the failed step's, for bind_error_text.
  [[nodiscard]] static boost::system::result<Listener> open(
      const boost::asio::any_io_executor& runtime, const boost::asio::ip::tcp::endpoint& endpoint);

  using ConnectionHandler = std::function<void(boost::asio::ip::tcp::socket)>;
  // Where accepted sockets go, one each in turn; at least one, alive as long as the sockets.
  using Contexts = std::span<boost::asio::io_context* const>;

  // Hands every accepted connection to `on_connection`, on the coroutine's executor, its socket
  // on the next of `contexts`. Returns no error once `shutdown_token` fires, or the error that
  // stopped it. The socket stays open until close(), so that the owner can begin its drain
  // before a client sees it refuse. One accept_until at a time.
  [[nodiscard]] boost::asio::awaitable<boost::system::error_code> accept_until(
      ShutdownToken shutdown_token, Contexts contexts, ConnectionHandler on_connection);

  void close() noexcept;

  [[nodiscard]] boost::asio::ip::tcp::acceptor& acceptor() noexcept { return acceptor_; }

 private:
  explicit Listener(boost::asio::ip::tcp::acceptor acceptor) : acceptor_(std::move(acceptor)) {}

  boost::asio::ip::tcp::acceptor acceptor_;
};

}  // namespace nprh::net
