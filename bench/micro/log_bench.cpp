// The cost of one event line: formatting alone, and the whole path to the descriptor (the
// writer thread writes to /dev/null) from one and from several threads.
#include <benchmark/benchmark.h>
#include <fcntl.h>

#include <chrono>
#include <string>

#include "log/log.hpp"

namespace {

using nprh::log::Level;

void BM_FormatLine(benchmark::State& state) {
  const bool colours = state.range(0) != 0;
  std::string chain;
  nprh::log::detail::append_span(chain, "launch_job", {{"job", "runner-42"}}, colours);
  std::string line;
  for (auto _ : state) {
    line.clear();
    nprh::log::detail::format_line_to(line, std::chrono::system_clock::now(), Level::info, chain,
                                      nprh::log::kTargetService, "Processing", {{"pid", "12345"}},
                                      colours);
    benchmark::DoNotOptimize(line.data());
  }
}
BENCHMARK(BM_FormatLine)->Arg(0)->Arg(1);

void install_once() {
  static const bool installed = [] {
    const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    return nprh::log::detail::install(fd, false).ok();
  }();
  if (!installed) std::abort();
}

void BM_Event(benchmark::State& state) {
  install_once();
  for (auto _ : state) {
    nprh::log::event(Level::info, nprh::log::kTargetMain, "Processing", {{"pid", "12345"}});
  }
  nprh::log::flush();
}
BENCHMARK(BM_Event)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

void BM_SpanWithCloseEvent(benchmark::State& state) {
  install_once();
  for (auto _ : state) {
    nprh::log::Span span(Level::info, nprh::log::kTargetService, "job_status",
                         {{"job", "runner-42"}});
    span.event(Level::info, "Processing");
  }
  nprh::log::flush();
}
BENCHMARK(BM_SpanWithCloseEvent);

void BM_DisabledEvent(benchmark::State& state) {
  install_once();
  for (auto _ : state) {
    nprh::log::event(Level::debug, nprh::log::kTargetMain, "never shown");
  }
}
BENCHMARK(BM_DisabledEvent);

}  // namespace

namespace {

void BM_FormatDuration(benchmark::State& state) {
  std::chrono::nanoseconds d{123'456};
  for (auto _ : state) {
    auto text = nprh::log::detail::format_duration(d);
    benchmark::DoNotOptimize(text.data());
    d += std::chrono::nanoseconds{1};
  }
}
BENCHMARK(BM_FormatDuration);

}  // namespace
