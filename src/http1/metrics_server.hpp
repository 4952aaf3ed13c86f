#pragma once
// The metrics listener: plain HTTP/1.1 on an address of its own, apart from the front end and
// outside its connection limit and drain. It serves until the process exits: at most
// kMaxConnections at once (one more is closed as soon as it is accepted), each closed once
// it has waited kIdleTimeout for a request, or for the peer to take an answer. Everything of
// it runs on the one executor it is started on.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>

#include "common/shutdown_token.hpp"
#include "net/listener.hpp"

namespace nprh::http1 {

inline constexpr std::size_t kMetricsMaxConnections = 16;
inline constexpr std::chrono::seconds kMetricsIdleTimeout{30};

// Starts accepting on `listener` on `context`; /healthz reads as draining once
// `shutdown_token` fires.
void start_metrics_server(net::Listener listener, boost::asio::io_context& context,
                          const ShutdownToken& shutdown_token);

}  // namespace nprh::http1
