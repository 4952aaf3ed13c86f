// Request decoding: the checking decoder against the runtime's own parser on the same bodies.
#include <benchmark/benchmark.h>

#include <string>

#include "grpc/proto_decode.hpp"

namespace {

std::string launch_body(std::size_t payload_size) {
  nimbrel::runner::LaunchJobRequest request;
  request.mutable_job()->set_runner_name("linux-64");
  request.mutable_job()->set_job_id(123456789);
  request.set_specification(std::string(payload_size, 'x'));
  request.set_config("[runner]\nname = \"linux-64\"\ntoken = \"0123456789abcdef\"\n");
  return request.SerializeAsString();
}

void BM_DecodeJob(benchmark::State& state) {
  nimbrel::runner::Job job;
  job.set_runner_name("linux-64");
  job.set_job_id(123456789);
  const std::string body = job.SerializeAsString();
  for (auto _ : state) benchmark::DoNotOptimize(nprh::decode_job(body));
}
BENCHMARK(BM_DecodeJob);

void BM_DecodeLaunchJobRequest(benchmark::State& state) {
  const std::string body = launch_body(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(nprh::decode_launch_job_request(body));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_DecodeLaunchJobRequest)->Arg(64)->Arg(4096)->Arg(1 << 20);

// The runtime's parser, which also checks UTF-8 for proto3 strings: the yardstick.
void BM_RuntimeParseLaunchJobRequest(benchmark::State& state) {
  const std::string body = launch_body(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    nimbrel::runner::LaunchJobRequest request;
    benchmark::DoNotOptimize(request.ParseFromString(body));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_RuntimeParseLaunchJobRequest)->Arg(64)->Arg(4096)->Arg(1 << 20);

}  // namespace
