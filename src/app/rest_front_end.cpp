#include <utility>

#include "app/front_end.hpp"
#include "http1/server.hpp"

namespace nprh {
namespace {

class RestFrontEnd final : public FrontEnd {
 public:
  RestFrontEnd(std::shared_ptr<const Config> config, std::shared_ptr<tls::ServerTls> tls,
               const ShutdownToken& shutdown_token, net::Listener::Contexts contexts)
      : FrontEnd(config, shutdown_token, contexts, {.prefix = "", .exit_status = 101}),
        tls_(std::move(tls)),
        service_(std::move(config), shutdown_token) {}

  std::string_view protocol() const noexcept override { return "REST on HTTP/1.1"; }

  const PaasResourceRunnerImpl& service() const noexcept override { return service_; }

 private:
  boost::system::error_code run(net::Listener listener) override {
    return http1::run_server(std::move(listener), contexts(), service_, shutdown_token(), tls_);
  }

  std::shared_ptr<tls::ServerTls> tls_;
  PaasResourceRunnerImpl service_;
};

}  // namespace

std::unique_ptr<FrontEnd> make_rest_front_end(std::shared_ptr<const Config> config,
                                              std::shared_ptr<tls::ServerTls> tls,
                                              const ShutdownToken& shutdown_token,
                                              net::Listener::Contexts contexts) {
  return std::make_unique<RestFrontEnd>(std::move(config), std::move(tls), shutdown_token,
                                        contexts);
}

}  // namespace nprh
