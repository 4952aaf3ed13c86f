// The job registry under contention: status queries from every thread, with one thread in
// four writing (a launch's insertion and an exit update) at the same time.
#include <benchmark/benchmark.h>

#include <string>

#include "service/job_registry.hpp"

namespace {

nimbrel::runner::Job make_job(std::uint64_t id) {
  nimbrel::runner::Job job;
  job.set_runner_name("runner-" + std::to_string(id % 8));
  job.set_job_id(id);
  return job;
}

constexpr std::uint64_t kJobs = 64;

// Filled once, before any benchmark thread runs its loop.
nprh::JobRegistry& shared_registry() {
  static nprh::JobRegistry registry;
  static const bool filled = [] {
    for (std::uint64_t id = 0; id < kJobs; ++id) registry.child_started(make_job(id));
    return true;
  }();
  (void)filled;
  return registry;
}

void BM_RegistryMixed(benchmark::State& state) {
  auto& registry = shared_registry();
  const bool writer = state.thread_index() % 4 == 3;
  std::uint64_t id = static_cast<std::uint64_t>(state.thread_index());
  for (auto _ : state) {
    const auto job = make_job(id++ % kJobs);
    if (writer) {
      registry.child_started(job);
      registry.child_ended(nprh::WrappedJob(job), 0);
    } else {
      benchmark::DoNotOptimize(registry.status(job));
    }
  }
}
BENCHMARK(BM_RegistryMixed)->ThreadRange(1, 16)->UseRealTime();

void BM_RegistryReadOnly(benchmark::State& state) {
  auto& registry = shared_registry();
  std::uint64_t id = static_cast<std::uint64_t>(state.thread_index());
  for (auto _ : state) benchmark::DoNotOptimize(registry.status(make_job(id++ % kJobs)));
}
BENCHMARK(BM_RegistryReadOnly)->ThreadRange(1, 16)->UseRealTime();

}  // namespace
