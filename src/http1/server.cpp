#include "http1/server.hpp"

#include <memory>
#include <utility>

#include "http1/connection.hpp"
#include "net/connection_limit.hpp"
#include "net/serve_connections.hpp"

namespace nprh::http1 {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
using boost::system::error_code;

error_code run_server(net::Listener listener, net::Listener::Contexts contexts,
                      const PaasResourceRunnerImpl& service, const ShutdownToken& shutdown_token,
                      std::shared_ptr<tls::ServerTls> tls) {
  const auto cost = tls ? net::kRestTlsConnectionCost : net::kRestConnectionCost;
  return run_server(std::move(listener), contexts, service, shutdown_token,
                    net::current_connection_limit(cost), {}, std::move(tls));
}

error_code run_server(net::Listener listener, net::Listener::Contexts contexts,
                      const PaasResourceRunnerImpl& service, const ShutdownToken& shutdown_token,
                      std::size_t connection_limit, const StallLimits& limits,
                      std::shared_ptr<tls::ServerTls> tls) {
  auto open = [service, limits](net::ConnectionStream stream,
                                std::shared_ptr<net::ConnectionRegistry::Seat> seat) {
    auto connection = std::make_shared<Connection>(std::move(stream), std::move(seat), limits);
    auto task = connection->run(service);
    return net::OpenedConnection{std::move(connection), std::move(task)};
  };
  if (tls) {
    return net::serve_connections(
        std::move(listener), contexts, shutdown_token, connection_limit,
        net::with_tls_handshake(
            std::move(tls), contexts,
            [open](net::TlsStream stream, std::shared_ptr<net::ConnectionRegistry::Seat> seat) {
              return open(net::ConnectionStream(std::move(stream)), std::move(seat));
            }));
  }
  return net::serve_connections(
      std::move(listener), contexts, shutdown_token, connection_limit,
      [open](tcp::socket socket, std::shared_ptr<net::ConnectionRegistry::Seat> seat) {
        return open(net::ConnectionStream(std::move(socket)), std::move(seat));
      });
}

}  // namespace nprh::http1
