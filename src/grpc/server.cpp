#include "grpc/server.hpp"

#include <utility>

#include "grpc/connection.hpp"
#include "net/connection_limit.hpp"
#include "net/serve_connections.hpp"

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
    std::shared_ptr<const Config> config, const ShutdownToken& shutdown_token) {
  return std::make_shared<PaasResourceRunnerServer>(
      PaasResourceRunnerImpl(std::move(config), shutdown_token));
}

std::shared_ptr<PaasResourceRunnerServer> paas_resource_runner_server(
    PaasResourceRunnerImpl service) {
  return std::make_shared<PaasResourceRunnerServer>(std::move(service));
}

const PaasResourceRunnerImpl& service_of(const PaasResourceRunnerServer& server) {
  return server.service();
}

boost::system::error_code serve_grpc(PaasResourceRunnerServer& server, net::Listener listener,
                                     net::Listener::Contexts contexts,
                                     const ShutdownToken& shutdown_token) {
  return serve_grpc(server, std::move(listener), contexts, shutdown_token,
                    net::current_connection_limit(net::kGrpcConnectionCost));
}

boost::system::error_code serve_grpc(PaasResourceRunnerServer& server, net::Listener listener,
                                     net::Listener::Contexts contexts,
                                     const ShutdownToken& shutdown_token,
                                     std::size_t connection_limit,
                                     const GrpcConnectionPolicy& policy) {
  return net::serve_connections(
      std::move(listener), contexts, shutdown_token, connection_limit,
      [service = server.service(), budget = server.service().caller_budget(), policy](
          tcp::socket socket, std::shared_ptr<net::ConnectionRegistry::Seat> seat) {
        boost::system::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        auto connection = std::make_shared<GrpcConnection>(std::move(socket), service, budget,
                                                           std::move(seat), policy);
        auto task = connection->run();
        return net::OpenedConnection{std::move(connection), std::move(task)};
      });
}

}  // namespace nprh
