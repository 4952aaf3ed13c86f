#include "metrics/exposition.hpp"

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <array>
#include <sstream>
#include <vector>

#include "common/status_names.hpp"

namespace nprh::metrics {
namespace {

constexpr std::array<std::string_view, kOperations> kOperationLabels{
    "can_take_job", "launch_job", "job_status", "forget_job", "other"};
static_assert(kStatusCodes == kStatusCodeNames.size());
constexpr std::array<std::string_view, kHttpAnswers> kHttpAnswerLabels{
    "HTTP_400", "HTTP_404", "HTTP_405", "HTTP_413", "HTTP_415", "HTTP_431", "HTTP_501",
};
constexpr std::array<std::string_view, kCloseReasons> kCloseLabels{
    "evicted",      "refused_at_limit",       "write_stall",
    "hold_stalled", "authorization_failures", "header_decoding",
    "account_full", "handshake_timeout",      "drain_unarrived"};

std::string name(std::string_view suffix) {
  std::string text(kPrefix);
  text += suffix;
  return text;
}

std::string text(std::string_view view) {
  return std::string(view);
}

template <std::size_t N, class Value>
void add_counters(prometheus::Registry& registry, std::string_view family, std::string_view help,
                  std::string_view label_name, const std::array<std::string_view, N>& labels,
                  const std::array<Value, N>& values) {
  auto& built = prometheus::BuildCounter().Name(name(family)).Help(text(help)).Register(registry);
  for (std::size_t i = 0; i < N; ++i) {
    built.Add({{text(label_name), text(labels[i])}}).Increment(static_cast<double>(values[i]));
  }
}

template <std::size_t N>
void add_gauges(prometheus::Registry& registry, std::string_view family, std::string_view help,
                std::string_view label_name, const std::array<std::string_view, N>& labels,
                const std::array<std::int64_t, N>& values) {
  auto& built = prometheus::BuildGauge().Name(name(family)).Help(text(help)).Register(registry);
  for (std::size_t i = 0; i < N; ++i) {
    built.Add({{text(label_name), text(labels[i])}}).Set(static_cast<double>(values[i]));
  }
}

void add_process_gauge(prometheus::Registry& registry, const char* family, const char* help,
                       double value) {
  prometheus::BuildGauge().Name(family).Help(help).Register(registry).Add({}).Set(value);
}

}  // namespace

std::string_view label(Operation operation) noexcept {
  return kOperationLabels[static_cast<std::size_t>(operation)];
}

std::string_view call_code_label(std::size_t code) noexcept {
  if (code < kStatusCodes) return kStatusCodeNames[code];
  return code < kCallCodes ? kHttpAnswerLabels[code - kStatusCodes] : std::string_view();
}

std::string render(const Snapshot& snapshot, const std::optional<ProcessFigures>& process,
                   std::string_view version) {
  prometheus::Registry registry;

  auto& calls = prometheus::BuildCounter()
                    .Name(name("calls_total"))
                    .Help("Calls answered, by operation and the code they were answered with")
                    .Register(registry);
  for (std::size_t op = 0; op < kOperations; ++op) {
    for (std::size_t code = 0; code < kCallCodes; ++code) {
      calls.Add({{"operation", text(kOperationLabels[op])}, {"code", text(call_code_label(code))}})
          .Increment(static_cast<double>(snapshot.calls[op][code]));
    }
  }

  prometheus::Histogram::BucketBoundaries bounds;
  for (const auto ns : kDurationBounds) bounds.push_back(static_cast<double>(ns) / 1e9);
  auto& durations = prometheus::BuildHistogram()
                        .Name(name("call_duration_seconds"))
                        .Help("Time from a call's request to its answer, by operation")
                        .Register(registry);
  for (std::size_t op = 0; op < kOperations; ++op) {
    const auto& figures = snapshot.durations[op];
    const std::vector<double> increments(figures.buckets.begin(), figures.buckets.end());
    durations.Add({{"operation", text(kOperationLabels[op])}}, bounds)
        .ObserveMultiple(increments, static_cast<double>(figures.sum_ns) / 1e9);
  }

  add_counters<2>(registry, "launches_total", "Runner launches, by whether the runner started",
                  "result", {"started", "failed"}, snapshot.launches);
  add_counters<3>(registry, "runner_exits_total", "Runner children ended, by how they ended",
                  "outcome", {"zero", "nonzero", "signal"}, snapshot.runner_exits);
  add_gauges<2>(registry, "jobs", "Entries of the job registry, by state", "state",
                {"running", "ended"}, snapshot.jobs);
  add_gauges<2>(registry, "connections",
                "Open connections of the front end, by whether one of their requests "
                "presented the token",
                "state", {"authorized", "unauthorized"}, snapshot.connections);
  add_counters(registry, "connections_closed_total",
               "Connections the daemon closed or refused on its own, by reason", "reason",
               kCloseLabels, snapshot.closes);
  add_counters<2>(registry, "budget_refusals_total",
                  "Requests refused for want of room in a caller budget, by budget", "budget",
                  {"without_token", "all"}, snapshot.budget_refusals);
  add_counters<2>(registry, "log_lines_dropped_total", "Log lines left out, by reason", "reason",
                  {"output_stalled", "without_token"}, snapshot.dropped_lines);
  prometheus::BuildGauge()
      .Name(name("build_info"))
      .Help("Always 1; the daemon's version as a label")
      .Register(registry)
      .Add({{"version", text(version)}})
      .Set(1);

  if (process) {
    prometheus::BuildCounter()
        .Name("process_cpu_seconds_total")
        .Help("Total user and system CPU time spent in seconds.")
        .Register(registry)
        .Add({})
        .Increment(process->cpu_seconds);
    add_process_gauge(registry, "process_resident_memory_bytes", "Resident memory size in bytes.",
                      process->resident_bytes);
    add_process_gauge(registry, "process_open_fds", "Number of open file descriptors.",
                      process->open_fds);
    add_process_gauge(registry, "process_max_fds", "Maximum number of open file descriptors.",
                      process->max_fds);
    add_process_gauge(registry, "process_start_time_seconds",
                      "Start time of the process since unix epoch in seconds.",
                      process->start_time_seconds);
  }

  std::ostringstream out;
  prometheus::TextSerializer().Serialize(out, registry.Collect());
  return std::move(out).str();
}

std::string render_current(std::string_view version) {
  return render(snapshot(), read_process_figures(), version);
}

}  // namespace nprh::metrics
