#pragma once
// The one way the entry drives a front end: bind the listen address, then, once the entry has
// announced readiness, serve until the shutdown token fires and drain; the children's grace
// comes after, in the entry. Each front end keeps its own failure output and exit status:
// "Error: ..." and 1 for gRPC, "error binding to ..." (or the accept error) and 101 for REST.

#include <memory>
#include <string_view>

#include "common/config.hpp"
#include "common/shutdown_token.hpp"
#include "net/listener.hpp"
#include "service/service.hpp"

namespace nprh {

class FrontEnd {
 public:
  FrontEnd() = default;
  FrontEnd(const FrontEnd&) = delete;
  FrontEnd& operator=(const FrontEnd&) = delete;
  virtual ~FrontEnd() = default;

  // "gRPC" or "REST on HTTP/1.1", as the start-up line names it.
  [[nodiscard]] virtual std::string_view protocol() const noexcept = 0;

  // Binds the listen address. Returns 0, or the exit status after writing the failure to
  // standard error.
  [[nodiscard]] virtual int bind() = 0;

  // Serves until the shutdown token fires, then drains. Blocks the calling thread, which must
  // not be one of the runtime's. Returns 0 after the drain, or the exit status after writing
  // the failure to standard error.
  [[nodiscard]] virtual int serve() = 0;

  [[nodiscard]] virtual const PaasResourceRunnerImpl& service() const noexcept = 0;
};

// Each builds its front end around a new service object, on the runtime's `contexts`: the
// listener and the service's own work on the first, each connection on one of them.
[[nodiscard]] std::unique_ptr<FrontEnd> make_grpc_front_end(std::shared_ptr<const Config> config,
                                                            const ShutdownToken& shutdown_token,
                                                            net::Listener::Contexts contexts);
[[nodiscard]] std::unique_ptr<FrontEnd> make_rest_front_end(std::shared_ptr<const Config> config,
                                                            const ShutdownToken& shutdown_token,
                                                            net::Listener::Contexts contexts);

}  // namespace nprh
