#include "service/job_registry.hpp"

#include <fmt/format.h>

#include <string_view>
#include <utility>

#include "common/debug_text.hpp"
#include "metrics/counts.hpp"
#include "service/proto_text.hpp"

namespace nprh {
bool job_less(const nimbrel::runner::Job& a, const nimbrel::runner::Job& b) noexcept {
  // char_traits<char> compares as unsigned char, so bytes above 0x7f sort after ASCII.
  const int names = std::string_view(a.runner_name()).compare(b.runner_name());
  if (names != 0) return names < 0;
  return a.job_id() < b.job_id();
}

bool operator<(const WrappedJob& a, const WrappedJob& b) noexcept {
  return job_less(a.job_, b.job_);
}

// Compares the same two fields as job_less, so equality agrees with the map's order.
bool operator==(const WrappedJob& a, const WrappedJob& b) noexcept {
  return a.job_.runner_name() == b.job_.runner_name() && a.job_.job_id() == b.job_.job_id();
}

std::string render(const WrappedJob& key) {
  return fmt::format("WrappedJob({})", render(key.job()));
}

void JobRegistry::child_started(const nimbrel::runner::Job& job) {
  const Writing hold(*this);
  auto [it, inserted] = entries_.try_emplace(WrappedJob(job));
  Entry& entry = it->second;
  if (inserted || !entry.status.running()) {
    if (!inserted) metrics::count_jobs(metrics::JobState::ended, -1);
    metrics::count_jobs(metrics::JobState::running, +1);
  }
  entry.status.set_running(true);
  entry.status.set_exit_code(0);
  ++entry.live_children;
}

void JobRegistry::child_ended(const WrappedJob& key, std::int32_t exit_code) {
  const Writing hold(*this);
  auto it = entries_.find(key);
  if (it == entries_.end()) return;
  Entry& entry = it->second;
  if (entry.live_children > 0) --entry.live_children;
  if (entry.live_children > 0) return;
  if (entry.status.running()) {
    metrics::count_jobs(metrics::JobState::running, -1);
    metrics::count_jobs(metrics::JobState::ended, +1);
  }
  entry.status.set_running(false);
  entry.status.set_exit_code(exit_code);
}

std::optional<nimbrel::runner::PaasResourceJobStatus> JobRegistry::status(
    const nimbrel::runner::Job& job) {
  RwLock::Read hold(lock_);
  auto it = entries_.find(job);
  if (it == entries_.end()) return std::nullopt;
  // The status is copied out before the lock is released.
  return it->second.status;
}

ForgetOutcome JobRegistry::forget(const nimbrel::runner::Job& job) {
  const Writing hold(*this);
  auto it = entries_.find(job);
  if (it == entries_.end()) return ForgetOutcome::absent;
  if (it->second.status.running()) return ForgetOutcome::still_running;
  entries_.erase(it);
  metrics::count_jobs(metrics::JobState::ended, -1);
  return ForgetOutcome::removed;
}

std::size_t JobRegistry::size() {
  RwLock::Read hold(lock_);
  return entries_.size();
}

std::string JobRegistry::debug_string() {
  struct Rendered {
    std::uint64_t version = 0;  // no registry's
    std::string text;
  };
  thread_local Rendered last;
  if (writer_holds_.load()) return "<locked>";
  if (version_.load() == last.version) return last.text;
  RwLock::TryRead hold(lock_);
  if (!hold.owns_lock()) return "<locked>";
  BoundedList list(kShownBytes);
  std::size_t shown = 0;
  for (const auto& [key, entry] : entries_) {
    if (!list.add(fmt::format("{}: {}", render(key), render(entry.status)))) break;
    ++shown;
  }
  last.text = std::move(list).finish(entries_.size() - shown);
  last.version = version_.load();
  return last.text;
}

namespace {
// Versions of every registry of the process, so that none shares one with another.
std::atomic<std::uint64_t> g_versions{0};
}  // namespace

JobRegistry::JobRegistry() : version_(g_versions.fetch_add(1) + 1) {}

JobRegistry::Writing::Writing(JobRegistry& registry) noexcept
    : registry_(registry), hold_(registry.lock_) {
  registry_.writer_holds_.store(true);
}

JobRegistry::Writing::~Writing() {
  registry_.version_.store(g_versions.fetch_add(1) + 1);
  registry_.writer_holds_.store(false);
}

}  // namespace nprh
