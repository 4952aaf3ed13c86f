// What counting costs a call on its thread: its clock from request to answer and the count of
// its operation, code and duration, with counting on and off.
#include <benchmark/benchmark.h>

#include "metrics/counts.hpp"

namespace {

using namespace nprh;

void BM_CountCall(benchmark::State& state) {
  if (state.range(0) != 0) metrics::enable();
  for (auto _ : state) {
    const metrics::CallTimer timer;
    timer.count(metrics::Operation::job_status, StatusCode::not_found);
  }
}
// Off first: counting cannot be turned off again.
BENCHMARK(BM_CountCall)->Arg(0)->Arg(1);

void BM_Scrape(benchmark::State& state) {
  metrics::enable();
  for (auto _ : state) benchmark::DoNotOptimize(metrics::snapshot());
}
BENCHMARK(BM_Scrape);

}  // namespace
