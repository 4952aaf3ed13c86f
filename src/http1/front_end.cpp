#include "http1/front_end.hpp"

#include <cstdio>
#include <utility>

#include "common/systemd_notify.hpp"
#include "http1/server.hpp"
#include "net/listener.hpp"

namespace nprh {

// The router's whole state: the one service object, shared by every route. The routes
// themselves are a fixed table (http1_router).
class App {
 public:
  explicit App(PaasResourceRunnerImpl service) : service_(std::move(service)) {}
  [[nodiscard]] const PaasResourceRunnerImpl& service() const noexcept { return service_; }

 private:
  PaasResourceRunnerImpl service_;
};

std::shared_ptr<App> make_app(std::shared_ptr<const Config> config,
                              const ShutdownToken& shutdown_token,
                              boost::asio::any_io_executor runtime) {
  return std::make_shared<App>(
      PaasResourceRunnerImpl(std::move(config), shutdown_token, std::move(runtime)));
}

const PaasResourceRunnerImpl& service_of(const App& app) {
  return app.service();
}

int serve_http1(boost::asio::io_context& runtime, App& app, const Config& config,
                const ShutdownToken& shutdown_token) {
  auto listener = net::Listener::open(runtime.get_executor(), config.listen_address);
  if (!listener) {
    std::fprintf(stderr, "%s\n",
                 net::bind_error_text(config.listen_address, listener.error()).c_str());
    return 101;
  }
  notify_ready();
  return http1::run_server(*std::move(listener), app.service(), shutdown_token);
}

}  // namespace nprh
