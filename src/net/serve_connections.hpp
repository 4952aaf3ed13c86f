#pragma once
// A front end's serving, from the first accept to the end of its drain: connections are taken
// through the listener's accept rule until the shutdown token fires or the socket is gone,
// each admitted by a connection registry bounded at `connection_limit`; then the registry
// drains them, the listener closes, and serve_connections returns once the last connection has
// gone. A connection the registry refuses (every open one has authorized) is closed at once.
//
// Every connection's task is started here and ends through end_connection(): a task that
// ends by an exception is logged as a warning and its connection closed, and the other
// connections go on being served.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>

#include "common/shutdown_token.hpp"
#include "net/connection_registry.hpp"
#include "net/listener.hpp"

namespace nprh::net {

// A front end's connection of an admitted socket, and the task that serves it (not started).
struct OpenedConnection {
  std::shared_ptr<ManagedConnection> connection;
  boost::asio::awaitable<void> task;
};

// Makes the front end's connection of an admitted socket, holding `seat` for its life. Runs on
// the acceptor's thread; the task is then attached and spawned on the connection's executor.
using OpenConnection = std::function<OpenedConnection(
    boost::asio::ip::tcp::socket socket, std::shared_ptr<ConnectionRegistry::Seat> seat)>;

// Blocks the calling thread, which must not be one of the runtime's, until the drain is over.
// Returns, after the drain, the error that stopped accepting, or none.
[[nodiscard]] boost::system::error_code serve_connections(Listener listener,
                                                          Listener::Contexts contexts,
                                                          const ShutdownToken& shutdown_token,
                                                          std::size_t connection_limit,
                                                          OpenConnection open_connection);

// How a connection's work ends: when `failure` holds an exception, one warning names it and
// the connection is closed (evict()). Also for a connection's own handlers outside its task.
// On the connection's executor.
void end_connection(ManagedConnection& connection, const std::exception_ptr& failure) noexcept;

}  // namespace nprh::net
