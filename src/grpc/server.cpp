#include "grpc/server.hpp"

#include <memory>
#include <utility>

#include "grpc/connection.hpp"
#include "net/connection_limit.hpp"
#include "net/tls_handshake.hpp"
#include "net/tls_stream.hpp"

namespace nprh {

using boost::asio::ip::tcp;

boost::system::error_code serve_grpc(const PaasResourceRunnerImpl& service, net::Listener listener,
                                     net::Listener::Contexts contexts,
                                     const ShutdownToken& shutdown_token,
                                     std::shared_ptr<tls::ServerTls> tls) {
  const auto cost = tls ? net::kGrpcTlsConnectionCost : net::kGrpcConnectionCost;
  return serve_grpc(service, std::move(listener), contexts, shutdown_token,
                    net::current_connection_limit(cost), {}, std::move(tls));
}

boost::system::error_code serve_grpc(const PaasResourceRunnerImpl& service, net::Listener listener,
                                     net::Listener::Contexts contexts,
                                     const ShutdownToken& shutdown_token,
                                     std::size_t connection_limit,
                                     const GrpcConnectionPolicy& policy,
                                     std::shared_ptr<tls::ServerTls> tls) {
  auto open = [service, budget = service.caller_budget(), policy](
                  auto stream, std::shared_ptr<net::ConnectionRegistry::Seat> seat) {
    boost::system::error_code ignored;
    stream.lowest_layer().set_option(tcp::no_delay(true), ignored);
    auto connection = std::make_shared<GrpcConnection>(std::move(stream), service, budget,
                                                       std::move(seat), policy);
    auto task = connection->run();
    return net::OpenedConnection{std::move(connection), std::move(task)};
  };
  return net::serve_plain_or_tls(std::move(listener), contexts, shutdown_token, connection_limit,
                                 std::move(tls), open);
}

}  // namespace nprh
