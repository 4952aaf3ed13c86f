/*
 * Compares the complete list of log lines that the service's operations write, spans included.
 * Each test calls operations through the fixture, then lines() drains the shared LogCapture,
 * blanks out what differs from run to run and returns the rest for one whole comparison, so an
 * extra, missing or reordered line fails. Because draining also empties the capture, the
 * constructor starts each test with none left over, and a test drains it again after any setup
 * that logs.
 */
#include <fmt/format.h>

#include <regex>

#include "unit/service/service_fixture.hpp"

namespace nprh::test {
namespace {

class ServiceLoggingTest : public ServiceTest {
 protected:
  ServiceLoggingTest() { (void)LogCapture::instance().take(); }

  // The logged lines without their time stamps, and with the close events' times blanked.
  static std::vector<std::string> lines() {
    // The pattern takes the stamp and one space after it. The space that follows stays, so the
    // expected lines begin with a blank.
    static const std::regex time_stamp(R"(^\S+Z )");
    static const std::regex times(R"(time\.busy=\S+ time\.idle=\S+)");
    std::vector<std::string> result;
    std::istringstream in(LogCapture::instance().take());
    for (std::string line; std::getline(in, line);) {
      line = std::regex_replace(line, time_stamp, "");
      result.push_back(std::regex_replace(line, times, "time.busy=_ time.idle=_"));
    }
    return result;
  }
};

constexpr std::string_view kService = "nimbrel_paas_runner_helper::service";

TEST_F(ServiceLoggingTest, EachOperationLogsProcessingInsideItsSpanAndNothingElse) {
  use_runner("exit 0");
  const auto j = job("r", 5);
  ASSERT_FALSE(launch(runner::LaunchJobRequest{}).ok());
  ASSERT_TRUE(launch(launch_request(j)).ok());
  ASSERT_TRUE(ended(j));
  (void)LogCapture::instance().take();  // the polling's status queries

  (void)status(j);
  (void)forget(j);
  (void)can_take();
  {
    // The parent must outlive the inner call and close before lines() is read, hence the block.
    // Its own close line therefore comes last, after that of the nested span.
    log::Span parent(log::Level::info, kService, "can_take_job", {{"self", "S"}});
    (void)service().inner_can_take_job(&parent);
  }
  // In the format strings {{ and }} print single braces, so {{{}}} puts the field inside one pair.
  const std::string job_field = R"(job=Job { runner_name: "r", job_id: 5 })";
  const std::vector<std::string> expected = {
      fmt::format(" INFO job_status{{{}}}: {}: Processing", job_field, kService),
      fmt::format(" INFO job_status{{{}}}: {}: close time.busy=_ time.idle=_", job_field, kService),
      fmt::format(" INFO forget_job{{{}}}: {}: Processing", job_field, kService),
      fmt::format(" INFO forget_job{{{}}}: {}: close time.busy=_ time.idle=_", job_field, kService),
      fmt::format(" INFO can_take_job: {}: Processing", kService),
      fmt::format(" INFO can_take_job: {}: close time.busy=_ time.idle=_", kService),
      fmt::format(" INFO can_take_job{{self=S}}:can_take_job: {}: Processing", kService),
      fmt::format(" INFO can_take_job{{self=S}}:can_take_job: {}: close time.busy=_ time.idle=_",
                  kService),
      fmt::format(" INFO can_take_job{{self=S}}: {}: close time.busy=_ time.idle=_", kService),
  };
  EXPECT_EQ(lines(), expected);
}

TEST_F(ServiceLoggingTest, TheLaunchSpanShowsTheOptionalJob) {
  ASSERT_FALSE(launch(runner::LaunchJobRequest{}).ok());
  // The service is dropped so that the launch below meets the new directory setting. That launch
  // fails, yet the expected list has no line for the failure itself.
  jobs_directory_override_ = (temp_.path() / "absent").string();
  service_.reset();
  ASSERT_FALSE(launch(launch_request(job("r", 5))).ok());
  const std::string some = R"(launch_job{job=Some(Job { runner_name: "r", job_id: 5 })})";
  const std::vector<std::string> expected = {
      fmt::format(" INFO launch_job{{job=None}}: {}: Processing", kService),
      fmt::format(" INFO launch_job{{job=None}}: {}: close time.busy=_ time.idle=_", kService),
      fmt::format(" INFO {}: {}: Processing", some, kService),
      fmt::format(" INFO {}: {}: close time.busy=_ time.idle=_", some, kService),
  };
  EXPECT_EQ(lines(), expected);
}

}  // namespace
}  // namespace nprh::test
