#pragma once
// The gRPC front end's TCP listener. The daemon binds and accepts itself and hands each
// connection to the gRPC server, so that the listener is exactly the configured one: the
// address as given (0.0.0.0 stays IPv4), SO_REUSEADDR without SO_REUSEPORT, a backlog of 128,
// listener and connections close-on-exec and non-blocking, TCP no-delay on every connection.
// Errors while accepting are logged and never end the listener.

#include <grpcpp/server.h>

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <future>
#include <memory>
#include <string>
#include <variant>

namespace nprh {

class GrpcListener {
 public:
  // Binds and listens on `endpoint`; on failure, "error binding to <address>: <os error>".
  [[nodiscard]] static std::variant<std::unique_ptr<GrpcListener>, std::string> open(
      const boost::asio::ip::tcp::endpoint& endpoint, const boost::asio::any_io_executor& runtime);

  GrpcListener(const GrpcListener&) = delete;
  GrpcListener& operator=(const GrpcListener&) = delete;
  ~GrpcListener();

  // Accepts on the runtime from now on, handing every connection to `server`. Once started,
  // the listener must be closed before it is destroyed and before the runtime stops.
  void start(grpc::Server& server);

  // Stops listening. Returns once no connection will be handed over any more, so that the
  // server's shutdown sees them all. Blocks: never call it on a runtime thread.
  void close();

 private:
  explicit GrpcListener(boost::asio::ip::tcp::acceptor acceptor);

  // The acceptor and the timer belong to the accept loop alone, whichever runtime thread it
  // runs on. close() reaches it through the socket: shutdown() of a listening socket wakes
  // its waiter and fails every later accept, so no asio object is shared between threads.
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer backoff_;
  const int listening_fd_;
  std::atomic<bool> closing_{false};
  std::promise<void> stopped_;
  bool started_ = false;
};

}  // namespace nprh
