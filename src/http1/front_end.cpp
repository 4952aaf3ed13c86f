#include "http1/front_end.hpp"

#include <utility>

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
                              const ShutdownToken& shutdown_token) {
  return std::make_shared<App>(PaasResourceRunnerImpl(std::move(config), shutdown_token));
}

const PaasResourceRunnerImpl& service_of(const App& app) {
  return app.service();
}

}  // namespace nprh
