// The metrics address against the real binary: its bind and its failure, what it answers,
// its own connection limit, and /healthz across the start of the drain.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "e2e/grpc_client.hpp"
#include "e2e/rest_client.hpp"
#include "support/daemon.hpp"
#include "support/files.hpp"
#include "support/loopback.hpp"
#include "support/wait.hpp"

namespace nprh::test {
namespace {

const std::string kServing = "Serving metrics on ";

struct MetricsDaemon {
  explicit MetricsDaemon(bool http1, std::filesystem::path runner = {}) : port(free_port()) {
    Daemon::Options options;
    options.http1 = http1;
    options.runner = std::move(runner);
    options.extra_args = {"--metrics-address", address()};
    daemon = std::make_unique<Daemon>(std::move(options));
    EXPECT_TRUE(daemon->process().wait_for_stdout(kServing + address(), 20s))
        << daemon->process().stdout_text();
  }
  [[nodiscard]] std::string address() const { return "127.0.0.1:" + std::to_string(port); }

  std::uint16_t port;
  std::unique_ptr<Daemon> daemon;
};

// Launches a job with the test token on either front end; true when it was accepted.
bool launch_job(Daemon& daemon, bool http1, const std::string& runner_name, int job_id) {
  if (http1) {
    const std::string body = R"({"job_id":)" + std::to_string(job_id) + R"(,"runner_name":")" +
                             runner_name + R"(","specification":"{}","config":"[runner]"})";
    const auto launched = send_one(
        daemon.port(),
        request("POST", "/launch-job",
                kAuth + kJson + "content-length: " + std::to_string(body.size()) + "\r\n") +
            body);
    return launched && launched->status == 201;
  }
  GrpcClient client(daemon.address());
  auto context = GrpcClient::context();
  nimbrel::runner::LaunchJobRequest request;
  request.mutable_job()->set_runner_name(runner_name);
  request.mutable_job()->set_job_id(job_id);
  nimbrel::runner::LaunchJobResponse response;
  const bool ok = client.stub().LaunchJob(context.get(), request, &response).ok();
  client.disconnect();
  return ok;
}

class MetricsListener : public testing::TestWithParam<bool> {};

TEST_P(MetricsListener, BindsAfterTheFrontEndAndFailsStartUpWithExitOne) {
  const bool http1 = GetParam();
  {
    const MetricsDaemon running(http1);
    const auto out = running.daemon->process().stdout_text();
    EXPECT_LT(out.find(", binding to "), out.find(kServing)) << out;
    EXPECT_EQ(running.daemon->terminate(), 0);
  }

  const HeldPort occupied;
  const auto listen_port = free_port();
  const std::string listen = "127.0.0.1:" + std::to_string(listen_port);
  TempDir jobs;
  for (const std::string& metrics : {occupied.address(), listen}) {
    std::vector<std::string> args{"--listen-address",  listen,
                                  "--metrics-address", metrics,
                                  "--jobs-directory",  jobs.path().string()};
    if (http1) args.push_back("--http1");
    Process process(NPRH_DAEMON_PATH, args,
                    {{"NIMBREL_PAAS_RUNNER_TOKEN", "t"}, {"NO_COLOR", "1"}});
    ASSERT_EQ(process.wait_exit(20s), 1) << metrics << ": " << process.stderr_text();
    EXPECT_EQ(process.stderr_text(), "Error: error binding the metrics address " + metrics +
                                         ": Address already in use (os error 98)\n");
    EXPECT_EQ(process.stdout_text().find(kServing), std::string::npos);
  }
}

