/*
 * Opens a listening socket and runs the accept loop on it as a coroutine. Each round waits for
 * either a pending connection or the shutdown token, takes one connection with accept4 and hands
 * it over on the next context. Errors from the wait, from accept4 and from registering the socket
 * are reduced to an errno value, and classify_accept_error decides whether the loop goes on,
 * pauses or ends.
 */
#include "net/listener.hpp"

#include <fmt/format.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <utility>

#include "common/os_error.hpp"
#include "common/socket_address.hpp"
#include "log/log.hpp"

namespace nprh::net {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// Errors come back as values instead of exceptions. The || operator waits for the first branch
// that does not throw, so with this token a failed wait also ends the race and reaches the code
// below.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

error_code system_error(int error_number) {
  return {error_number, boost::system::system_category()};
}

}  // namespace

AcceptStep classify_accept_error(int error_number) noexcept {
  switch (error_number) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    // Compiled only where the two values differ, since a repeated case label is an error.
    case EWOULDBLOCK:
#endif
    case EINTR:
    case ECONNABORTED:
    // Linux passes a network error that is already pending on the new connection on to
    // accept: it concerns that one connection, not the listener.
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return AcceptStep::accept_again;
    case EBADF:
    case EINVAL:
    case ENOTSOCK:
    case EFAULT:
      return AcceptStep::stop;
    default:
      return AcceptStep::back_off;  // EMFILE, ENFILE, ENOBUFS, ENOMEM and the unforeseen
  }
}

std::string bind_error_text(const tcp::endpoint& endpoint, const error_code& error) {
  return fmt::format("error binding to {}: {}", format_endpoint(endpoint), os_error_text(error));
}

std::string accept_stop_text(const error_code& error) {
  return fmt::format("error accepting connections: {}", os_error_text(error));
}

boost::system::result<Listener> Listener::open(const asio::any_io_executor& runtime,
                                               const tcp::endpoint& endpoint) {
  const int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK,
                          IPPROTO_TCP);
  if (fd < 0) return system_error(errno);
  tcp::acceptor acceptor(runtime);
  error_code ec;
  acceptor.assign(endpoint.protocol(), fd, ec);
  // A failed assign leaves the descriptor with this function, which must close it. Once assign
  // succeeds the acceptor owns it, and the later error returns close it through the acceptor's
  // destructor.
  if (ec) {
    ::close(fd);
    return ec;
  }
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  // Each step runs only if the one before succeeded, so ec keeps the first failure.
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(kListenBacklog, ec);
  if (ec) return ec;
  return Listener(std::move(acceptor));
}

asio::awaitable<error_code> Listener::accept_until(ShutdownToken shutdown_token, Contexts contexts,
                                                   ConnectionHandler on_connection) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer backoff(acceptor_.get_executor());
  error_code ec;
  // Accepted sockets share the listener's protocol, so it is read once. An acceptor that is not
  // open fails here, before any wait.
  const auto protocol = acceptor_.local_endpoint(ec).protocol();
  if (ec) co_return ec;
  std::size_t next_context = 0;
  for (;;) {
    auto woken = co_await (acceptor_.async_wait(tcp::acceptor::wait_read, kAwait) ||
                           shutdown_token.async_wait(kAwait));
    // Index 1 is the token's branch; its completion ends the loop whatever result it carries.
    if (woken.index() == 1) co_return error_code{};
    int error = 0;
    if (auto [wait_error] = std::get<0>(woken); wait_error) {
      // Only system codes are errno values that can be classified; a code of another category is
      // returned as it is.
      if (wait_error.category() != boost::system::system_category()) co_return wait_error;
      error = wait_error.value();
    } else {
      // One connection per wake-up: every wait re-arms the descriptor, so connections still
      // in the backlog wake the next wait at once.
      const int fd =
          ::accept4(acceptor_.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) {
        // Registered with its own thread's reactor from the start: its completions never
        // run here.
        tcp::socket socket(*contexts[next_context]);
        // With three contexts the index runs 0, 1, 2, 0. It moves on even when the assign below
        // fails.
        next_context = (next_context + 1) % contexts.size();
        socket.assign(protocol, fd, ec);
        if (!ec) {
          on_connection(std::move(socket));
          continue;
        }
        ::close(fd);
        error = ec.value();
      } else {
        error = errno;
      }
    }
    // The continue goes on with the outer loop, while the break leaves only the switch and leads
    // to the warning and the pause.
    switch (classify_accept_error(error)) {
      case AcceptStep::accept_again:
        continue;
      case AcceptStep::stop:
        co_return system_error(error);
      case AcceptStep::back_off:
        break;
    }
    log::event(log::Level::warn, log::kTargetNet,
               fmt::format("accepting a connection failed: {}", os_error_text(error)));
    backoff.expires_after(kAcceptBackoff);
    // The pause races the token too, so a shutdown does not have to sit out the backoff.
    auto slept = co_await (backoff.async_wait(kAwait) || shutdown_token.async_wait(kAwait));
    if (slept.index() == 1) co_return error_code{};
  }
}

void Listener::close() noexcept {
  error_code ignored;
  // The overload with an error code does not throw on failure, which a noexcept function needs.
  acceptor_.close(ignored);
}

}  // namespace nprh::net
