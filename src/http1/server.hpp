#pragma once
// The REST server and its drain. run_server accepts connections through the shared accept rule
// (each connection a task of its own, on one of the runtime's contexts from accept to close)
// until the shutdown token fires or
// the listening socket is gone; then it closes the listener, drains the connections and
// returns once the last one has closed. Open connections are bounded as net/connection_limit
// says, with the eviction rule of net/connection_registry.

#include <cstddef>
#include <memory>

#include "common/shutdown_token.hpp"
#include "http1/stall_timer.hpp"
#include "net/listener.hpp"
#include "service/service.hpp"
#include "tls/server_tls.hpp"

namespace nprh::http1 {

// Blocks the calling thread, which must not be one of the runtime's, until the drain is over.
// Returns, after the drain, the error that stopped accepting, or none. With `tls`, every
// connection is TLS (net/tls_handshake) with the certificate set in use when it was accepted.
[[nodiscard]] boost::system::error_code run_server(net::Listener listener,
                                                   net::Listener::Contexts contexts,
                                                   const PaasResourceRunnerImpl& service,
                                                   const ShutdownToken& shutdown_token,
                                                   std::shared_ptr<tls::ServerTls> tls = nullptr);

// The same with a connection limit and stall bounds of the caller's choice (tests).
[[nodiscard]] boost::system::error_code run_server(
    net::Listener listener, net::Listener::Contexts contexts, const PaasResourceRunnerImpl& service,
    const ShutdownToken& shutdown_token, std::size_t connection_limit,
    const StallLimits& limits = {}, std::shared_ptr<tls::ServerTls> tls = nullptr);

}  // namespace nprh::http1
