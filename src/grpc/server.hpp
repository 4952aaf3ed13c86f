#pragma once
// The gRPC front end: the dispatcher around the service object, and serving it over HTTP/2 on
// the listen address until the shutdown token fires, then draining every connection.

#include <boost/asio/any_io_executor.hpp>
#include <memory>

#include "common/config.hpp"
#include "common/shutdown_token.hpp"
#include "service/service.hpp"

namespace nprh {

class PaasResourceRunnerServer;

// Builds the dispatcher around a new service object.
[[nodiscard]] std::shared_ptr<PaasResourceRunnerServer> paas_resource_runner_server(
    std::shared_ptr<const Config> config, const ShutdownToken& shutdown_token,
    boost::asio::any_io_executor runtime);

[[nodiscard]] const PaasResourceRunnerImpl& service_of(const PaasResourceRunnerServer& server);

// Binds config.listen_address and serves until `shutdown_token` fires, then drains. Blocks the
// calling thread, which must not be one of the runtime's. Returns the process exit status: 0
// after the drain; 1 when the bind fails, or (after the drain) when the listening socket is
// gone, after writing "Error: <description>" to standard error.
[[nodiscard]] int serve_grpc(PaasResourceRunnerServer& server, const Config& config,
                             const ShutdownToken& shutdown_token);

}  // namespace nprh
