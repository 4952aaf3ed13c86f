#include "http1/server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "http1/connection.hpp"
#include "net/listener.hpp"

namespace nprh::http1 {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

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
  net::Listener listener;
  PaasResourceRunnerImpl service;
  ShutdownToken shutdown_token;
  std::shared_ptr<ConnectionRegistry> registry;
  error_code stop_error;

  awaitable<void> run() {
    stop_error = co_await listener.accept_until(shutdown_token, [this](tcp::socket socket) {
      spawn_connection(std::move(socket), service, registry);
    });
    // Drain first: once a client sees the listener refuse, every open connection already has
    // its drain queued ahead of anything it reads later, so its next answer says "close".
    registry->drain();
    listener.close();
  }
};

}  // namespace

boost::system::error_code run_server(net::Listener listener, const PaasResourceRunnerImpl& service,
                                     const ShutdownToken& shutdown_token) {
  auto registry = std::make_shared<ConnectionRegistry>();
  auto strand = asio::make_strand(listener.acceptor().get_executor());
  auto loop = std::make_shared<AcceptLoop>(
      AcceptLoop{std::move(listener), service, shutdown_token, registry, {}});
  registry->add_task();
  asio::co_spawn(
      strand, [loop]() -> awaitable<void> { co_await loop->run(); },
      [registry](std::exception_ptr) { registry->task_done(); });
  registry->wait_until_idle();
  return loop->stop_error;
}

}  // namespace nprh::http1
