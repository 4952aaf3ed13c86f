#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "metrics/counts.hpp"
#include "service/job_registry.hpp"

namespace nprh {
namespace {

nimbrel::runner::Job job(int id) {
  nimbrel::runner::Job j;
  j.set_runner_name("r");
  j.set_job_id(id);
  return j;
}

// The jobs gauge follows the registry's entries through every change of state, a relaunch of
// an ended job and a second child of a running one included.
TEST(JobRegistryMetrics, JobsGaugeReadsTheEntriesByState) {
  metrics::enable();
  JobRegistry registry;
  const auto base = metrics::snapshot().jobs;
  auto level = [&] {
    const auto now = metrics::snapshot().jobs;
    return std::vector<std::int64_t>{now[0] - base[0], now[1] - base[1]};
  };
  struct Step {
    std::string what;
    std::function<void()> act;
    std::vector<std::int64_t> running_ended;
  };
  const WrappedJob one(job(1));
  const std::vector<Step> steps{
      {"start", [&] { registry.child_started(job(1)); }, {1, 0}},
      {"second child", [&] { registry.child_started(job(1)); }, {1, 0}},
      {"one child ends", [&] { registry.child_ended(one, 0); }, {1, 0}},
      {"forget while running", [&] { (void)registry.forget(job(1)); }, {1, 0}},
      {"last child ends", [&] { registry.child_ended(one, 3); }, {0, 1}},
      {"an unknown job ends", [&] { registry.child_ended(WrappedJob(job(9)), 0); }, {0, 1}},
      {"relaunch", [&] { registry.child_started(job(1)); }, {1, 0}},
      {"ends again", [&] { registry.child_ended(one, 0); }, {0, 1}},
      {"forget", [&] { (void)registry.forget(job(1)); }, {0, 0}},
      {"forget again", [&] { (void)registry.forget(job(1)); }, {0, 0}},
  };
  for (const auto& step : steps) {
    step.act();
    EXPECT_EQ(level(), step.running_ended) << step.what;
  }
}

}  // namespace
}  // namespace nprh
