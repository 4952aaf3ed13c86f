#include "net/serve_connections.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <exception>
#include <string>
#include <utility>

#include "log/log.hpp"

namespace nprh::net {

namespace asio = boost::asio;

namespace {

std::string what_of(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

void start(ConnectionRegistry& registry, const ConnectionRegistry::Seat& seat,
           OpenedConnection opened) {
  registry.attach(seat, opened.connection);
  const auto executor = opened.connection->executor();
  // The handler owns the connection until its task has ended: the task may start on the
  // connection's thread only after this one has returned.
  asio::co_spawn(executor, std::move(opened.task),
                 [connection = std::move(opened.connection)](const std::exception_ptr& failure) {
                   end_connection(*connection, failure);
                 });
}

asio::awaitable<boost::system::error_code> accept_and_drain(
    Listener& listener, Listener::Contexts contexts, ShutdownToken shutdown_token,
    std::shared_ptr<ConnectionRegistry> registry, OpenConnection open_connection) {
  // Shared with the connections still to be made when the loop ends.
  const auto open = std::make_shared<OpenConnection>(std::move(open_connection));
  const auto stop_error = co_await listener.accept_until(
      shutdown_token, contexts, [&registry, &open](asio::ip::tcp::socket socket) {
        auto seat = registry->admit();
        if (!seat) {
          // Every open connection has authorized: none of them gives way to an unknown caller.
          boost::system::error_code ignored;
          socket.close(ignored);
          return;
        }
        // Made on its own thread, so that its memory comes from that thread's heap and goes
        // back there: made here, it would sit among what this thread keeps for the rest of the
        // run, and a burst of connections would stay resident after they have gone.
        const auto executor = socket.get_executor();
        asio::post(executor,
                   [registry, open, seat = std::move(seat), socket = std::move(socket)]() mutable {
                     const auto& held = *seat;
                     start(*registry, held, (*open)(std::move(socket), std::move(seat)));
                   });
      });
  // Drain first: once a client sees the listener refuse, every open connection already has
  // its drain queued ahead of anything it reads later.
  registry->drain();
  listener.close();
  co_return stop_error;
}

}  // namespace

void end_connection(ManagedConnection& connection, const std::exception_ptr& failure) noexcept {
  if (!failure) return;
  try {
    log::event(log::Level::warn, log::kTargetNet,
               "Connection ended by an internal error: " + what_of(failure));
  } catch (...) {
    // No room even for the line: the close below still frees the connection's resources.
  }
  try {
    connection.evict();
  } catch (...) {
    // Its socket is closed or the connection is already gone: nothing more to free here.
  }
}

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
