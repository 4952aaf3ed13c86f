// The cost of one event line: formatting alone, and the whole path to the descriptor (the
// writer thread writes to /dev/null) from one and from several threads; and the lines of one
// gRPC capacity query, the daemon's most frequent call, with its long fields.
#include <benchmark/benchmark.h>
#include <fcntl.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/debug_text.hpp"
#include "grpc/request_text.hpp"
#include "log/log.hpp"
#include "service/job_registry.hpp"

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

// The pieces of the service's rendering that a capacity query logs, as a daemon with no jobs
// has them.
constexpr std::string_view kConfigText =
    "Config { listen_address: 127.0.0.1:50051, nimbrel_runner_executable: "
    "\"/usr/bin/nimbrel-runner\", jobs_directory: \"/run/nimbrel-paas-runner\" }";

void append_service_text(std::string& out) {
  for (const std::string_view piece :
       {std::string_view("PaasResourceRunnerImpl { config: "), kConfigText,
        std::string_view(", jobs: {}, shutdown_token: ShutdownToken { is_cancelled: false } }")}) {
    out += piece;
  }
}

// What a grpc++ client sends with each call.
const std::vector<nprh::MetadataEntry>& client_metadata() {
  static const std::vector<nprh::MetadataEntry> metadata = {
      {"content-type", "application/grpc"},
      {"user-agent", "grpc-c++/1.51.1 grpc-c/29.0.0 (linux; chttp2)"},
      {"te", "trailers"},
      {"grpc-accept-encoding", "identity, deflate, gzip"},
      {"authorization", "Bearer 0123456789abcdef0123456789abcdef"},
  };
  return metadata;
}

// The capacity query's two nested spans: three lines, each starting with the outer span's
// fields. Arg 0 renders the fields into strings of their own first, Arg 1 writes them straight
// into the span.
void BM_CapacityQuerySpans(benchmark::State& state) {
  install_once();
  const bool written_in_place = state.range(0) != 0;
  for (auto _ : state) {
    auto spans = [](const nprh::log::Span& outer) {
      nprh::log::Span inner(Level::info, nprh::log::kTargetService, "can_take_job", {}, &outer);
      inner.event(Level::info, "Processing");
    };
    if (written_in_place) {
      const nprh::log::Span outer(Level::info, nprh::log::kTargetService, "can_take_job",
                                  {{"self", [](std::string& out) { append_service_text(out); }},
                                   {"_request", [](std::string& out) {
                                      nprh::append_grpc_request(out, client_metadata(),
                                                                "CanTakeJobRequest");
                                    }}});
      spans(outer);
    } else {
      std::string self;
      append_service_text(self);
      const nprh::log::Span outer(
          Level::info, nprh::log::kTargetService, "can_take_job",
          {{"self", std::move(self)},
           {"_request", nprh::render_grpc_request(client_metadata(), "CanTakeJobRequest")}});
      spans(outer);
    }
  }
  nprh::log::flush();
}
BENCHMARK(BM_CapacityQuerySpans)
    ->ArgName("in_place")
    ->Arg(0)
    ->Arg(1)
    ->Threads(1)
    ->Threads(2)
    ->Threads(4)
    ->UseRealTime();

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

namespace {

// The same three lines as the daemon makes them: held back by a batch and handed to the sink
// together at the query's end.
void BM_CapacityQueryBatched(benchmark::State& state) {
  install_once();
  for (auto _ : state) {
    const nprh::log::LineBatch lines;
    const nprh::log::Span outer(Level::info, nprh::log::kTargetService, "can_take_job",
                                {{"self", [](std::string& out) { append_service_text(out); }},
                                 {"_request", [](std::string& out) {
                                    nprh::append_grpc_request(out, client_metadata(),
                                                              "CanTakeJobRequest");
                                  }}});
    const nprh::log::Span inner(Level::info, nprh::log::kTargetService, "can_take_job", {}, &outer);
    inner.event(Level::info, "Processing");
  }
  nprh::log::flush();
}
BENCHMARK(BM_CapacityQueryBatched)->Threads(1)->Threads(2)->UseRealTime();

}  // namespace

namespace {

// The registry's part of the service's rendering, logged by every capacity query, with as many
// running jobs as the argument.
void BM_RegistryText(benchmark::State& state) {
  nprh::JobRegistry registry;
  for (std::int64_t id = 0; id < state.range(0); ++id) {
    nimbrel::runner::Job job;
    job.set_runner_name("runner");
    job.set_job_id(static_cast<std::uint64_t>(id));
    registry.child_started(job);
  }
  for (auto _ : state) {
    auto text = registry.debug_string();
    benchmark::DoNotOptimize(text.data());
  }
}
BENCHMARK(BM_RegistryText)->Arg(0)->Arg(1)->Arg(10'000)->Threads(1)->Threads(2)->UseRealTime();

}  // namespace
