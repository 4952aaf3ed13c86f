#pragma once
// The REST listener and its drain. open_listener binds a close-on-exec, non-blocking TCP
// socket with SO_REUSEADDR and a backlog of 128. run_server accepts connections on the
// runtime (each accepted socket close-on-exec as well, each connection a task of its own)
// until the shutdown token fires; then it closes the listener, drains the connections and
// returns once the last one has closed. Accept errors that concern one connection or a
// passing shortage of descriptors or memory never end the server.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/result.hpp>

#include "common/shutdown_token.hpp"
#include "service/service.hpp"

namespace nprh::http1 {

[[nodiscard]] boost::system::result<boost::asio::ip::tcp::acceptor> open_listener(
    boost::asio::io_context& runtime, const boost::asio::ip::tcp::endpoint& endpoint);

// Blocks the calling thread, which must not be one of the runtime's, until the drain is over.
// Returns the exit status: 0 after the drain, 101 when accepting failed for good (after
// draining what was open, with the error on standard error).
[[nodiscard]] int run_server(boost::asio::ip::tcp::acceptor listener,
                             const PaasResourceRunnerImpl& service,
                             const ShutdownToken& shutdown_token);

}  // namespace nprh::http1
