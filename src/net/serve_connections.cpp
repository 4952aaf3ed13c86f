#include "net/serve_connections.hpp"

#include <boost/asio/co_spawn.hpp>
#include <exception>
#include <utility>

namespace nprh::net {

namespace asio = boost::asio;

namespace {

asio::awaitable<boost::system::error_code> accept_and_drain(
    Listener& listener, Listener::Contexts contexts, ShutdownToken shutdown_token,
    std::shared_ptr<ConnectionRegistry> registry, OpenConnection open_connection) {
  const auto stop_error = co_await listener.accept_until(
      shutdown_token, contexts, [&registry, &open_connection](asio::ip::tcp::socket socket) {
        auto seat = registry->admit();
        if (!seat) {
          // Every open connection has authorized: none of them gives way to an unknown caller.
          boost::system::error_code ignored;
          socket.close(ignored);
          return;
        }
        open_connection(std::move(socket), std::move(seat), *registry);
      });
  // Drain first: once a client sees the listener refuse, every open connection already has
  // its drain queued ahead of anything it reads later.
  registry->drain();
  listener.close();
  co_return stop_error;
}

}  // namespace

boost::system::error_code serve_connections(Listener listener, Listener::Contexts contexts,
                                            const ShutdownToken& shutdown_token,
                                            std::size_t connection_limit,
                                            OpenConnection open_connection) {
  auto registry = ConnectionRegistry::create(connection_limit);
  registry->add_task();
  boost::system::error_code stop_error;
  const auto executor = listener.acceptor().get_executor();
  asio::co_spawn(
      executor,
      accept_and_drain(listener, contexts, shutdown_token, registry, std::move(open_connection)),
      [registry, &stop_error](const std::exception_ptr&, boost::system::error_code error) {
        stop_error = error;
        registry->task_done();
      });
  registry->wait_until_idle();
  return stop_error;
}

}  // namespace nprh::net
