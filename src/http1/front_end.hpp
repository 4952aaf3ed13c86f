#pragma once
// The REST front end on HTTP/1.1: make_app builds the router around a new service object;
// serve_http1 binds the listen address and serves it until the shutdown token fires.

#include <boost/asio/io_context.hpp>
#include <memory>

#include "common/config.hpp"
#include "common/shutdown_token.hpp"
#include "service/service.hpp"

namespace nprh {

class App;

[[nodiscard]] std::shared_ptr<App> make_app(std::shared_ptr<const Config> config,
                                            const ShutdownToken& shutdown_token,
                                            boost::asio::any_io_executor runtime);

[[nodiscard]] const PaasResourceRunnerImpl& service_of(const App& app);

// Binds config.listen_address and serves on `runtime` until `shutdown_token` fires, then
// drains. Blocks the calling thread. Returns the process exit status: 0 after the drain; 101
// when the bind fails ("error binding to <address>: <error>" on standard error) or the server
// fails.
[[nodiscard]] int serve_http1(boost::asio::io_context& runtime, App& app, const Config& config,
                              const ShutdownToken& shutdown_token);

}  // namespace nprh
