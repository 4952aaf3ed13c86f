#pragma once
// The gRPC front end: serving the service object over HTTP/2 on the listening socket until the
// shutdown token fires, then draining every connection. Open connections are bounded as
// net/connection_limit says, with the eviction rule of net/connection_registry.

#include <boost/system/error_code.hpp>
#include <cstddef>
#include <memory>

#include "common/shutdown_token.hpp"
#include "grpc/connection_policy.hpp"
#include "net/listener.hpp"
#include "service/service.hpp"
#include "tls/server_tls.hpp"

namespace nprh {

// Serves `service` (each connection shares it) on `listener`, each connection on one of
// `contexts` from accept to close, until `shutdown_token` fires or the listening socket is
// gone, then drains every connection. Blocks the calling thread, which must not be one of the
// runtime's. Returns, after the drain, the error that stopped accepting, or none. With `tls`,
// every connection is TLS (net/tls_handshake) with the certificate set in use when it was
// accepted.
[[nodiscard]] boost::system::error_code serve_grpc(const PaasResourceRunnerImpl& service,
                                                   net::Listener listener,
                                                   net::Listener::Contexts contexts,
                                                   const ShutdownToken& shutdown_token,
                                                   std::shared_ptr<tls::ServerTls> tls = nullptr);

// The same with a connection limit and a connection policy of the caller's choice (tests).
[[nodiscard]] boost::system::error_code serve_grpc(
    const PaasResourceRunnerImpl& service, net::Listener listener, net::Listener::Contexts contexts,
    const ShutdownToken& shutdown_token, std::size_t connection_limit,
    const GrpcConnectionPolicy& policy = {}, std::shared_ptr<tls::ServerTls> tls = nullptr);

}  // namespace nprh
