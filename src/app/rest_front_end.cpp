#include <cstdio>
#include <optional>
#include <utility>

#include "app/front_end.hpp"
#include "http1/front_end.hpp"
#include "http1/server.hpp"
#include "net/listener.hpp"

namespace nprh {
namespace {

class RestFrontEnd final : public FrontEnd {
 public:
  RestFrontEnd(std::shared_ptr<const Config> config, const ShutdownToken& shutdown_token,
               net::Listener::Contexts contexts)
      : app_(make_app(config, shutdown_token, contexts.front()->get_executor())),
        config_(std::move(config)),
        shutdown_token_(shutdown_token),
        contexts_(contexts) {}

  std::string_view protocol() const noexcept override { return "REST on HTTP/1.1"; }

  int bind() override {
    auto opened = net::Listener::open(contexts_.front()->get_executor(), config_->listen_address);
    if (!opened) {
      std::fprintf(stderr, "%s\n",
                   net::bind_error_text(config_->listen_address, opened.error()).c_str());
      return 101;
    }
    listener_.emplace(*std::move(opened));
    return 0;
  }

  int serve() override {
    const auto stop_error =
        http1::run_server(*std::move(listener_), contexts_, service_of(*app_), shutdown_token_);
    if (stop_error) {
      std::fprintf(stderr, "%s\n", net::accept_stop_text(stop_error).c_str());
      return 101;
    }
    return 0;
  }

  const PaasResourceRunnerImpl& service() const noexcept override { return service_of(*app_); }

 private:
  std::shared_ptr<App> app_;
  std::shared_ptr<const Config> config_;
  ShutdownToken shutdown_token_;
  net::Listener::Contexts contexts_;
  std::optional<net::Listener> listener_;
};

}  // namespace

std::unique_ptr<FrontEnd> make_rest_front_end(std::shared_ptr<const Config> config,
                                              const ShutdownToken& shutdown_token,
                                              net::Listener::Contexts contexts) {
  return std::make_unique<RestFrontEnd>(std::move(config), shutdown_token, contexts);
}

}  // namespace nprh
