#include "http1/server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <exception>
#include <memory>
#include <utility>

#include "http1/connection.hpp"
#include "net/connection_limit.hpp"
#include "net/connection_registry.hpp"
#include "net/listener.hpp"

namespace nprh::http1 {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

void spawn_connection(tcp::socket socket, const PaasResourceRunnerImpl& service,
                      net::ConnectionRegistry& registry) {
  auto seat = registry.admit();
  if (!seat) {
    // Every open connection has authorized: none of them gives way to an unknown caller.
    error_code ignored;
    socket.close(ignored);
    return;
  }
  auto connection = std::make_shared<Connection>(std::move(socket), seat);
  registry.attach(*seat, connection);
  // A connection that fails unexpectedly (out of memory) is dropped with its socket; the
  // others go on being served.
  asio::co_spawn(
      connection->executor(),
      [connection, service]() -> awaitable<void> { co_await connection->run(service); },
      asio::detached);
}

struct AcceptLoop {
  net::Listener listener;
  net::Listener::Contexts contexts;
  PaasResourceRunnerImpl service;
  ShutdownToken shutdown_token;
  std::shared_ptr<net::ConnectionRegistry> registry;
  error_code stop_error;

  awaitable<void> run() {
    stop_error = co_await listener.accept_until(
        shutdown_token, contexts,
        [this](tcp::socket socket) { spawn_connection(std::move(socket), service, *registry); });
    // Drain first: once a client sees the listener refuse, every open connection already has
    // its drain queued ahead of anything it reads later, so its next answer says "close".
    registry->drain();
    listener.close();
  }
};

}  // namespace

error_code run_server(net::Listener listener, net::Listener::Contexts contexts,
                      const PaasResourceRunnerImpl& service, const ShutdownToken& shutdown_token) {
  return run_server(std::move(listener), contexts, service, shutdown_token,
                    net::current_connection_limit(net::kRestConnectionCost));
}

error_code run_server(net::Listener listener, net::Listener::Contexts contexts,
                      const PaasResourceRunnerImpl& service, const ShutdownToken& shutdown_token,
                      std::size_t connection_limit) {
  auto registry = net::ConnectionRegistry::create(connection_limit);
  const auto executor = listener.acceptor().get_executor();
  auto loop = std::make_shared<AcceptLoop>(
      AcceptLoop{std::move(listener), contexts, service, shutdown_token, registry, {}});
  registry->add_task();
  asio::co_spawn(
      executor, [loop]() -> awaitable<void> { co_await loop->run(); },
      [registry](std::exception_ptr) { registry->task_done(); });
  registry->wait_until_idle();
  return loop->stop_error;
}

}  // namespace nprh::http1
