// Placeholder until the REST front end lands.
#include "http1.hpp"

#include <cstdio>

namespace nprh {

class App {
 public:
  explicit App(PaasResourceRunnerImpl service) : service_(std::move(service)) {}
  const PaasResourceRunnerImpl& service() const { return service_; }

 private:
  // Moved in by the constructor and reachable from outside only through service_of(), as a const
  // reference tied to the life of the App.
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

// Prints a line and returns 101 without running the io_context or looking at the token, so a
// caller gets control back immediately.
int serve_http1(boost::asio::io_context&, App&, const Config&, const ShutdownToken&) {
  std::fputs("the REST front end is not built yet\n", stderr);
  return 101;
}

}  // namespace nprh
