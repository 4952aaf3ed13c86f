#include <utility>

#include "app/front_end.hpp"
#include "grpc/server.hpp"

namespace nprh {
namespace {

class GrpcFrontEnd final : public FrontEnd {
 public:
  GrpcFrontEnd(std::shared_ptr<const Config> config, std::shared_ptr<tls::ServerTls> tls,
               const ShutdownToken& shutdown_token, net::Listener::Contexts contexts)
      : FrontEnd(config, shutdown_token, contexts, {.prefix = "Error: ", .exit_status = 1}),
        tls_(std::move(tls)),
        service_(std::move(config), shutdown_token) {}

  std::string_view protocol() const noexcept override { return "gRPC"; }

  const PaasResourceRunnerImpl& service() const noexcept override { return service_; }

 private:
  boost::system::error_code run(net::Listener listener) override {
    return serve_grpc(service_, std::move(listener), contexts(), shutdown_token(), tls_);
  }

  std::shared_ptr<tls::ServerTls> tls_;
  const PaasResourceRunnerImpl service_;
};

}  // namespace

std::unique_ptr<FrontEnd> make_grpc_front_end(std::shared_ptr<const Config> config,
                                              std::shared_ptr<tls::ServerTls> tls,
                                              const ShutdownToken& shutdown_token,
                                              net::Listener::Contexts contexts) {
  return std::make_unique<GrpcFrontEnd>(std::move(config), std::move(tls), shutdown_token,
                                        contexts);
}

}  // namespace nprh
