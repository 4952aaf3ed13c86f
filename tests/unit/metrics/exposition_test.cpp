#include "metrics/exposition.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nprh::metrics {
namespace {

// The sample lines of a family's series, "name{labels} value", as the text format has them.
bool has_line(const std::string& text, const std::string& line) {
  return text.find("\n" + line + "\n") != std::string::npos;
}

TEST(MetricsExposition, EverySeriesIsPresentBeforeItsFirstEvent) {
  const std::string text = render(Snapshot{}, std::nullopt, "1.2.3");
  const std::string p(kPrefix);
  for (const std::string& line : {
           p + "calls_total{code=\"OK\",operation=\"can_take_job\"} 0",
           p + "calls_total{code=\"HTTP_415\",operation=\"launch_job\"} 0",
           p + "calls_total{code=\"UNAUTHENTICATED\",operation=\"other\"} 0",
           p + "call_duration_seconds_count{operation=\"forget_job\"} 0",
           p + "call_duration_seconds_bucket{operation=\"job_status\",le=\"5e-05\"} 0",
           p + "call_duration_seconds_bucket{operation=\"job_status\",le=\"+Inf\"} 0",
           p + "launches_total{result=\"failed\"} 0",
           p + "runner_exits_total{outcome=\"signal\"} 0",
           p + "jobs{state=\"ended\"} 0",
           p + "connections{state=\"unauthorized\"} 0",
           p + "connections_closed_total{reason=\"drain_unarrived\"} 0",
           p + "connections_closed_total{reason=\"handshake_timeout\"} 0",
           p + "budget_refusals_total{budget=\"all\"} 0",
           p + "log_lines_dropped_total{reason=\"without_token\"} 0",
           p + "build_info{version=\"1.2.3\"} 1",
       }) {
    EXPECT_TRUE(has_line(text, line)) << line;
  }
  EXPECT_NE(text.find("# TYPE " + p + "call_duration_seconds histogram\n"), std::string::npos);
  EXPECT_NE(text.find("# TYPE " + p + "jobs gauge\n"), std::string::npos);
  EXPECT_EQ(text.find("process_"), std::string::npos) << "left out when /proc is unreadable";
}

TEST(MetricsExposition, FiguresShowAsCountedWithCumulativeBuckets) {
  Snapshot snapshot;
  const auto status = static_cast<std::size_t>(Operation::job_status);
  snapshot.calls[status][5] = 7;  // NOT_FOUND
  snapshot.durations[status].buckets[0] = 2;
  snapshot.durations[status].buckets[3] = 1;
  snapshot.durations[status].buckets[13] = 4;
  snapshot.durations[status].sum_ns = 4'500'000'000;
  snapshot.jobs = {3, 2};
  snapshot.closes[1] = 9;
  const ProcessFigures process{.cpu_seconds = 1.5,
                               .resident_bytes = 4096,
                               .open_fds = 12,
                               .max_fds = 1024,
                               .start_time_seconds = 1700000000};
  const std::string text = render(snapshot, process, "1.0.0");
  const std::string p(kPrefix);
  for (const std::string& line : {
           p + "calls_total{code=\"NOT_FOUND\",operation=\"job_status\"} 7",
           p + "call_duration_seconds_bucket{operation=\"job_status\",le=\"5e-05\"} 2",
           p + "call_duration_seconds_bucket{operation=\"job_status\",le=\"0.00025\"} 2",
           p + "call_duration_seconds_bucket{operation=\"job_status\",le=\"0.0005\"} 3",
           p + "call_duration_seconds_bucket{operation=\"job_status\",le=\"1\"} 3",
           p + "call_duration_seconds_bucket{operation=\"job_status\",le=\"+Inf\"} 7",
           p + "call_duration_seconds_count{operation=\"job_status\"} 7",
           p + "call_duration_seconds_sum{operation=\"job_status\"} 4.5",
           p + "jobs{state=\"running\"} 3",
           p + "connections_closed_total{reason=\"refused_at_limit\"} 9",
           std::string("process_cpu_seconds_total 1.5"),
           std::string("process_open_fds 12"),
           std::string("process_max_fds 1024"),
           std::string("process_start_time_seconds 1700000000"),
       }) {
    EXPECT_TRUE(has_line(text, line)) << line;
  }
}

TEST(MetricsProcessFigures, StatFieldsAreCountedFromAfterTheCommandName) {
  // A command name may hold spaces and parentheses: fields count from its last ')'.
  std::string stat = "4242 (a) b (c)) S";
  for (int field = 4; field <= 52; ++field) {
    const int value = field == 14   ? 250
                      : field == 15 ? 50
                      : field == 22 ? 1000
                      : field == 24 ? 3
                                    : 0;
    stat += " " + std::to_string(value);
  }
  stat += "\n";
  const auto figures = parse_stat(stat, 1'600'000'000, 100, 4096);
  ASSERT_TRUE(figures);
  EXPECT_DOUBLE_EQ(figures->cpu_seconds, 3.0);
  EXPECT_DOUBLE_EQ(figures->resident_bytes, 3 * 4096);
  EXPECT_DOUBLE_EQ(figures->start_time_seconds, 1'600'000'010);

  for (const std::string& bad : {std::string("4242 no name"), std::string("1 (x) S 1 2 3"),
                                 stat.substr(0, stat.size() / 3)}) {
    EXPECT_FALSE(parse_stat(bad, 0, 100, 4096)) << bad;
  }
  EXPECT_EQ(parse_boot_time("cpu 1 2\nbtime 1600000000\nprocesses 5\n"), 1'600'000'000);
  EXPECT_FALSE(parse_boot_time("cpu 1 2\n"));
}

TEST(MetricsProcessFigures, ThisProcessReadsAsRunning) {
  const auto figures = read_process_figures();
  ASSERT_TRUE(figures);
  EXPECT_GT(figures->resident_bytes, 0);
  EXPECT_GE(figures->open_fds, 3) << "at least the standard streams";
  EXPECT_GE(figures->max_fds, figures->open_fds);
  EXPECT_GT(figures->start_time_seconds, 1'000'000'000);
}

}  // namespace
}  // namespace nprh::metrics
