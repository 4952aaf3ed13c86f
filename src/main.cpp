// Entry: signals, configuration, logging, one front end, drain, exit status.
#include <fmt/format.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <chrono>
#include <csignal>
#include <thread>
#include <vector>

#include "config.hpp"
#include "grpc_server.hpp"
#include "http1.hpp"
#include "log.hpp"
#include "shutdown_token.hpp"
#include "version.hpp"

namespace {

// How long the exit waits for terminated children to be reaped.
constexpr std::chrono::seconds kChildGrace{10};

}  // namespace

int main(int argc, char** argv) {
  using namespace nprh;
  // Writing to a closed pipe or socket now fails with an error instead of killing the process; the
  // log writer relies on this to give up on a closed output.
  std::signal(SIGPIPE, SIG_IGN);

  // hardware_concurrency may return 0 when the count is unknown, and at least one thread must run
  // the handlers.
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  boost::asio::io_context runtime(static_cast<int>(threads));

  CliArgs args = parse_command_line(argc, argv);
  // Read before `args` is moved from on the next line.
  const bool http1 = args.http1;
  auto config = std::make_shared<const Config>(build_config(std::move(args)));

  // The logger is not usable here, so the error goes to stderr. No worker has started yet, so
  // returning needs no join.
  if (auto error = log::setup_tracing(); !error.empty()) {
    fmt::print(stderr, "setting default subscriber failed: {}\n", error);
    return 101;
  }
  log::event(log::Level::info, log::kTargetMain,
             fmt::format("Nimbrel PAAS Runner helper starting, version {}", kVersion));

  ShutdownToken shutdown_token;
  // From here on SIGTERM no longer ends the process by default but cancels the token, from a
  // worker thread. A cancelled wait sets `ec` and requests no shutdown.
  boost::asio::signal_set termination(runtime, SIGTERM);
  termination.async_wait([shutdown_token](boost::system::error_code ec, int) {
    if (!ec) shutdown_token.cancel();
  });

  // Once the signal wait has completed, the runtime may have no pending work; the guard keeps
  // run() from returning while the front end drains.
  auto work = boost::asio::make_work_guard(runtime);
  std::vector<std::thread> workers;
  for (unsigned i = 0; i < threads; ++i) workers.emplace_back([&runtime] { runtime.run(); });

  int status = 0;
  if (http1) {
    auto app = make_app(config, shutdown_token, runtime.get_executor());
    log::event(log::Level::info, log::kTargetMain,
               fmt::format("Nimbrel PAAS Runner starting REST on HTTP/1.1, binding to {}",
                           format_endpoint(config->listen_address)));
    status = serve_http1(runtime, *app, *config, shutdown_token);
    // Waits only after a clean finish; the workers still run meanwhile, as the runtime is stopped
    // further down.
    if (status == 0) service_of(*app).wait_for_children(kChildGrace);
  } else {
    auto server = paas_resource_runner_server(config, shutdown_token, runtime.get_executor());
    log::event(log::Level::info, log::kTargetMain,
               fmt::format("Nimbrel PAAS Runner starting gRPC, binding to {}",
                           format_endpoint(config->listen_address)));
    status = serve_grpc(*server, *config, shutdown_token);
    if (status == 0) service_of(*server).wait_for_children(kChildGrace);
  }

  work.reset();
  // Makes run() return even if handlers are still queued, so the joins cannot hang on leftover
  // work.
  runtime.stop();
  for (auto& worker : workers) worker.join();
  // After the joins, so that the workers' last lines are written too.
  log::flush();
  return status;
}
