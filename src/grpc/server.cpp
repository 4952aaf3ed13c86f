#include "grpc/server.hpp"

#include <memory>
#include <utility>

#include "grpc/connection.hpp"
#include "net/connection_limit.hpp"
#include "net/serve_connections.hpp"

namespace nprh {

using boost::asio::ip::tcp;

boost::system::error_code serve_grpc(const PaasResourceRunnerImpl& service, net::Listener listener,
                                     net::Listener::Contexts contexts,
                                     const ShutdownToken& shutdown_token) {
  return serve_grpc(service, std::move(listener), contexts, shutdown_token,
                    net::current_connection_limit(net::kGrpcConnectionCost));
}

boost::system::error_code serve_grpc(const PaasResourceRunnerImpl& service, net::Listener listener,
                                     net::Listener::Contexts contexts,
                                     const ShutdownToken& shutdown_token,
                                     std::size_t connection_limit,
                                     const GrpcConnectionPolicy& policy) {
  return net::serve_connections(
      std::move(listener), contexts, shutdown_token, connection_limit,
      [service, budget = service.caller_budget(), policy](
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
