#include <cstdio>
#include <optional>
#include <utility>

#include "app/front_end.hpp"
#include "grpc/server.hpp"
#include "net/listener.hpp"

namespace nprh {
namespace {

class GrpcFrontEnd final : public FrontEnd {
 public:
  GrpcFrontEnd(std::shared_ptr<const Config> config, const ShutdownToken& shutdown_token,
               net::Listener::Contexts contexts)
      : server_(
            paas_resource_runner_server(config, shutdown_token, contexts.front()->get_executor())),
        config_(std::move(config)),
        shutdown_token_(shutdown_token),
        contexts_(contexts) {}

  std::string_view protocol() const noexcept override { return "gRPC"; }

  int bind() override {
    auto opened = net::Listener::open(contexts_.front()->get_executor(), config_->listen_address);
    if (!opened) {
      std::fprintf(stderr, "Error: %s\n",
                   net::bind_error_text(config_->listen_address, opened.error()).c_str());
      return 1;
    }
    listener_.emplace(*std::move(opened));
    return 0;
  }

  int serve() override {
    const auto stop_error = serve_grpc(*server_, *std::move(listener_), contexts_, shutdown_token_);
    if (stop_error) {
      std::fprintf(stderr, "Error: %s\n", net::accept_stop_text(stop_error).c_str());
      return 1;
    }
    return 0;
  }

  const PaasResourceRunnerImpl& service() const noexcept override { return service_of(*server_); }

 private:
  std::shared_ptr<PaasResourceRunnerServer> server_;
  std::shared_ptr<const Config> config_;
  ShutdownToken shutdown_token_;
  net::Listener::Contexts contexts_;
  std::optional<net::Listener> listener_;
};

}  // namespace

std::unique_ptr<FrontEnd> make_grpc_front_end(std::shared_ptr<const Config> config,
                                              const ShutdownToken& shutdown_token,
                                              net::Listener::Contexts contexts) {
  return std::make_unique<GrpcFrontEnd>(std::move(config), shutdown_token, contexts);
}

}  // namespace nprh
