#include "http1/server.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "common/os_error.hpp"
#include "http1/connection.hpp"

namespace nprh::http1 {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr int kBacklog = 128;
// Out of descriptors or memory: the pending connection stays in the backlog meanwhile.
constexpr std::chrono::milliseconds kAcceptBackoff{100};

error_code last_os_error() {
  return {errno, boost::system::system_category()};
}

// The open connections and the accept loop: the drain is over when none is left.
class ConnectionRegistry {
 public:
  void add_task() {
    std::lock_guard lock(mutex_);
    ++tasks_;
  }
  void task_done() {
    std::lock_guard lock(mutex_);
    if (--tasks_ == 0) idle_.notify_all();
  }

  // A connection accepted after the drain began is drained at once.
  void add(const std::shared_ptr<Connection>& connection) {
    std::lock_guard lock(mutex_);
    ++tasks_;
    connections_.emplace(connection.get(), connection);
    if (draining_) post_drain(connection);
  }
  void remove(const Connection* connection) {
    std::lock_guard lock(mutex_);
    connections_.erase(connection);
    if (--tasks_ == 0) idle_.notify_all();
  }

  void drain() {
    std::lock_guard lock(mutex_);
    draining_ = true;
    for (const auto& [key, weak] : connections_) {
      if (auto connection = weak.lock()) post_drain(connection);
    }
  }

  void wait_until_idle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return tasks_ == 0; });
  }

 private:
  static void post_drain(const std::shared_ptr<Connection>& connection) {
    asio::post(connection->strand(), [connection] { connection->begin_drain(); });
  }

  std::mutex mutex_;
  std::condition_variable idle_;
  std::size_t tasks_ = 0;
  bool draining_ = false;
  std::unordered_map<const Connection*, std::weak_ptr<Connection>> connections_;
};

enum class AcceptOutcome { accepted, retry, back_off, fatal };

AcceptOutcome classify_accept_error(int error) {
  switch (error) {
    case EAGAIN:
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return AcceptOutcome::retry;  // about the one connection, not the listener
    case EBADF:
    case EINVAL:
    case ENOTSOCK:
    case EFAULT:
      return AcceptOutcome::fatal;  // the listener itself is broken
    default:
      return AcceptOutcome::back_off;  // EMFILE, ENFILE, ENOBUFS, ENOMEM and the unforeseen
  }
}

void spawn_connection(tcp::socket socket, const PaasResourceRunnerImpl& service,
                      const std::shared_ptr<ConnectionRegistry>& registry) {
  auto strand = asio::make_strand(socket.get_executor());
  auto connection = std::make_shared<Connection>(std::move(socket), strand);
  registry->add(connection);
  asio::co_spawn(
      strand, [connection, service]() -> awaitable<void> { co_await connection->run(service); },
      // A connection that fails unexpectedly (out of memory) is dropped with its socket; the
      // others go on being served.
      [registry, key = connection.get()](std::exception_ptr) { registry->remove(key); });
}

struct AcceptLoop {
  tcp::acceptor listener;
  PaasResourceRunnerImpl service;
  ShutdownToken shutdown_token;
  std::shared_ptr<ConnectionRegistry> registry;
  error_code fatal_error;

  awaitable<void> run() {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer backoff(listener.get_executor());
    const auto protocol = listener.local_endpoint().protocol();
    for (;;) {
      auto woken = co_await (listener.async_wait(tcp::acceptor::wait_read, kAwait) ||
                             shutdown_token.async_wait(kAwait));
      if (woken.index() == 1) break;
      if (auto [ec] = std::get<0>(woken); ec) {
        fatal_error = ec;
        break;
      }
      // accept4 makes the new descriptor close-on-exec and non-blocking from its first
      // moment, so that a runner child started meanwhile cannot inherit it. One connection
      // per wake-up is enough: every wait re-arms the descriptor, so connections still in the
      // backlog wake the next wait at once.
      const int fd =
          ::accept4(listener.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        const int error = errno;
        const AcceptOutcome outcome = classify_accept_error(error);
        if (outcome == AcceptOutcome::fatal) {
          fatal_error = last_os_error();
          break;
        }
        if (outcome == AcceptOutcome::back_off) {
          backoff.expires_after(kAcceptBackoff);
          auto slept = co_await (backoff.async_wait(kAwait) || shutdown_token.async_wait(kAwait));
          if (slept.index() == 1) break;
        }
        continue;
      }
      tcp::socket socket(listener.get_executor());
      error_code ec;
      socket.assign(protocol, fd, ec);
      if (ec) {
        ::close(fd);
        continue;
      }
      spawn_connection(std::move(socket), service, registry);
    }
    // Drain first: once a client sees the listener refuse, every open connection already has
    // its drain queued ahead of anything it reads later, so its next answer says "close".
    registry->drain();
    error_code ignored;
    listener.close(ignored);
  }
};

}  // namespace

boost::system::result<tcp::acceptor> open_listener(asio::io_context& runtime,
                                                   const tcp::endpoint& endpoint) {
  const int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK,
                          IPPROTO_TCP);
  if (fd < 0) return last_os_error();
  tcp::acceptor listener(runtime);
  error_code ec;
  listener.assign(endpoint.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return ec;
  }
  listener.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) listener.bind(endpoint, ec);
  if (!ec) listener.listen(kBacklog, ec);
  if (ec) return ec;
  return listener;
}

int run_server(tcp::acceptor listener, const PaasResourceRunnerImpl& service,
               const ShutdownToken& shutdown_token) {
  auto registry = std::make_shared<ConnectionRegistry>();
  auto strand = asio::make_strand(listener.get_executor());
  auto loop = std::make_shared<AcceptLoop>(
      AcceptLoop{std::move(listener), service, shutdown_token, registry, {}});
  registry->add_task();
  asio::co_spawn(
      strand, [loop]() -> awaitable<void> { co_await loop->run(); },
      [registry](std::exception_ptr) { registry->task_done(); });
  registry->wait_until_idle();
  if (loop->fatal_error) {
    std::fprintf(stderr, "error accepting connections: %s\n",
                 os_error_text(loop->fatal_error).c_str());
    return 101;
  }
  return 0;
}

}  // namespace nprh::http1
