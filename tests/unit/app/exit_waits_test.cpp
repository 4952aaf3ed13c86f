// What the exit after the shutdown waits for, with the gRPC front end served in-process and
// its waits shortened: a stream whose call has not started some time into the drain is
// refused, and the exit waits for the runners it terminated for the child grace, no longer.
// The daemon's own values are exercised end to end (tests/e2e/child_grace_test.cpp).
#include <gtest/gtest.h>
#include <signal.h>

#include <array>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>

#include "grpc/connection_policy.hpp"
#include "grpc/server.hpp"
#include "net/connection_limit.hpp"
#include "net/listener.hpp"
#include "service/service.hpp"
#include "support/files.hpp"
#include "support/grpc_wire.hpp"
#include "support/h2_client.hpp"
#include "support/wait.hpp"

namespace nprh::test {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kToken = "secret-token";
constexpr std::string_view kLaunchJob = "/nimbrel.runner.PAASResourceRunner/LaunchJob";
constexpr std::string_view kCanTakeJob = "/nimbrel.runner.PAASResourceRunner/CanTakeJob";
constexpr std::uint32_t kRefusedStream = 7;

class ExitWaitsTest : public ::testing::Test {
 protected:
  ~ExitWaitsTest() override {
    token_.cancel();
    if (serving_.joinable()) serving_.join();
    if (service_) service_->wait_for_children();
    work_.reset();
    runtime_.stop();
    runner_thread_.join();
  }

  // Serves gRPC with `policy` from a thread of its own, as the entry does; the runner is a
  // script with `runner_body`, the exit's wait for terminated runners `child_grace`.
  std::uint16_t serve(const GrpcConnectionPolicy& policy, std::string_view runner_body = "",
                      std::chrono::milliseconds child_grace = kChildGrace) {
    write_script(runner_, runner_body);
    auto config = std::make_shared<Config>();
    config->listen_address = {boost::asio::ip::address_v4::loopback(), 0};
    config->nimbrel_runner_executable = runner_.string();
    config->jobs_directory = temp_.path().string();
    config->auth_token = std::string(kToken);
    service_.emplace(config, token_, ServiceSettings{.child_grace = child_grace});
    auto listener = net::Listener::open(runtime_.get_executor(), config->listen_address);
    if (!listener) {
      ADD_FAILURE() << "no loopback listener";
      return 0;
    }
    const std::uint16_t port = listener->acceptor().local_endpoint().port();
    serving_ = std::thread([this, policy, listener = *std::move(listener)]() mutable {
      (void)serve_grpc(*service_, std::move(listener), contexts_, token_, net::kMaxConnections,
                       policy);
      drained_ = true;
    });
    return port;
  }

  TempDir temp_;
  const std::filesystem::path runner_ = temp_.path() / "runner";
  ShutdownToken token_;
  // One thread runs the context, as each of the daemon's does.
  boost::asio::io_context runtime_{1};
  std::array<boost::asio::io_context*, 1> contexts_{&runtime_};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ =
      boost::asio::make_work_guard(runtime_);
  std::thread runner_thread_{[this] { runtime_.run(); }};
  std::optional<PaasResourceRunnerImpl> service_;
  std::thread serving_;
  std::atomic<bool> drained_{false};
};

TEST_F(ExitWaitsTest, AStreamNotStartedByTheDrainsStartWaitIsRefused) {
  GrpcConnectionPolicy policy;
  policy.drain_start_wait = 300ms;
  H2Client client(serve(policy));
  const Headers call = grpc_request_headers(kCanTakeJob, kToken);
  ASSERT_EQ(grpc_status(client.request(call, grpc_frame(""))), 0);  // accepted before the drain
  const std::int32_t waiting = client.send_headers(call, false);
  client.send_data(waiting, grpc_prefix(10), false);
  ASSERT_TRUE(client.flush());

  token_.cancel();
  ASSERT_TRUE(client.wait_until([&] { return !client.goaways().empty(); }));
  // Still open when the final GOAWAY has come: only the start wait ends it.
  ASSERT_TRUE(client.wait_until([&] { return client.goaways().size() == 2; }));
  EXPECT_FALSE(client.stream(waiting).closed);
  ASSERT_TRUE(client.wait_closed(waiting));
  EXPECT_EQ(client.stream(waiting).reset_code, kRefusedStream);
  EXPECT_TRUE(client.stream(waiting).headers.empty());  // never answered, least of all CANCELLED
  EXPECT_TRUE(client.wait_peer_closed());
  EXPECT_TRUE(wait_until([&] { return drained_.load(); }, 10s));
}

// The runner's pid, once it has written it (whole, by a rename).
std::optional<pid_t> runner_pid(const std::filesystem::path& pid_file) {
  std::optional<pid_t> pid;
  wait_until(
      [&] {
        std::ifstream in(pid_file);
        pid_t read = 0;
        if (in >> read && read > 0) pid = read;
        return pid.has_value();
      },
      10s);
  return pid;
}

struct GraceCase {
  std::string_view name;
  bool ignores_sigterm;
  std::chrono::milliseconds grace;
};

void PrintTo(const GraceCase& c, std::ostream* out) {
  *out << c.name;
}

class ChildGraceTest : public ExitWaitsTest, public ::testing::WithParamInterface<GraceCase> {};

TEST_P(ChildGraceTest, TheExitWaitsForATerminatedRunnerForTheGraceAtMost) {
  const GraceCase& c = GetParam();
  const auto pid_file = temp_.path() / "runner.pid";
  H2Client client(serve({},
                        std::string(c.ignores_sigterm ? "trap '' TERM\n" : "") + "echo $$ > '" +
                            pid_file.string() + ".tmp' && mv '" + pid_file.string() + ".tmp' '" +
                            pid_file.string() + "'\nexec sleep 60",
                        c.grace));
  nimbrel::runner::LaunchJobRequest request;
  request.mutable_job()->set_runner_name("grace");
  request.mutable_job()->set_job_id(1);
  ASSERT_EQ(grpc_status(client.request(grpc_request_headers(kLaunchJob, kToken),
                                       grpc_frame(request.SerializeAsString()))),
            0);
  const auto pid = runner_pid(pid_file);
  ASSERT_TRUE(pid) << "the runner did not start";

  token_.cancel();
  EXPECT_TRUE(client.wait_peer_closed());
  ASSERT_TRUE(wait_until([&] { return drained_.load(); }, 10s)) << "the drain did not end";
  const auto started = std::chrono::steady_clock::now();
  service_->wait_for_children();
  const auto waited = std::chrono::steady_clock::now() - started;
  if (c.ignores_sigterm) {
    EXPECT_GE(waited, c.grace);
    EXPECT_EQ(::kill(*pid, 0), 0) << "the runner should still run";
    ::kill(*pid, SIGKILL);  // still the runner this test had the service start
  } else {
    EXPECT_LT(waited, c.grace / 2) << "no need to wait out the grace";
  }
}

INSTANTIATE_TEST_SUITE_P(Runners, ChildGraceTest,
                         ::testing::Values(GraceCase{"ExitsOnSigterm", false, 10s},
                                           GraceCase{"IgnoresSigterm", true, 300ms}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nprh::test
