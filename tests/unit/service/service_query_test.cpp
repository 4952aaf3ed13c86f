/*
 * Checks what the service answers to launch, status, forget, can-take and authorization calls, and
 * how it renders itself. The answers depend on child processes, so a test either keeps its child
 * alive with a loop or a long sleep, or waits in ended() before it looks at the result. An entry
 * stays in the registry after its child ends and goes away when it is forgotten. The last test
 * works without the service and pins the key order that the rendering also shows.
 */
#include <fstream>

#include "service/job_registry.hpp"
#include "unit/service/service_fixture.hpp"

namespace nprh::test {
namespace {

class QueryTest : public ServiceTest {};

TEST_F(QueryTest, AJobMovesFromAbsentToRunningToEndedToAbsent) {
  // Runs until the test lets it exit with 3.
  const auto release = temp_.path() / "release";
  // The child loops until the file exists, so the checks on a running job cannot race with its
  // exit.
  use_runner("while [ ! -f " + release.string() + " ]; do sleep 0.01; done\nexit 3");
  const Status no_such_job{StatusCode::not_found, "No such job"};
  const auto j = job("r", 5);
  EXPECT_TRUE(can_take());
  EXPECT_EQ(status(j).error(), no_such_job);
  // Forgetting an unknown job is a success that reports found as false, whereas asking for its
  // status is an error.
  EXPECT_FALSE(forget(j).value().found());

  ASSERT_TRUE(launch(launch_request(j)).ok());
  EXPECT_FALSE(can_take());
  EXPECT_EQ(render(status(j).value()), "PaasResourceJobStatus { running: true, exit_code: 0 }");
  // Another id, another letter case and a trailing space each make a different job.
  EXPECT_EQ(status(job("r", 6)).error(), no_such_job);
  EXPECT_EQ(status(job("R", 5)).error(), no_such_job);
  EXPECT_EQ(status(job("r ", 5)).error(), no_such_job);
  EXPECT_EQ(forget(j).error(),
            (Status{StatusCode::invalid_argument, "Cannot forget job 5, as it is still running"}));
  // The refused forget must leave the entry in place.
  EXPECT_TRUE(status(j).value().running());

  // The unnamed stream creates the empty file and closes it within this statement, which releases
  // the runner.
  std::ofstream(release.string());
  ASSERT_TRUE(ended(j));
  EXPECT_EQ(render(status(j).value()), "PaasResourceJobStatus { running: false, exit_code: 3 }");
  // An ended job still blocks can_take until it is forgotten.
  EXPECT_FALSE(can_take());
  EXPECT_TRUE(forget(j).value().found());
  EXPECT_EQ(status(j).error(), no_such_job);
  EXPECT_TRUE(can_take());
  EXPECT_FALSE(forget(j).value().found());
}

TEST_F(QueryTest, JobsDifferingInNameOrIdAreDistinctAndTheRefusalShowsTheFullId) {
  use_runner_with_pid("exec sleep 1000");
  const std::uint64_t largest = 18446744073709551615u;
  for (const auto& j : {job("a", largest), job("b", largest), job("", 1)}) {
    // With the previous child's file still there, the wait below could end before this child has
    // started.
    std::filesystem::remove(pid_file());
    ASSERT_TRUE(launch(launch_request(j)).ok());
    wait_for_pid();
  }
  for (const auto& j : {job("a", largest), job("b", largest)}) {
    EXPECT_EQ(forget(j).error().message,
              "Cannot forget job 18446744073709551615, as it is still running");
  }
  EXPECT_TRUE(status(job("", 1)).value().running());
  EXPECT_EQ(status(job("", 2)).error().code, StatusCode::not_found);
}

TEST_F(QueryTest, CopiesOfTheServiceShareOneRegistry) {
  PaasResourceRunnerImpl copy = service();
  ASSERT_TRUE(run(copy.inner_launch_job(launch_request(job("r", 1)))).ok());
  EXPECT_TRUE(status(job("r", 1)).ok());
  EXPECT_FALSE(can_take());
}

TEST_F(QueryTest, ChecksTheTokenExactly) {
  EXPECT_TRUE(service().check_authorization("secret-token").ok());
  // Covers a missing, an added and a changed character as well as other letter case, so neither a
  // prefix match nor a case-blind comparison would pass.
  for (std::string_view wrong : {"", "secret-toke", "secret-token ", "Secret-token", "SECRET-TOKEN",
                                 "secret-tokex", " secret-token"}) {
    auto result = service().check_authorization(wrong);
    ASSERT_FALSE(result.ok()) << wrong;
    EXPECT_EQ(result.error(), (Status{StatusCode::permission_denied, "Wrong authorization"}));
  }
}

TEST_F(QueryTest, RendersItselfWithTheJobsInKeyOrder) {
  use_runner("exit 4");
  // Launched out of order on purpose. The rendering must list a/9, a/10, b/1; sorting the ids as
  // text would put 10 before 9.
  for (const auto& j : {job("b", 1), job("a", 10), job("a", 9)}) {
    ASSERT_TRUE(launch(launch_request(j)).ok());
    ASSERT_TRUE(ended(j));
  }
  const std::string text = service().debug_string();
  // Searching backwards from position 0 can match only at the start, so this is a prefix check.
  EXPECT_EQ(text.rfind("PaasResourceRunnerImpl { config: Config { ", 0), 0u) << text;
  EXPECT_NE(
      text.find("jobs: {WrappedJob(Job { runner_name: \"a\", job_id: 9 }): PaasResourceJobStatus "
                "{ running: false, exit_code: 4 }, WrappedJob(Job { runner_name: \"a\", job_id: "
                "10 }): PaasResourceJobStatus { running: false, exit_code: 4 }, WrappedJob(Job { "
                "runner_name: \"b\", job_id: 1 }): PaasResourceJobStatus { running: false, "
                "exit_code: 4 }}, shutdown_token: ShutdownToken { is_cancelled: false } }"),
      std::string::npos)
      << text;
  EXPECT_EQ(text.find("secret-token"), std::string::npos);
}

TEST(WrappedJobOrder, ComparesNamesAsUnsignedBytesThenIdsAsNumbers) {
  auto key = [](std::string name, std::uint64_t id) {
    return WrappedJob(job(std::move(name), id));
  };
  // The smaller key stands first in each pair. Byte 0x80 must sort above 0x7f, which fails if a
  // signed char is compared, as it would be -128. The empty name with id 99 comes before "\x01"
  // with id 0, because the id counts only between equal names.
  const std::pair<WrappedJob, WrappedJob> ascending[] = {
      {key("a", 2), key("b", 1)},    {key("a", 9), key("a", 10)},
      {key("a", 1), key("ab", 1)},   {key("R", 5), key("r", 5)},
      {key("r", 5), key("r ", 5)},   {key("\x7f", 0), key("\x80", 0)},
      {key("", 99), key("\x01", 0)}, {key("a", 0), key("a", 18446744073709551615u)},
  };
  for (const auto& [low, high] : ascending) {
    EXPECT_TRUE(low < high) << render(low) << " < " << render(high);
    EXPECT_FALSE(high < low) << render(high) << " < " << render(low);
    EXPECT_FALSE(low == high);
  }
  EXPECT_TRUE(key("r", 5) == key("r", 5));
  EXPECT_FALSE(key("r", 5) < key("r", 5));
}

}  // namespace
}  // namespace nprh::test
