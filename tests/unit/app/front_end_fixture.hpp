#pragma once
// One front end served in-process on a runtime of one thread (as each of the daemon's
// contexts has), on a free loopback port, so that a test can drive its connections with a raw
// client and reach into the process (its allocations, its log), with bounds a test can make
// small. The test closes its connections before it ends, so that the drain at the end is short.

#include <array>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "grpc/server.hpp"
#include "http1/server.hpp"
#include "net/connection_limit.hpp"
#include "net/listener.hpp"
#include "support/files.hpp"
#include "support/wait.hpp"

namespace nprh::test {

enum class Protocol { rest, grpc };

inline constexpr std::string_view kFrontEndToken = "secret-token";

// What a test may set of the front end; the rest is the daemon's own.
struct FrontEndSettings {
  std::size_t connection_limit = 0;  // 0: the daemon's figure for the protocol
  GrpcConnectionPolicy grpc{};
  http1::StallLimits rest{};
};

class InProcessFrontEnd {
 public:
  explicit InProcessFrontEnd(Protocol protocol, const FrontEndSettings& settings = {}) {
    namespace asio = boost::asio;
    auto config = std::make_shared<Config>();
    config->nimbrel_runner_executable = "/bin/true";
    config->jobs_directory = temp_.path().string();
    config->auth_token = std::string(kFrontEndToken);
    thread_ = std::thread([this] { runtime_.run(); });
    auto listener =
        net::Listener::open(runtime_.get_executor(), {asio::ip::make_address("127.0.0.1"), 0});
    if (!listener) throw std::runtime_error("no loopback listener");
    port_ = listener->acceptor().local_endpoint().port();
    service_.emplace(config, token_);
    serving_ = std::thread([this, protocol, settings, listener = *std::move(listener)]() mutable {
      const std::size_t limit = settings.connection_limit != 0
                                    ? settings.connection_limit
                                    : net::current_connection_limit(protocol == Protocol::rest
                                                                        ? net::kRestConnectionCost
                                                                        : net::kGrpcConnectionCost);
      if (protocol == Protocol::rest) {
        (void)http1::run_server(std::move(listener), contexts_, *service_, token_, limit,
                                settings.rest);
      } else {
        (void)serve_grpc(*service_, std::move(listener), contexts_, token_, limit, settings.grpc);
      }
      drained_ = true;
    });
  }
  InProcessFrontEnd(Protocol protocol, const GrpcConnectionPolicy& grpc_policy)
      : InProcessFrontEnd(protocol, FrontEndSettings{.grpc = grpc_policy}) {}
  InProcessFrontEnd(const InProcessFrontEnd&) = delete;
  InProcessFrontEnd& operator=(const InProcessFrontEnd&) = delete;

  ~InProcessFrontEnd() {
    shut_down();
    serving_.join();
    work_.reset();
    runtime_.stop();
    thread_.join();
  }

  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] CallerBudget& budget() const { return *service_->caller_budget(); }
  // Starts the drain, as SIGTERM does; the destructor waits for its end.
  void shut_down() { token_.cancel(); }
  // True once the drain has ended within `timeout`.
  [[nodiscard]] bool drained(std::chrono::milliseconds timeout) const {
    return wait_until([this] { return drained_.load(); }, timeout);
  }

 private:
  TempDir temp_;
  ShutdownToken token_;
  boost::asio::io_context runtime_{1};
  std::array<boost::asio::io_context*, 1> contexts_{&runtime_};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ =
      boost::asio::make_work_guard(runtime_);
  std::thread thread_;
  std::optional<PaasResourceRunnerImpl> service_;
  std::uint16_t port_ = 0;
  std::thread serving_;
  std::atomic<bool> drained_{false};
};

}  // namespace nprh::test
