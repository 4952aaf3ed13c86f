#include "http1/server.hpp"

#include <memory>
#include <utility>

#include "http1/connection.hpp"
#include "net/connection_limit.hpp"
#include "net/connection_stream.hpp"
#include "net/tls_handshake.hpp"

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
  auto open = [service, limits](auto stream, std::shared_ptr<net::ConnectionRegistry::Seat> seat) {
    auto connection = std::make_shared<Connection>(net::ConnectionStream(std::move(stream)),
                                                   std::move(seat), limits);
    auto task = connection->run(service);
    return net::OpenedConnection{std::move(connection), std::move(task)};
  };
  return net::serve_plain_or_tls(std::move(listener), contexts, shutdown_token, connection_limit,
                                 std::move(tls), open);
}

}  // namespace nprh::http1
