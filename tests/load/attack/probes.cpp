#include "load/attack/probes.hpp"

#include <algorithm>
#include <cmath>

#include "load/load_support.hpp"
#include "support/wait.hpp"

namespace nprh::attack {

namespace {

using Clock = std::chrono::steady_clock;

// Short enough that a starved caller shows within a phase, long enough that a busy machine
// does not look like starvation.
constexpr auto kCallTimeout = std::chrono::seconds(5);

double percentile(const std::vector<double>& sorted, double share) {
  if (sorted.empty()) return 0;
  const auto index =
      static_cast<std::size_t>(std::ceil(share * static_cast<double>(sorted.size())));
  return sorted[std::min(sorted.size(), std::max<std::size_t>(index, 1)) - 1];
}

bool answered_right(const clients::Reply& reply, bool status_call) {
  return status_call ? test::is_no_such_job(reply) : reply.answered_with(0);
}

}  // namespace

TokenCaller::TokenCaller(clients::FrontEnd front_end, std::string address, std::string token,
                         Connection connection, std::chrono::milliseconds interval)
    : front_end_(front_end),
      address_(std::move(address)),
      token_(std::move(token)),
      connection_(connection),
      interval_(interval),
      thread_([this] { loop(); }) {}

TokenCaller::~TokenCaller() {
  stop_ = true;
  thread_.join();
}

void TokenCaller::loop() {
  const clients::CallerOptions options{.timeout = kCallTimeout};
  std::unique_ptr<clients::Caller> held;
  auto next = Clock::now();
  for (std::uint64_t n = 0; !stop_; ++n) {
    const bool status_call = n % 2 == 1;
    const auto start = Clock::now();
    std::unique_ptr<clients::Caller> fresh;
    clients::Caller* caller = nullptr;
    if (connection_ == Connection::held) {
      if (!held) held = clients::make_caller(front_end_, address_, token_, options);
      caller = held.get();
    } else {
      fresh = clients::make_caller(front_end_, address_, token_, options);
      caller = fresh.get();
    }
    const clients::Reply reply =
        status_call ? caller->job_status("attack-probe", n) : caller->can_take_job();
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    const bool ok = answered_right(reply, status_call);
    // A held REST connection that the daemon closed is opened again by the next call.
    if (!ok && connection_ == Connection::held) held.reset();
    {
      std::lock_guard lock(mutex_);
      calls_.push_back({ms, ok});
      if (!ok && first_failure_.empty()) first_failure_ = reply.describe();
      ++finished_;
    }
    next = std::max(next + interval_, Clock::now() - interval_);
    while (!stop_ && Clock::now() < next)
      std::this_thread::sleep_until(std::min(next, Clock::now() + std::chrono::milliseconds(50)));
  }
}

void TokenCaller::begin() {
  std::lock_guard lock(mutex_);
  calls_.clear();
  first_failure_.clear();
}

CallFigures TokenCaller::end() {
  std::uint64_t finished_at_end = 0;
  {
    std::lock_guard lock(mutex_);
    finished_at_end = finished_;
  }
  (void)test::wait_until(
      [&] {
        std::lock_guard lock(mutex_);
        return finished_ > finished_at_end;
      },
      kCallTimeout + interval_ + std::chrono::seconds(1));
  std::lock_guard lock(mutex_);
  CallFigures figures;
  std::vector<double> ms;
  for (const Call& call : calls_) {
    ms.push_back(call.ms);
    if (!call.ok) ++figures.failures;
  }
  std::sort(ms.begin(), ms.end());
  figures.calls = ms.size();
  figures.p50_ms = percentile(ms, 0.50);
  figures.p99_ms = percentile(ms, 0.99);
  figures.max_ms = ms.empty() ? 0 : ms.back();
  figures.first_failure = first_failure_;
  return figures;
}

RssSampler::RssSampler(pid_t pid)
    : pid_(pid), thread_([this] {
        auto raise = [](std::atomic<std::size_t>& peak, std::size_t now) {
          std::size_t seen = peak;
          while (now > seen && !peak.compare_exchange_weak(seen, now)) {
          }
        };
        for (std::uint64_t n = 0; !stop_; ++n) {
          raise(peak_kib_, test::resident_kib(pid_));
          if (n % 20 == 0) raise(peak_descriptors_, test::open_descriptors(pid_));
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
      }) {}

RssSampler::~RssSampler() {
  stop_ = true;
  thread_.join();
}

void RssSampler::begin() {
  peak_kib_ = test::resident_kib(pid_);
  peak_descriptors_ = test::open_descriptors(pid_);
}

}  // namespace nprh::attack
