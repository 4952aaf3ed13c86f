#pragma once
// The one way the entry drives a front end: bind the listen address, then, once the entry has
// announced readiness, serve until the shutdown token fires and drain; the children's grace
// comes after, in the entry. Each front end keeps its own failure output and exit status:
// "Error: ..." and 1 for gRPC, "error binding to ..." (or the accept error) and 101 for REST.
// The binding and the failure lines are this base's; a front end brings its dispatcher.

#include <boost/system/error_code.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/config.hpp"
#include "common/shutdown_token.hpp"
#include "net/listener.hpp"
#include "service/service.hpp"
#include "tls/server_tls.hpp"

namespace nprh {

class FrontEnd {
 public:
  FrontEnd(const FrontEnd&) = delete;
  FrontEnd& operator=(const FrontEnd&) = delete;
  virtual ~FrontEnd() = default;

  // "gRPC" or "REST on HTTP/1.1", as the start-up line names it.
  [[nodiscard]] virtual std::string_view protocol() const noexcept = 0;

  // Binds the listen address. Returns 0, or the exit status after writing the failure to
  // standard error.
  [[nodiscard]] int bind();

  // Serves until the shutdown token fires, then drains. Blocks the calling thread, which must
  // not be one of the runtime's. Returns 0 after the drain, or the exit status after writing
  // the failure to standard error.
  [[nodiscard]] int serve();

  [[nodiscard]] virtual const PaasResourceRunnerImpl& service() const noexcept = 0;

 protected:
  // How a front end reports its failures: the start of the line, and the exit status.
  struct FailureOutput {
    std::string_view prefix;
    int exit_status;
  };

  FrontEnd(std::shared_ptr<const Config> config, const ShutdownToken& shutdown_token,
           net::Listener::Contexts contexts, FailureOutput failure_output);

  // Serves on the bound `listener` until the shutdown token fires, then drains; returns the
  // error that stopped accepting, if any.
  [[nodiscard]] virtual boost::system::error_code run(net::Listener listener) = 0;

  [[nodiscard]] const ShutdownToken& shutdown_token() const noexcept { return shutdown_token_; }
  [[nodiscard]] net::Listener::Contexts contexts() const noexcept { return contexts_; }

 private:
  // Writes the failure line and returns the exit status.
  int fail(const std::string& text) const;

  std::shared_ptr<const Config> config_;
  ShutdownToken shutdown_token_;
  net::Listener::Contexts contexts_;
  FailureOutput failure_output_;
  std::optional<net::Listener> listener_;
};

// Each builds its front end around a new service object, on the runtime's `contexts`: the
// listener and the service's own work on the first, each connection on one of them. With
// `tls`, every connection is TLS with its certificate set.
[[nodiscard]] std::unique_ptr<FrontEnd> make_grpc_front_end(std::shared_ptr<const Config> config,
                                                            std::shared_ptr<tls::ServerTls> tls,
                                                            const ShutdownToken& shutdown_token,
                                                            net::Listener::Contexts contexts);
[[nodiscard]] std::unique_ptr<FrontEnd> make_rest_front_end(std::shared_ptr<const Config> config,
                                                            std::shared_ptr<tls::ServerTls> tls,
                                                            const ShutdownToken& shutdown_token,
                                                            net::Listener::Contexts contexts);

}  // namespace nprh
