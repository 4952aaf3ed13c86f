// A launch under way when the shutdown token fires, on each front end: the listener closes at
// once, the launch runs to its end and is answered as ever, and only then is the drain over.
// The launch is held in its file step, which only a unit test can do.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "grpc/server.hpp"
#include "http1/server.hpp"
#include "net/listener.hpp"
#include "service/service.hpp"
#include "support/files.hpp"
#include "support/grpc_wire.hpp"
#include "support/h2_client.hpp"
#include "support/loopback.hpp"
#include "support/wait.hpp"
#include "unit/service/held_file.hpp"

namespace nprh::test {
namespace {

using namespace std::chrono_literals;

enum class Front { rest, grpc };

constexpr std::string_view kToken = "secret-token";

// The start of a REST answer ("HTTP/1.1 201 Created"), or "" when none came in time.
std::string status_line(LoopbackConnection& connection, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string received;
  while (received.find("\r\n") == std::string::npos &&
         connection.receive_some(received, deadline)) {
  }
  return received.substr(0, received.find("\r\n"));
}

// True when an answer, or the end of the connection, is there to read now.
bool readable_now(LoopbackConnection& connection) {
  std::string nothing_to_send;
  std::string received;
  connection.exchange(nothing_to_send, &received, std::chrono::steady_clock::now());
  return !received.empty() || connection.peer_closed();
}

class LaunchDrainTest : public ::testing::TestWithParam<Front> {
 protected:
  LaunchDrainTest() {
    std::filesystem::create_directory(jobs_);
    auto config = std::make_shared<Config>();
    config->listen_address = {boost::asio::ip::address_v4::loopback(), 0};
    config->nimbrel_runner_executable = "/bin/true";
    config->jobs_directory = jobs_.string();
    config->auth_token = std::string(kToken);
    service_.emplace(config, token_, ServiceSettings{.file_step_gate = held_.gate()});
    auto opened = net::Listener::open(runtime_.get_executor(), config->listen_address);
    if (opened) listener_.emplace(*std::move(opened));
    threads_.emplace_back([this] { runtime_.run(); });
  }

  ~LaunchDrainTest() override {
    held_.release_all();
    token_.cancel();
    if (serving_.joinable()) serving_.join();
    service_->wait_for_children();
    work_.reset();
    runtime_.stop();
    for (auto& thread : threads_) thread.join();
  }

  // Serves on the front end under test from a thread of its own, as the entry does.
  std::uint16_t serve() {
    const std::uint16_t port = listener_->acceptor().local_endpoint().port();
    serving_ = std::thread([this, listener = std::move(*listener_)]() mutable {
      if (GetParam() == Front::rest) {
        stop_error_ = http1::run_server(std::move(listener), contexts_, *service_, token_);
      } else {
        stop_error_ = serve_grpc(*service_, std::move(listener), contexts_, token_);
      }
      drained_ = true;
    });
    return port;
  }

  TempDir temp_;
  std::filesystem::path jobs_ = temp_.path() / "jobs";
  const std::string payload_ = (jobs_ / "held-1.json").string();
  HeldFile held_{[this](const std::string& path) { return path == payload_; }};
  ShutdownToken token_;
  // One thread runs the context, as each of the daemon's does: a connection has no strand.
  boost::asio::io_context runtime_{1};
  std::array<boost::asio::io_context*, 1> contexts_{&runtime_};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ =
      boost::asio::make_work_guard(runtime_);
  std::optional<PaasResourceRunnerImpl> service_;
  std::optional<net::Listener> listener_;
  std::vector<std::thread> threads_;
  std::thread serving_;
  boost::system::error_code stop_error_;
  std::atomic<bool> drained_{false};
};

TEST_P(LaunchDrainTest, TheLaunchUnderWayIsAnsweredAndTheDrainWaitsForIt) {
  ASSERT_TRUE(listener_);
  const std::uint16_t port = serve();

  // The launch goes in over the front end and stops in its file step.
  std::optional<H2Client> h2;
  std::int32_t stream = 0;
  std::optional<LoopbackConnection> rest;
  if (GetParam() == Front::rest) {
    const std::string body =
        R"({"job_id":1,"runner_name":"held","specification":"payload","config":"[runner]"})";
    const std::string request =
        "POST /launch-job HTTP/1.1\r\nhost: localhost\r\nauthorization: Bearer " +
        std::string(kToken) +
        "\r\ncontent-type: application/json\r\ncontent-length: " + std::to_string(body.size()) +
        "\r\n\r\n" + body;
    rest.emplace(port);
    ASSERT_TRUE(rest->connected());
    ASSERT_TRUE(rest->send(request));
  } else {
    nimbrel::runner::LaunchJobRequest request;
    request.mutable_job()->set_runner_name("held");
    request.mutable_job()->set_job_id(1);
    request.set_specification("payload");
    request.set_config("[runner]");
    h2.emplace(port);
    stream = h2->send_headers(
        grpc_request_headers("/nimbrel.runner.PAASResourceRunner/LaunchJob", kToken), false);
    h2->send_data(stream, grpc_frame(request.SerializeAsString()), true);
    ASSERT_TRUE(h2->flush());
  }
  ASSERT_TRUE(held_.arrived(1));

  token_.cancel();
  EXPECT_TRUE(wait_until([&] { return !accepts_connections(port); }, 10s))
      << "the listener is still open";
  // Neither answered nor drained while the launch is held.
  if (h2) {
    ASSERT_TRUE(h2->flush());
    EXPECT_FALSE(h2->stream(stream).end_stream) << "answered before the launch completed";
  } else {
    EXPECT_FALSE(readable_now(*rest)) << "answered before the launch completed";
  }
  EXPECT_FALSE(drained_);

  held_.release_one();
  // Answered, then the connection is closed: the drain is over.
  if (h2) {
    ASSERT_TRUE(h2->wait_closed(stream));
    EXPECT_EQ(grpc_status(h2->stream(stream)), 0) << grpc_message(h2->stream(stream)).value_or("");
    EXPECT_TRUE(h2->wait_peer_closed());
  } else {
    EXPECT_EQ(status_line(*rest, 10s), "HTTP/1.1 201 Created");
    rest.reset();
  }
  EXPECT_TRUE(wait_until([&] { return drained_.load(); }, 10s)) << "the drain did not end";
  serving_.join();
  EXPECT_FALSE(stop_error_) << stop_error_.message();
  EXPECT_EQ(read_file(payload_), "payload");
}

INSTANTIATE_TEST_SUITE_P(FrontEnds, LaunchDrainTest, ::testing::Values(Front::rest, Front::grpc),
                         [](const auto& info) {
                           return info.param == Front::rest ? std::string("Rest")
                                                            : std::string("Grpc");
                         });

}  // namespace
}  // namespace nprh::test
