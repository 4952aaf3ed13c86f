#pragma once
// One front end served in-process on a runtime of one thread (as each of the daemon's
// contexts has), on a free loopback port, so that a test can drive its connections with a raw
// client and reach into the process (its allocations, its log). The test closes its
// connections before it ends, so that the drain at the end is short.

#include <array>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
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

namespace nprh::test {

enum class Protocol { rest, grpc };

inline constexpr std::string_view kFrontEndToken = "secret-token";

class InProcessFrontEnd {
 public:
  explicit InProcessFrontEnd(Protocol protocol, const GrpcConnectionPolicy& grpc_policy = {}) {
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
    serving_ =
        std::thread([this, protocol, grpc_policy, listener = *std::move(listener)]() mutable {
          if (protocol == Protocol::rest) {
            (void)http1::run_server(std::move(listener), contexts_, *service_, token_);
          } else {
            (void)serve_grpc(*service_, std::move(listener), contexts_, token_,
                             net::current_connection_limit(net::kGrpcConnectionCost), grpc_policy);
          }
        });
  }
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
};

}  // namespace nprh::test
