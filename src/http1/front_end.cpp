#include "http1/front_end.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <utility>

#include "common/os_error.hpp"
#include "common/socket_address.hpp"
#include "common/systemd_notify.hpp"
#include "http1/server.hpp"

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
  auto listener = http1::open_listener(runtime, config.listen_address);
  if (!listener) {
    std::fputs(fmt::format("error binding to {}: {}\n", format_endpoint(config.listen_address),
                           os_error_text(listener.error()))
                   .c_str(),
               stderr);
    return 101;
  }
  notify_ready();
  return http1::run_server(*std::move(listener), app.service(), shutdown_token);
}

}  // namespace nprh
