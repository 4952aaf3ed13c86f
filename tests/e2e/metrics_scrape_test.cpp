// A scripted sequence of calls on either front end, then a scrape of the metrics address
// read by the Prometheus client's own parser: each family's figures follow the calls.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "e2e/grpc_client.hpp"
#include "e2e/rest_client.hpp"
#include "support/daemon.hpp"
#include "support/files.hpp"
#include "support/loopback.hpp"
#include "support/wait.hpp"

namespace nprh::test {
namespace {

const std::string kPrefix = "nimbrel_paas_runner_helper_";
// The interpreter python3-prometheus-client installs into.
constexpr const char* kPython = "/usr/bin/python3";

std::string calls(const std::string& operation, const std::string& code) {
  return kPrefix + "calls_total{code=\"" + code + "\",operation=\"" + operation + "\"}";
}

std::string series(const std::string& family, const std::string& label, const std::string& value) {
  return kPrefix + family + "{" + label + "=\"" + value + "\"}";
}

class Scrape {
 public:
  explicit Scrape(std::uint16_t port) : port_(port) {}

  // The raw text, for the waits.
  [[nodiscard]] std::string text() const {
    const auto response = send_one(port_, request("GET", "/metrics"));
    return response && response->status == 200 ? response->body : std::string();
  }

  // Every sample as the parser read it; empty when it refused the text.
  [[nodiscard]] std::map<std::string, double> parsed() const {
    TempDir dir;
    const auto file = dir.path() / "scrape.txt";
    std::ofstream(file) << text();
    Process parser(kPython,
                   {std::string(NPRH_SOURCE_DIR) + "/tests/e2e/scrape_samples.py", file.string()},
                   {});
    const auto status = parser.wait_exit(30s);
    EXPECT_EQ(status, 0) << parser.stderr_text();
    std::map<std::string, double> samples;
    if (status != 0) return samples;
    std::istringstream lines(parser.stdout_text());
    for (std::string line; std::getline(lines, line);) {
      const auto space = line.rfind(' ');
      samples[line.substr(0, space)] = std::stod(line.substr(space + 1));
    }
    return samples;
  }

 private:
  std::uint16_t port_;
};

// One caller's calls, the same on both front ends where both have them.
class Caller {
 public:
  Caller(Daemon& daemon, bool http1) : daemon_(daemon), http1_(http1) {
    if (http1_) {
      kept_ = std::make_unique<RawConnection>(daemon.port());
    } else {
      grpc_ = std::make_unique<GrpcClient>(daemon.address());
    }
  }

  // On the connection the caller keeps open, so that it reads as authorized.
  bool can_take_job() {
    if (http1_) {
      kept_->send(request("GET", "/can-take-job", kAuth));
      const auto response = kept_->read_response();
      return response && response->status == 200;
    }
    nimbrel::runner::CanTakeJobRequest request;
    nimbrel::runner::CanTakeJobResponse response;
    return grpc_->stub().CanTakeJob(GrpcClient::context().get(), request, &response).ok();
  }

  // Each on a connection of its own, which then closes.
  int can_take_job_with_wrong_token() {
    if (http1_) return status_of(request("GET", "/can-take-job", kWrongAuth));
    GrpcClient other(daemon_.address());
    nimbrel::runner::CanTakeJobRequest request;
    nimbrel::runner::CanTakeJobResponse response;
    const auto status =
        other.stub().CanTakeJob(GrpcClient::context({"Bearer wrong"}).get(), request, &response);
    other.disconnect();
    return status.error_code();
  }

  int job_status(const std::string& name, int id) {
    if (http1_) return status_of(request("GET", "/" + name + "/" + std::to_string(id), kAuth));
    nimbrel::runner::Job job;
    job.set_runner_name(name);
    job.set_job_id(id);
    nimbrel::runner::PaasResourceJobStatus response;
    return grpc_->stub().JobStatus(GrpcClient::context().get(), job, &response).error_code();
  }

  int forget_job(const std::string& name, int id) {
    if (http1_) return status_of(request("DELETE", "/" + name + "/" + std::to_string(id), kAuth));
    nimbrel::runner::Job job;
    job.set_runner_name(name);
    job.set_job_id(id);
    nimbrel::runner::ForgetJobResponse response;
    return grpc_->stub().ForgetJob(GrpcClient::context().get(), job, &response).error_code();
  }

  int launch_job(const std::string& name, int id) {
    if (http1_) {
      const std::string body = R"({"job_id":)" + std::to_string(id) + R"(,"runner_name":")" + name +
                               R"(","specification":"{}","config":"[runner]"})";
      return status_of(
          request("POST", "/launch-job",
                  kAuth + kJson + "content-length: " + std::to_string(body.size()) + "\r\n") +
          body);
    }
    nimbrel::runner::LaunchJobRequest request;
    request.mutable_job()->set_runner_name(name);
    request.mutable_job()->set_job_id(id);
    nimbrel::runner::LaunchJobResponse response;
    return grpc_->stub().LaunchJob(GrpcClient::context().get(), request, &response).error_code();
  }

  void disconnect() {
    kept_.reset();
    if (grpc_) grpc_->disconnect();
  }

 private:
  int status_of(const std::string& bytes) {
    const auto response = send_one(daemon_.port(), bytes);
    return response ? response->status : -1;
  }

  Daemon& daemon_;
  bool http1_;
  std::unique_ptr<RawConnection> kept_;
  std::unique_ptr<GrpcClient> grpc_;
};

class MetricsScrape : public testing::TestWithParam<bool> {};

