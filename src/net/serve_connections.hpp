#pragma once
// A front end's serving, from the first accept to the end of its drain: connections are taken
// through the listener's accept rule until the shutdown token fires or the socket is gone,
// each admitted by a connection registry bounded at `connection_limit`; then the registry
// drains them, the listener closes, and serve_connections returns once the last connection has
// gone. A connection the registry refuses (every open one has authorized) is closed at once.

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <functional>
#include <memory>

#include "common/shutdown_token.hpp"
#include "net/connection_registry.hpp"
#include "net/listener.hpp"

namespace nprh::net {

// Makes the front end's connection of an admitted socket, attaches it to `registry` under its
// seat and starts it on the socket's executor. Runs on the acceptor's thread.
using OpenConnection = std::function<void(boost::asio::ip::tcp::socket socket,
                                          std::shared_ptr<ConnectionRegistry::Seat> seat,
                                          ConnectionRegistry& registry)>;

// Blocks the calling thread, which must not be one of the runtime's, until the drain is over.
// Returns, after the drain, the error that stopped accepting, or none.
[[nodiscard]] boost::system::error_code serve_connections(Listener listener,
                                                          Listener::Contexts contexts,
                                                          const ShutdownToken& shutdown_token,
                                                          std::size_t connection_limit,
                                                          OpenConnection open_connection);

}  // namespace nprh::net
