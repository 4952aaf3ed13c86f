#include "grpc/server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <utility>

#include "grpc/connection.hpp"
#include "net/connection_limit.hpp"
#include "net/connection_registry.hpp"
#include "net/listener.hpp"

namespace nprh {

namespace asio = boost::asio;
using asio::ip::tcp;

class PaasResourceRunnerServer {
 public:
  explicit PaasResourceRunnerServer(PaasResourceRunnerImpl service)
      : service_(std::move(service)) {}

  [[nodiscard]] const PaasResourceRunnerImpl& service() const { return service_; }

 private:
  const PaasResourceRunnerImpl service_;
};

std::shared_ptr<PaasResourceRunnerServer> paas_resource_runner_server(
    std::shared_ptr<const Config> config, const ShutdownToken& shutdown_token,
    asio::any_io_executor runtime) {
  return std::make_shared<PaasResourceRunnerServer>(
      PaasResourceRunnerImpl(std::move(config), shutdown_token, std::move(runtime)));
}

std::shared_ptr<PaasResourceRunnerServer> paas_resource_runner_server(
    PaasResourceRunnerImpl service) {
  return std::make_shared<PaasResourceRunnerServer>(std::move(service));
}

const PaasResourceRunnerImpl& service_of(const PaasResourceRunnerServer& server) {
  return server.service();
}

namespace {

void start_connection(tcp::socket socket, const PaasResourceRunnerImpl& service,
                      const std::shared_ptr<CallerBudget>& budget,
                      net::ConnectionRegistry& registry) {
  boost::system::error_code ignored;
  auto seat = registry.admit();
  if (!seat) {
    // Every open connection has authorized: none of them gives way to an unknown caller.
    socket.close(ignored);
    return;
  }
  socket.set_option(tcp::no_delay(true), ignored);
  auto connection = std::make_shared<GrpcConnection>(std::move(socket), service, budget, seat);
  registry.attach(*seat, connection);
  // The function object owns the connection until run() has started and owns it itself: the
  // connection's thread may start it only after this one has returned.
  asio::co_spawn(
      connection->executor(), [connection] { return connection->run(); }, asio::detached);
}

asio::awaitable<boost::system::error_code> accept_loop(
    net::Listener& listener, net::Listener::Contexts contexts, PaasResourceRunnerImpl service,
    ShutdownToken shutdown_token, std::shared_ptr<net::ConnectionRegistry> registry) {
  const auto budget = service.caller_budget();
  const auto stop_error = co_await listener.accept_until(
      shutdown_token, contexts, [&service, &budget, &registry](tcp::socket socket) {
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
                                     net::Listener::Contexts contexts,
                                     const ShutdownToken& shutdown_token) {
  return serve_grpc(server, std::move(listener), contexts, shutdown_token,
                    net::current_connection_limit(net::kGrpcConnectionCost));
}

boost::system::error_code serve_grpc(PaasResourceRunnerServer& server, net::Listener listener,
                                     net::Listener::Contexts contexts,
                                     const ShutdownToken& shutdown_token,
                                     std::size_t connection_limit) {
  auto registry = net::ConnectionRegistry::create(connection_limit);
  registry->add_task();
  boost::system::error_code stop_error;
  asio::co_spawn(
      listener.acceptor().get_executor(),
      accept_loop(listener, contexts, server.service(), shutdown_token, registry),
      [registry, &stop_error](const std::exception_ptr&, boost::system::error_code error) {
        stop_error = error;
        registry->task_done();
      });
  registry->wait_until_idle();
  return stop_error;
}

}  // namespace nprh
