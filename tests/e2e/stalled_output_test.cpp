// The daemon's standard output on a pipe that its reader stops reading, as a stalled journal
// does: requests are still answered, SIGTERM still ends the daemon, and once the output is
// read again one line says how many log lines were dropped.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>

#include "e2e/grpc_client.hpp"
#include "support/daemon.hpp"

namespace nprh::test {
namespace {

namespace pb = nimbrel::runner;

constexpr std::string_view kNotice = "log lines dropped: standard output was not read";

// Each capacity query logs its request's metadata: padding makes every call log kilobytes.
bool can_take_with_padding(GrpcClient& client, const std::string& marker = "none") {
  auto context = GrpcClient::context();
  for (int i = 0; i < 12; ++i)
    context->AddMetadata("x-padding-" + std::to_string(i), std::string(300, 'p'));
  context->AddMetadata("x-marker", marker);
  pb::CanTakeJobResponse response;
  const auto status = client.stub().CanTakeJob(context.get(), pb::CanTakeJobRequest{}, &response);
  EXPECT_TRUE(status.ok()) << status.error_message();
  return status.ok() && response.can_take();
}

std::size_t count_of(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

class StalledOutput : public testing::Test {
 protected:
  // Enough calls to fill the pipe and the daemon's pending log (8 MiB) with room to spare,
  // from what one call logs.
  std::size_t calls_to_overflow() {
    const std::size_t before = daemon.process().stdout_text().size();
    EXPECT_TRUE(can_take_with_padding(client, "measure"));
    EXPECT_TRUE(daemon.process().wait_for_stdout("close time.busy", 10s));
    const std::size_t per_call =
        std::max<std::size_t>(1, daemon.process().stdout_text().size() - before);
    return std::min<std::size_t>(20'000, (12u << 20) / per_call + 1);
  }

  void flood(std::size_t calls) {
    for (std::size_t i = 0; i < calls; ++i) ASSERT_TRUE(can_take_with_padding(client)) << i;
  }

  Daemon daemon;
  GrpcClient client{daemon.address()};
};

TEST_F(StalledOutput, AnswersAndStopsWhileNobodyReadsThenSaysOnceHowManyLinesWereDropped) {
  const std::size_t calls = calls_to_overflow();
  Process& process = daemon.process();

  process.pause_stdout();
  flood(calls);
  process.resume_stdout();
  ASSERT_TRUE(process.wait_for_stdout(kNotice, 60s));
  // A call after the notice: its line shows that the output flows again, and no second
  // notice came before it.
  ASSERT_TRUE(can_take_with_padding(client, "after-the-notice"));
  ASSERT_TRUE(process.wait_for_stdout("after-the-notice", 20s));
  const std::string text = process.stdout_text();
  EXPECT_EQ(count_of(text, kNotice), 1u);
  const auto notice_at = text.find(kNotice);
  EXPECT_LT(notice_at, text.find("after-the-notice"));
  const auto line_start = text.rfind('\n', notice_at) + 1;
  const std::string line = text.substr(line_start, text.find('\n', notice_at) - line_start);
  EXPECT_TRUE(std::regex_match(
      line, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  WARN )"
                       R"(nimbrel_paas_runner_helper::log: [1-9]\d* log lines dropped: )"
                       R"(standard output was not read)")))
      << line;

  // Stalled again, SIGTERM ends the daemon without waiting for the output.
  process.pause_stdout();
  flood(calls);
  EXPECT_EQ(daemon.terminate(20s), 0);
}

}  // namespace
}  // namespace nprh::test
