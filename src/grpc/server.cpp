#include "grpc/server.hpp"

#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "common/os_error.hpp"
#include "common/socket_address.hpp"
#include "common/systemd_notify.hpp"
#include "grpc/connection.hpp"

namespace nprh {

namespace asio = boost::asio;
using asio::ip::tcp;

class PaasResourceRunnerServer {
 public:
  PaasResourceRunnerServer(PaasResourceRunnerImpl service, asio::any_io_executor runtime)
      : service_(std::move(service)), runtime_(std::move(runtime)) {}

  [[nodiscard]] const PaasResourceRunnerImpl& service() const { return service_; }
  [[nodiscard]] const asio::any_io_executor& runtime() const { return runtime_; }

 private:
  const PaasResourceRunnerImpl service_;
  const asio::any_io_executor runtime_;
};

std::shared_ptr<PaasResourceRunnerServer> paas_resource_runner_server(
    std::shared_ptr<const Config> config, const ShutdownToken& shutdown_token,
    asio::any_io_executor runtime) {
  return std::make_shared<PaasResourceRunnerServer>(
      PaasResourceRunnerImpl(std::move(config), shutdown_token, runtime), runtime);
}

const PaasResourceRunnerImpl& service_of(const PaasResourceRunnerServer& server) {
  return server.service();
}

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr int kBacklog = 128;
constexpr std::chrono::milliseconds kAcceptBackoff{100};

// The connections alive and the accept loop: the drain is over when none is left. A
// connection counts until its object is gone, that is until its last operation has ended.
class ConnectionRegistry : public std::enable_shared_from_this<ConnectionRegistry> {
 public:
  // Held by a connection for its whole life.
  struct Lease {
    Lease(std::shared_ptr<ConnectionRegistry> registry, std::uint64_t id)
        : registry(std::move(registry)), id(id) {}
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { registry->remove(id); }

    const std::shared_ptr<ConnectionRegistry> registry;
    const std::uint64_t id;
  };

  std::shared_ptr<Lease> lease() {
    std::uint64_t id = 0;
    {
      std::lock_guard lock(mutex_);
      ++live_;
      id = next_id_++;
    }
    return std::make_shared<Lease>(shared_from_this(), id);
  }

  // A connection attached after the drain began drains at once.
  void attach(const Lease& lease, const std::shared_ptr<GrpcConnection>& connection) {
    std::lock_guard lock(mutex_);
    connections_.emplace(lease.id, connection);
    if (draining_) post_drain(connection);
  }

  void add_task() {
    std::lock_guard lock(mutex_);
    ++live_;
  }
  void task_done() {
    std::lock_guard lock(mutex_);
    if (--live_ == 0) idle_.notify_all();
  }

  void drain() {
    std::lock_guard lock(mutex_);
    draining_ = true;
    for (const auto& [id, weak] : connections_) {
      if (auto connection = weak.lock()) post_drain(connection);
    }
  }

  void wait_until_idle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return live_ == 0; });
  }

 private:
  void remove(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    connections_.erase(id);
    if (--live_ == 0) idle_.notify_all();
  }

  static void post_drain(const std::shared_ptr<GrpcConnection>& connection) {
    asio::post(connection->strand(), [connection] { connection->begin_drain(); });
  }

  std::mutex mutex_;
  std::condition_variable idle_;
  std::size_t live_ = 0;
  std::uint64_t next_id_ = 0;
  bool draining_ = false;
  std::unordered_map<std::uint64_t, std::weak_ptr<GrpcConnection>> connections_;
};

// The listening socket as a descriptor, or the errno of the step that failed.
std::variant<int, int> listen_on(const tcp::endpoint& endpoint) {
  const int fd =
      ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::variant<int, int>(std::in_place_index<1>, errno);
  const int on = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::bind(fd, endpoint.data(), static_cast<socklen_t>(endpoint.size())) != 0 ||
      ::listen(fd, kBacklog) != 0) {
    const int error = errno;
    ::close(fd);
    return std::variant<int, int>(std::in_place_index<1>, error);
  }
  return std::variant<int, int>(std::in_place_index<0>, fd);
}

bool is_resource_shortage(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

void start_connection(tcp::socket socket, const PaasResourceRunnerImpl& service,
                      ConnectionRegistry& registry) {
  const int on = 1;
  (void)::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  auto lease = registry.lease();
  auto connection = std::make_shared<GrpcConnection>(std::move(socket), service, lease);
  registry.attach(*lease, connection);
  asio::co_spawn(connection->strand(), connection->run(), asio::detached);
}

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, PaasResourceRunnerImpl service,
                                  ShutdownToken shutdown_token,
                                  std::shared_ptr<ConnectionRegistry> registry) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer backoff(acceptor.get_executor());
  const auto protocol = acceptor.local_endpoint().protocol();
  for (;;) {
    auto woken = co_await (acceptor.async_wait(tcp::acceptor::wait_read, kAwait) ||
                           shutdown_token.async_wait(kAwait));
    if (woken.index() == 1) break;
    const int fd =
        ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      const int error = errno;
      if (is_resource_shortage(error)) {
        backoff.expires_after(kAcceptBackoff);
        auto slept = co_await (backoff.async_wait(kAwait) || shutdown_token.async_wait(kAwait));
        if (slept.index() == 1) break;
      }
      continue;
    }
    tcp::socket socket(acceptor.get_executor());
    boost::system::error_code ec;
    socket.assign(protocol, fd, ec);
    if (ec) {
      ::close(fd);
      continue;
    }
    start_connection(std::move(socket), service, *registry);
  }
  // Drain first: once a client sees the listener refuse, every open connection already has
  // its drain queued.
  registry->drain();
  boost::system::error_code ignored;
  acceptor.close(ignored);
}

}  // namespace

int serve_grpc(PaasResourceRunnerServer& server, const Config& config,
               const ShutdownToken& shutdown_token) {
  const tcp::endpoint& endpoint = config.listen_address;
  const auto listening = listen_on(endpoint);
  if (listening.index() == 1) {
    std::fprintf(stderr, "Error: error binding to %s: %s\n", format_endpoint(endpoint).c_str(),
                 os_error_text(std::get<1>(listening)).c_str());
    return 1;
  }
  auto strand = asio::make_strand(server.runtime());
  tcp::acceptor acceptor(strand);
  boost::system::error_code ec;
  acceptor.assign(endpoint.protocol(), std::get<0>(listening), ec);
  if (ec) {
    ::close(std::get<0>(listening));
    std::fprintf(stderr, "Error: error listening on %s: %s\n", format_endpoint(endpoint).c_str(),
                 ec.message().c_str());
    return 1;
  }
  notify_ready();

  auto registry = std::make_shared<ConnectionRegistry>();
  registry->add_task();
  asio::co_spawn(strand, accept_loop(acceptor, server.service(), shutdown_token, registry),
                 [registry](std::exception_ptr) { registry->task_done(); });
  registry->wait_until_idle();
  return 0;
}

}  // namespace nprh
