#include "grpc/server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <condition_variable>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "grpc/connection.hpp"
#include "net/listener.hpp"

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

void start_connection(tcp::socket socket, const PaasResourceRunnerImpl& service,
                      const std::shared_ptr<CallerBudget>& budget, ConnectionRegistry& registry) {
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  auto lease = registry.lease();
  auto connection = std::make_shared<GrpcConnection>(std::move(socket), service, budget, lease);
  registry.attach(*lease, connection);
  asio::co_spawn(connection->strand(), connection->run(), asio::detached);
}

asio::awaitable<boost::system::error_code> accept_loop(
    net::Listener& listener, PaasResourceRunnerImpl service, ShutdownToken shutdown_token,
    std::shared_ptr<ConnectionRegistry> registry) {
  const auto budget = service.caller_budget();
  const auto stop_error = co_await listener.accept_until(
      shutdown_token, [&service, &budget, &registry](tcp::socket socket) {
        start_connection(std::move(socket), service, budget, *registry);
      });
  // Drain first: once a client sees the listener refuse, every open connection already has
  // its drain queued.
  registry->drain();
  listener.close();
  co_return stop_error;
}

}  // namespace

boost::system::error_code serve_grpc(PaasResourceRunnerServer& server, net::Listener listener,
                                     const ShutdownToken& shutdown_token) {
  auto strand = asio::make_strand(server.runtime());
  auto registry = std::make_shared<ConnectionRegistry>();
  registry->add_task();
  boost::system::error_code stop_error;
  asio::co_spawn(
      strand, accept_loop(listener, server.service(), shutdown_token, registry),
      [registry, &stop_error](const std::exception_ptr&, boost::system::error_code error) {
        stop_error = error;
        registry->task_done();
      });
  registry->wait_until_idle();
  return stop_error;
}

}  // namespace nprh