TEST_P(MetricsScrape, FiguresFollowAScriptedSequenceOfCalls) {
  const bool http1 = GetParam();
  const auto metrics_port = free_port();
  Daemon::Options options;
  options.http1 = http1;
  options.extra_args = {"--metrics-address", "127.0.0.1:" + std::to_string(metrics_port)};
  Daemon daemon(std::move(options));
  ASSERT_TRUE(daemon.process().wait_for_stdout("Serving metrics on ", 20s));
  const Scrape scrape(metrics_port);

  const auto before = scrape.parsed();
  ASSERT_FALSE(before.empty());
  EXPECT_EQ(before.at(calls("can_take_job", "OK")), 0);
  EXPECT_EQ(before.at(kPrefix + "build_info{version=\"1.0.0rc5.dev0\"}"), 1);
  EXPECT_GT(before.at("process_resident_memory_bytes{}"), 0);
  EXPECT_GT(before.at("process_open_fds{}"), 0);
  EXPECT_GT(before.at("process_start_time_seconds{}"), 1e9);

  Caller caller(daemon, http1);
  ASSERT_TRUE(caller.can_take_job());
  ASSERT_TRUE(caller.can_take_job());
  EXPECT_NE(caller.can_take_job_with_wrong_token(), 0);
  EXPECT_NE(caller.job_status("none", 7), 0);
  EXPECT_EQ(caller.launch_job("scrape", 1), http1 ? 201 : 0);
  // The runner is counted once reaped, its job as ended once the registry has it so.
  ASSERT_TRUE(wait_until(
      [&] {
        const auto text = scrape.text();
        return text.find(series("runner_exits_total", "outcome", "zero") + " 1") !=
                   std::string::npos &&
               text.find(series("jobs", "state", "ended") + " 1") != std::string::npos;
      },
      20s))
      << "the runner's exit";
  EXPECT_EQ(caller.forget_job("scrape", 1), http1 ? 204 : 0);
  if (http1) {
    EXPECT_EQ(send_one(daemon.port(), request("GET", "/nope/path/x"))->status, 404);
    EXPECT_EQ(send_one(daemon.port(), request("POST", "/can-take-job", kAuth))->status, 405);
    EXPECT_EQ(send_one(daemon.port(), request("GET", "/can-take-job"))->status, 400);
  } else {
    GrpcClient other(daemon.address());
    EXPECT_EQ(other.raw("/nimbrel.runner.PAASResourceRunner/Nope", "").code,
              grpc::StatusCode::UNIMPLEMENTED);
    other.disconnect();
  }
  // Only the caller's own connection stays open, authorized.
  const std::string authorized = series("connections", "state", "authorized") + " 1";
  const std::string unauthorized = series("connections", "state", "unauthorized") + " 0";
  ASSERT_TRUE(wait_until(
      [&] {
        const auto text = scrape.text();
        return text.find(authorized) != std::string::npos &&
               text.find(unauthorized) != std::string::npos;
      },
      20s))
      << scrape.text();

  const auto after = scrape.parsed();
  ASSERT_FALSE(after.empty());
  std::map<std::string, double> expected{
      {calls("can_take_job", "OK"), 2},
      {calls("can_take_job", "PERMISSION_DENIED"), 1},
      {calls("job_status", "NOT_FOUND"), 1},
      {calls("launch_job", "OK"), 1},
      {calls("forget_job", "OK"), 1},
      {calls("other", "HTTP_404"), http1 ? 1 : 0},
      {calls("other", "HTTP_405"), http1 ? 1 : 0},
      {calls("can_take_job", "HTTP_400"), http1 ? 1 : 0},
      {calls("other", "UNIMPLEMENTED"), http1 ? 0 : 1},
      {kPrefix + "call_duration_seconds_count{operation=\"can_take_job\"}", http1 ? 4 : 3},
      {kPrefix + "call_duration_seconds_bucket{le=\"+Inf\",operation=\"launch_job\"}", 1},
      {series("launches_total", "result", "started"), 1},
      {series("launches_total", "result", "failed"), 0},
      {series("runner_exits_total", "outcome", "zero"), 1},
      {series("runner_exits_total", "outcome", "nonzero"), 0},
      {series("jobs", "state", "running"), 0},
      {series("jobs", "state", "ended"), 0},
      {series("connections", "state", "authorized"), 1},
      {series("connections_closed_total", "reason", "evicted"), 0},
      {series("budget_refusals_total", "budget", "without_token"), 0},
      {series("log_lines_dropped_total", "reason", "output_stalled"), 0},
  };
  for (const auto& [name, value] : expected) {
    const auto found = after.find(name);
    ASSERT_NE(found, after.end()) << name;
    EXPECT_EQ(found->second, value) << name;
  }
  EXPECT_GT(after.at(kPrefix + "call_duration_seconds_sum{operation=\"launch_job\"}"), 0);
  EXPECT_GE(after.at("process_cpu_seconds_total{}"), before.at("process_cpu_seconds_total{}"));
  // A job that has ended reads as such until it is forgotten: checked on a second launch.
  EXPECT_EQ(caller.launch_job("scrape", 2), http1 ? 201 : 0);
  ASSERT_TRUE(wait_until(
      [&] {
        return scrape.text().find(series("jobs", "state", "ended") + " 1") != std::string::npos;
      },
      20s))
      << scrape.text();
  caller.disconnect();
  EXPECT_EQ(daemon.terminate(), 0);
}

INSTANTIATE_TEST_SUITE_P(BothFrontEnds, MetricsScrape, testing::Bool(),
                         [](const auto& info) { return info.param ? "Rest" : "Grpc"; });

}  // namespace
}  // namespace nprh::test