TEST_P(MetricsListener, AnswersItsTwoPathsWithoutTheTokenOnOneConnection) {
  const MetricsDaemon running(GetParam());
  struct Case {
    std::string request;
    int status;
    std::string content_type;  // empty: none
    std::string body_start;
    bool head;
  };
  const Case cases[] = {
      {request("GET", "/healthz"), 200, "text/plain; charset=utf-8", "ok", false},
      {request("GET", "/metrics?x=1"), 200, "text/plain; version=0.0.4; charset=utf-8", "# HELP ",
       false},
      {request("HEAD", "/metrics"), 200, "text/plain; version=0.0.4; charset=utf-8", "", true},
      {request("GET", "/metrics", kWrongAuth), 200, "text/plain; version=0.0.4; charset=utf-8",
       "# HELP ", false},
      {request("POST", "/metrics", "content-length: 2\r\n") + "{}", 405, "", "", false},
      {request("GET", "/"), 404, "", "", false},
      {request("GET", "/can-take-job", kAuth), 404, "", "", false},
  };
  RawConnection connection(running.port);
  for (const auto& c : cases) {
    connection.send(c.request);
    const auto response = connection.read_response(c.head);
    ASSERT_TRUE(response) << c.request;
    EXPECT_EQ(response->status, c.status) << c.request;
    EXPECT_EQ(response->header("content-type").value_or(""), c.content_type) << c.request;
    EXPECT_EQ(response->body.rfind(c.body_start, 0), 0u) << c.request << response->body;
  }
  // A header past the REST front end's bound is refused as there, and ends the connection.
  connection.send("GET /metrics HTTP/1.1\r\nx: " + std::string(70 * 1024, 'a') + "\r\n\r\n");
  const auto refused = connection.read_response();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 431);
  EXPECT_TRUE(connection.wait_closed());
  EXPECT_EQ(running.daemon->terminate(), 0);
}

TEST_P(MetricsListener, SixteenConnectionsAtOnceOfItsOwn) {
  const MetricsDaemon running(GetParam());
  std::vector<std::unique_ptr<RawConnection>> open;
  for (int i = 0; i < 16; ++i) {
    open.push_back(std::make_unique<RawConnection>(running.port));
    open.back()->send(request("GET", "/healthz"));
    ASSERT_TRUE(open.back()->read_response()) << "connection " << i;
  }
  {
    RawConnection extra(running.port);
    EXPECT_TRUE(extra.wait_closed()) << "the 17th is closed at once";
  }
  // The front end's own connections are not counted against it.
  EXPECT_TRUE(accepts_connections(running.daemon->port()));
  open.pop_back();
  ASSERT_TRUE(wait_until(
      [&] {
        RawConnection again(running.port);
        again.send(request("GET", "/healthz"));
        return again.read_response().has_value();
      },
      10s))
      << "a closed connection makes room again";
  EXPECT_EQ(running.daemon->terminate(), 0);
}

// The drain is held open by a runner that stays after its SIGTERM until the test lets it go.
TEST_P(MetricsListener, HealthzSaysDrainingFromTheDrainsStart) {
  TempDir dir;
  const auto runner = dir.path() / "runner";
  const auto started = dir.path() / "started";
  const auto go = dir.path() / "go";
  // The sleep is ended with the runner: it would hold the runner's output open.
  write_script(runner, "sleep 60 & s=$!\ntrap 'i=0; while [ ! -e \"" + go.string() +
                           "\" ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done; kill $s; "
                           "exit 0' TERM\ntouch '" +
                           started.string() + "'\nwait");
  const bool http1 = GetParam();
  const MetricsDaemon running(http1, runner);
  auto& daemon = *running.daemon;

  auto healthz = [&] { return send_one(running.port, request("GET", "/healthz")); };
  const auto before = healthz();
  ASSERT_TRUE(before);
  EXPECT_EQ(before->status, 200);
  EXPECT_EQ(before->body, "ok");

  ASSERT_TRUE(launch_job(daemon, http1, "drain", 1));
  ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(started); }, 20s));

  daemon.process().signal(SIGTERM);
  std::optional<RawResponse> during;
  ASSERT_TRUE(wait_until(
      [&] {
        during = healthz();
        return during && during->status == 503;
      },
      20s));
  EXPECT_EQ(during->body, "draining");
  EXPECT_EQ(during->header("content-type"), "text/plain; charset=utf-8");
  std::ofstream(go.string()).put('\n');
  EXPECT_EQ(daemon.process().wait_exit(20s), 0);
}

INSTANTIATE_TEST_SUITE_P(BothFrontEnds, MetricsListener, testing::Bool(),
                         [](const auto& info) { return info.param ? "Rest" : "Grpc"; });

}  // namespace
}  // namespace nprh::test
