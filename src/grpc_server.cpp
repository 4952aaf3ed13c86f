// Placeholder until the gRPC front end lands.
#include "grpc_server.hpp"

#include <cstdio>

namespace nprh {

class PaasResourceRunnerServer {
 public:
  explicit PaasResourceRunnerServer(PaasResourceRunnerImpl service)
      : service_(std::move(service)) {}
  const PaasResourceRunnerImpl& service() const { return service_; }

 private:
  // Handed out only as a const reference, which stays valid no longer than this server does.
  PaasResourceRunnerImpl service_;
};

std::shared_ptr<PaasResourceRunnerServer> paas_resource_runner_server(
    std::shared_ptr<const Config> config, const ShutdownToken& shutdown_token,
    boost::asio::any_io_executor runtime) {
  // The config pointer and the executor are moved on into the service, while the token is passed
  // by reference.
  return std::make_shared<PaasResourceRunnerServer>(
      PaasResourceRunnerImpl(std::move(config), shutdown_token, std::move(runtime)));
}

const PaasResourceRunnerImpl& service_of(const PaasResourceRunnerServer& server) {
  return server.service();
}

// Returns 1 at once, without listening or waiting for the token. The parameters are unnamed
// because nothing reads them.
int serve_grpc(PaasResourceRunnerServer&, const Config&, const ShutdownToken&) {
  std::fputs("Error: the gRPC front end is not built yet\n", stderr);
  return 1;
}

}  // namespace nprh
