#pragma once
// The gRPC front end: the dispatcher around the service object, and serving it over HTTP/2 on
// the listening socket until the shutdown token fires, then draining every connection. Open
// connections are bounded as net/connection_limit says, with the eviction rule of
// net/connection_registry.

#include <cstddef>
#include <memory>

#include "common/config.hpp"
#include "common/shutdown_token.hpp"
#include "grpc/connection_policy.hpp"
#include "net/listener.hpp"
#include "service/service.hpp"

namespace nprh {

class PaasResourceRunnerServer;

// Builds the dispatcher around a new service object.
[[nodiscard]] std::shared_ptr<PaasResourceRunnerServer> paas_resource_runner_server(
    std::shared_ptr<const Config> config, const ShutdownToken& shutdown_token);
// Builds the dispatcher around `service`, which it shares with the caller's copies (unit
// tests hand it one they hold launches in).
[[nodiscard]] std::shared_ptr<PaasResourceRunnerServer> paas_resource_runner_server(
    PaasResourceRunnerImpl service);

[[nodiscard]] const PaasResourceRunnerImpl& service_of(const PaasResourceRunnerServer& server);

// Serves on `listener`, each connection on one of `contexts` from accept to close, until
// `shutdown_token` fires or the listening socket is gone, then drains every connection. Blocks the
// calling thread, which must not be one of the runtime's. Returns, after the drain, the error that
// stopped accepting, or none.
[[nodiscard]] boost::system::error_code serve_grpc(PaasResourceRunnerServer& server,
                                                   net::Listener listener,
                                                   net::Listener::Contexts contexts,
                                                   const ShutdownToken& shutdown_token);

// The same with a connection limit and a connection policy of the caller's choice (tests).
[[nodiscard]] boost::system::error_code serve_grpc(PaasResourceRunnerServer& server,
                                                   net::Listener listener,
                                                   net::Listener::Contexts contexts,
                                                   const ShutdownToken& shutdown_token,
                                                   std::size_t connection_limit,
                                                   const GrpcConnectionPolicy& policy = {});

}  // namespace nprh
