// The REST launch body: the one-pass reader into LaunchJobJson and its move into the launch
// request, against a full Boost.JSON parse of the same body as the yardstick.
#include <benchmark/benchmark.h>

#include <boost/json.hpp>
#include <string>

#include "http1/launch_json.hpp"

namespace {

// A body as a coordinator sends it: the payload is JSON text itself, so it arrives escaped.
std::string launch_body(std::size_t payload_size) {
  std::string specification = R"({"steps":[{"run":"make test"}],"env":{"CI":"1"}})";
  while (specification.size() < payload_size) specification += R"({"line":"\tlog \"x\""})";
  return boost::json::serialize(boost::json::object{
      {"job_id", 123456789},
      {"runner_name", "linux-64"},
      {"specification", specification},
      {"config", "[runner]\nname = \"linux-64\"\ntoken = \"0123456789abcdef\"\n"}});
}

void BM_ParseLaunchBody(benchmark::State& state) {
  const std::string body = launch_body(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(nprh::parse_launch_body(body));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ParseLaunchBody)->Arg(64)->Arg(4096)->Arg(1 << 20);

void BM_ParseLaunchBodyIntoRequest(benchmark::State& state) {
  const std::string body = launch_body(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto parsed = nprh::parse_launch_body(body);
    auto& json = parsed.value();
    benchmark::DoNotOptimize(nprh::to_launch_request(std::move(*json)));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ParseLaunchBodyIntoRequest)->Arg(64)->Arg(4096)->Arg(1 << 20);

void BM_BoostJsonParse(benchmark::State& state) {
  const std::string body = launch_body(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(boost::json::parse(body));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_BoostJsonParse)->Arg(64)->Arg(4096)->Arg(1 << 20);

}  // namespace
