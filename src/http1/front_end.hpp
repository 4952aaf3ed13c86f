#pragma once
// The REST front end on HTTP/1.1: make_app builds the router around a new service object,
// which http1/server.hpp's run_server then serves.

#include <memory>

#include "common/config.hpp"
#include "common/shutdown_token.hpp"
#include "service/service.hpp"

namespace nprh {

class App;

[[nodiscard]] std::shared_ptr<App> make_app(std::shared_ptr<const Config> config,
                                            const ShutdownToken& shutdown_token);

[[nodiscard]] const PaasResourceRunnerImpl& service_of(const App& app);

}  // namespace nprh
