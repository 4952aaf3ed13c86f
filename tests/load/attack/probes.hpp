#pragma once
// What the attack run watches while an attack goes on: callers with the token that keep
// calling (one on a connection held for the whole run, as a coordinator keeps it, and one that
// opens a new connection for every call), and the daemon's resident set, sampled. Figures are
// taken per phase: begin() starts one, end() returns what was seen since.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "callers.hpp"

namespace nprh::attack {

struct CallFigures {
  std::size_t calls = 0;
  std::size_t failures = 0;
  double p50_ms = 0;
  double p99_ms = 0;
  double max_ms = 0;
  std::string first_failure;  // the first wrong answer's description
};

// Calls CanTakeJob and JobStatus of an unknown job in turn, about every `interval`, each
// bounded by the caller's time-out; a wrong answer or a time-out is a failure.
class TokenCaller {
 public:
  enum class Connection { held, fresh_per_call };
  TokenCaller(clients::FrontEnd front_end, std::string address, std::string token,
              Connection connection, std::chrono::milliseconds interval);
  TokenCaller(const TokenCaller&) = delete;
  TokenCaller& operator=(const TokenCaller&) = delete;
  ~TokenCaller();

  void begin();
  // Waits for the call in progress (at most its time-out), so that a call stuck during the
  // phase counts in it.
  CallFigures end();

 private:
  struct Call {
    double ms;
    bool ok;
  };
  void loop();

  clients::FrontEnd front_end_;
  std::string address_;
  std::string token_;
  Connection connection_;
  std::chrono::milliseconds interval_;
  std::mutex mutex_;
  std::vector<Call> calls_;
  std::string first_failure_;
  std::uint64_t finished_ = 0;  // calls completed since the start, under mutex_
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Samples the resident set of `pid` every few milliseconds, and its open descriptors (the
// connections it holds) every 100 ms; peaks per phase.
class RssSampler {
 public:
  explicit RssSampler(pid_t pid);
  RssSampler(const RssSampler&) = delete;
  RssSampler& operator=(const RssSampler&) = delete;
  ~RssSampler();

  void begin();
  [[nodiscard]] std::size_t peak_kib() const { return peak_kib_; }
  [[nodiscard]] std::size_t peak_descriptors() const { return peak_descriptors_; }

 private:
  pid_t pid_;
  std::atomic<std::size_t> peak_kib_{0};
  std::atomic<std::size_t> peak_descriptors_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace nprh::attack
