/*
 * Opens a listening TCP socket by plain system calls, accepts on it in a coroutine and hands each
 * connection's descriptor to the gRPC server. open() wraps the socket in an asio acceptor, start()
 * spawns the accept loop on the acceptor's executor, and close() ends it from another thread. The
 * two sides meet in three places: the closing_ flag, the shut-down socket that wakes the loop, and
 * the promise that the loop's completion handler fulfils.
 */
#include "grpc/listener.hpp"

#include <fmt/format.h>
#include <grpcpp/server_posix.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>

#include "common/os_error.hpp"
#include "common/socket_address.hpp"
#include "log/log.hpp"

namespace nprh {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr int kBacklog = 128;
// After running out of descriptors or memory, accepting again at once would only spin.
constexpr std::chrono::milliseconds kAcceptBackoff{100};

// The listening socket as a descriptor, or the errno of the step that failed.
std::variant<int, int> listen_on(const tcp::endpoint& endpoint) {
  const int fd =
      ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  // Both alternatives are int, so only the index tells a descriptor (0) from an errno (1).
  if (fd < 0) return std::variant<int, int>(std::in_place_index<1>, errno);
  const int on = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::bind(fd, endpoint.data(), static_cast<socklen_t>(endpoint.size())) != 0 ||
      ::listen(fd, kBacklog) != 0) {
    // Saved before ::close(), which may overwrite errno.
    const int error = errno;
    ::close(fd);
    return std::variant<int, int>(std::in_place_index<1>, error);
  }
  return std::variant<int, int>(std::in_place_index<0>, fd);
}

bool is_resource_shortage(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

}  // namespace

std::variant<std::unique_ptr<GrpcListener>, std::string> GrpcListener::open(
    const tcp::endpoint& endpoint, const asio::any_io_executor& runtime) {
  const auto listening = listen_on(endpoint);
  if (listening.index() == 1) {
    return fmt::format("error binding to {}: {}", format_endpoint(endpoint),
                       os_error_text(std::get<1>(listening)));
  }
  tcp::acceptor acceptor(runtime);
  boost::system::error_code ec;
  // The acceptor owns the descriptor only once this succeeds; on failure it is still ours to
  // close.
  acceptor.assign(endpoint.protocol(), std::get<0>(listening), ec);
  if (ec) {
    ::close(std::get<0>(listening));
    return fmt::format("error listening on {}: {}", format_endpoint(endpoint), ec.message());
  }
  return std::unique_ptr<GrpcListener>(new GrpcListener(std::move(acceptor)));
}

GrpcListener::GrpcListener(tcp::acceptor acceptor)
    : acceptor_(std::move(acceptor)),
      backoff_(acceptor_.get_executor()),
      listening_fd_(acceptor_.native_handle()) {}

GrpcListener::~GrpcListener() = default;

void GrpcListener::start(grpc::Server& server) {
  started_ = true;
  auto accept_loop = [this, &server]() -> asio::awaitable<void> {
    for (;;) {
      // Waits for readiness only; accept4() below does the accepting, so that each connection
      // stays a bare descriptor gRPC can take over.
      auto [wait_error] = co_await acceptor_.async_wait(tcp::acceptor::wait_read,
                                                        asio::as_tuple(asio::use_awaitable));
      // Tested before wait_error, so that a wake-up caused by close() is not logged as a failure.
      if (closing_) break;
      if (wait_error) {
        log::event(log::Level::warn, "grpc",
                   fmt::format("waiting for connections failed: {}", wait_error.message()));
        backoff_.expires_after(kAcceptBackoff);
        (void)co_await backoff_.async_wait(asio::as_tuple(asio::use_awaitable));
        continue;
      }
      // Take every connection that is waiting; each becomes one HTTP/2 transport of the server.
      for (;;) {
        const int connection =
            ::accept4(acceptor_.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (connection >= 0) {
          const int on = 1;
          (void)::setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
          grpc::AddInsecureChannelFromFd(&server, connection);
          continue;
        }
        const int error = errno;
        // EAGAIN means the queue is empty. After close() the accept fails with another errno, and
        // closing_ keeps that out of the log.
        if (error == EAGAIN || error == EWOULDBLOCK || closing_) break;
        // These concern one call or one departed peer; others may still be queued.
        if (error == EINTR || error == ECONNABORTED) continue;
        log::event(log::Level::warn, "grpc",
                   fmt::format("accepting a connection failed: {}", os_error_text(error)));
        if (is_resource_shortage(error)) {
          backoff_.expires_after(kAcceptBackoff);
          (void)co_await backoff_.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        break;
      }
    }
    boost::system::error_code ignored;
    acceptor_.close(ignored);
  };
  // The handler runs once the loop has ended, by return or by exception, so close() cannot wait
  // forever on a loop that threw.
  asio::co_spawn(acceptor_.get_executor(), accept_loop,
                 [this](const std::exception_ptr&) { stopped_.set_value(); });
}

void GrpcListener::close() {
  // A second call returns here; it must not reach get_future(), which throws when called twice on
  // one promise.
  if (!started_) return;
  started_ = false;
  // Set before the shutdown, so that the loop it wakes already sees the flag.
  closing_ = true;
  (void)::shutdown(listening_fd_, SHUT_RDWR);
  stopped_.get_future().wait();
}

}  // namespace nprh
