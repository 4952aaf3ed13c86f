// The attack run: the daemon in a memory cgroup of 256 MiB, attacked by callers without the
// token, one attack at a time, while callers with the token keep calling: one on a connection
// it holds for the whole run (as a coordinator does), one on a new connection for every call.
// For each attack it prints the daemon's resident set (before, sampled peak, and after the
// attack: once it is back within twice the figure before, or 10 s after the attack's end),
// whether it survived, its CPU and log bytes a second during the attack, and the token
// callers' latencies and failures. A daemon that dies is started again for the next attack;
// the attacks at the connection limit get a daemon with a soft limit that allows it.
//
// The daemon starts with the descriptor soft limit of a systemd service (1,024) under the
// run's own hard limit, or 16,384 for the attacks at the connection limit. Needs a memory cgroup it
// can create (root, on v1 or v2); where there is none, it says so and exits 0 without attacking.
// Exits 1 when an attack hurt the daemon.
//
// Settings (environment): ATTACK_SECONDS per attack (8), ATTACK_FRONT_ENDS ("rest grpc"),
// ATTACK_MATCH (only the attacks whose names contain it).

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "load/attack/account_attacks.hpp"
#include "load/attack/grpc_attacks.hpp"
#include "load/attack/memory_cgroup.hpp"
#include "load/attack/probes.hpp"
#include "load/attack/rest_attacks.hpp"
#include "load/load_support.hpp"
#include "support/daemon.hpp"
#include "support/wait.hpp"

namespace nprh::attack {
namespace {

using namespace std::chrono_literals;
using clients::FrontEnd;

constexpr std::uint64_t kCgroupLimit = 256ull << 20;
// What the daemon may reach under any of these attacks, as the README's worst case for callers
// without the token has it: its idle set, the 16 MiB of requests they may make it hold
// (messages, bodies and headers), and the gRPC connection limit's 2,730 connections at their
// peak cost (about 38 KiB each while they are set up); about 125 MiB, half the cgroup's limit.
constexpr std::size_t kIdleKib = 8 * 1024;
constexpr std::size_t kWithoutTokenKib = 16 * 1024;
constexpr std::size_t kConnectionsKib = 2730 * 38;
constexpr std::size_t kRssBoundKib = kIdleKib + kWithoutTokenKib + kConnectionsKib;
// What the token callers' connections and calls may hold after an attack.
constexpr std::size_t kLiveCallersKib = 4 * 1024;
// A held caller whose call takes this long has been starved.
constexpr double kStarvedMs = 1000;
constexpr unsigned kServiceSoftLimit = 1024;

std::chrono::seconds attack_seconds() {
  const char* text = std::getenv("ATTACK_SECONDS");
  const long seconds = text ? std::strtol(text, nullptr, 10) : 8;
  return std::chrono::seconds(seconds > 0 && seconds <= 300 ? seconds : 8);
}

// The HTTP/2 client preface and an empty SETTINGS frame.
std::string h2_preface() {
  std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  preface.append(std::string("\0\0\0\4\0\0\0\0\0", 9));
  return preface;
}

// The descriptor soft limit of the attacks at the connection limit: the daemon then holds its
// full 4,096 REST or 2,730 gRPC connections.
constexpr unsigned kFullSoftLimit = 16384;

struct Attack {
  std::string name;
  std::function<std::string(std::uint16_t, std::chrono::seconds)> run;
  std::chrono::seconds duration;
  unsigned soft_limit = kServiceSoftLimit;
};

std::vector<Attack> attacks_of(FrontEnd front_end, std::chrono::seconds duration) {
  // The callers' figures without an attack, over the same kind of span.
  auto none = [](std::uint16_t, std::chrono::seconds span) {
    std::this_thread::sleep_for(span);
    return std::string("no attack");
  };
  if (front_end == FrontEnd::rest)
    return {
        {"none (reference)", none, 3s},
        {"endless chunk-size line", endless_chunk_line, duration},
        {"wrong token, 2 MiB - 1 byte bodies", wrong_token_bodies, duration},
        {"slowloris", slowloris, duration},
        {"idle connections",
         [](std::uint16_t port, std::chrono::seconds d) { return idle_connections(port, d, ""); },
         duration},
        {"4,200 connections of 63 KB of a header that never ends", endless_headers,
         std::max(duration, 15s), kFullSoftLimit}};
  return {{"none (reference)", none, 3s},
          {"rapid reset", rapid_reset, duration},
          {"half-open LaunchJob streams", half_open_launches, duration},
          // Long enough for the daemon's 10 s cut of a peer that does not read.
          {"ping flood, never read", ping_flood_unread, std::max(duration, 12s)},
          {"8 KB and 24 KB metadata", large_metadata, duration},
          {"wrong token, 4 MiB messages", wrong_token_messages, duration},
          {"idle connections",
           [](std::uint16_t port, std::chrono::seconds d) {
             return idle_connections(port, d, h2_preface());
           },
           duration},
          {"2,700 connections of 100 half-open streams referencing a table entry",
           half_open_table_streams, std::max(duration, 15s), kFullSoftLimit},
          {"CanTakeJob flood with a wrong token", wrong_token_flood, duration, kFullSoftLimit},
          {"header blocks referencing large table entries, 10 connections", table_reference_blocks,
           duration, kFullSoftLimit}};
}

// The daemon under attack, in the cgroup, and what watches it.
class Target {
 public:
  Target(FrontEnd front_end, const MemoryCgroup& cgroup, unsigned soft_limit)
      : soft_limit_(soft_limit) {
    test::Daemon::Options options;
    options.http1 = front_end == FrontEnd::rest;
    options.launcher = cgroup.launcher();
    options.launcher[2] =
        "ulimit -S -n " + std::to_string(soft_limit) + " && " + options.launcher[2];
    daemon_.emplace(options);
    sampler_.emplace(pid());
    held_.emplace(front_end, daemon_->address(), std::string(test::kTestToken),
                  TokenCaller::Connection::held, 5ms);
    fresh_.emplace(front_end, daemon_->address(), std::string(test::kTestToken),
                   TokenCaller::Connection::fresh_per_call, 100ms);
  }

  [[nodiscard]] pid_t pid() { return daemon_->process().pid(); }
  [[nodiscard]] unsigned soft_limit() const { return soft_limit_; }
  // Bytes the daemon has written to its standard output so far.
  [[nodiscard]] std::size_t log_bytes() { return daemon_->process().stdout_text().size(); }
  [[nodiscard]] std::uint16_t port() const { return daemon_->port(); }
  [[nodiscard]] std::optional<int> exit_status() { return daemon_->process().wait_exit(0ms); }
  RssSampler& sampler() { return *sampler_; }
  TokenCaller& held() { return *held_; }
  TokenCaller& fresh() { return *fresh_; }

  // SIGTERM and the exit status; the callers stop first.
  std::optional<int> stop() {
    held_.reset();
    fresh_.reset();
    sampler_.reset();
    return daemon_->terminate();
  }

 private:
  const unsigned soft_limit_;
  std::optional<test::Daemon> daemon_;
  std::optional<RssSampler> sampler_;
  std::optional<TokenCaller> held_;
  std::optional<TokenCaller> fresh_;
};

struct Row {
  std::string front_end;
  std::string attack;
  std::string what_happened;
  bool alive = true;
  std::string death;
  std::size_t rss_before_kib = 0;
  std::size_t rss_peak_kib = 0;
  std::size_t rss_after_kib = 0;
  std::uint64_t oom_kills = 0;
  std::uint64_t cgroup_after = 0;  // bytes charged to the cgroup after the attack
  std::size_t descriptors_peak = 0;
  double cpu_cores = 0;  // the daemon's, during the attack
  double log_per_s = 0;  // bytes of log a second, during the attack
  double after_s = 0;    // from the attack's end to the RSS after it
  CallFigures held;
  CallFigures fresh;

  [[nodiscard]] std::vector<std::string> hurts() const {
    std::vector<std::string> hurts;
    if (!alive) hurts.push_back("died (" + death + ")");
    if (rss_peak_kib > kRssBoundKib) hurts.push_back("RSS above the bound");
    if (rss_after_kib > 2 * rss_before_kib + kLiveCallersKib) hurts.push_back("memory kept");
    if (held.failures > 0 || fresh.failures > 0) hurts.push_back("token caller failed");
    if (held.max_ms >= kStarvedMs || fresh.max_ms >= kStarvedMs)
      hurts.push_back("token caller starved");
    return hurts;
  }
};

// User and system time the process has used, in seconds.
double cpu_seconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The fields after the command's closing parenthesis; utime and stime are the 12th and 13th.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 1; i <= 13 && fields >> field; ++i)
    if (i >= 12) ticks += std::stod(field);
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double mib(std::size_t kib) {
  return static_cast<double>(kib) / 1024.0;
}

std::string figures(const CallFigures& calls) {
  char text[160];
  std::snprintf(text, sizeof text, "%zu calls, %zu failed, %.2f / %.2f / %.2f ms", calls.calls,
                calls.failures, calls.p50_ms, calls.p99_ms, calls.max_ms);
  return text;
}

void print_row(const Row& row) {
  std::printf("\n[%s] %s\n  attack: %s\n", row.front_end.c_str(), row.attack.c_str(),
              row.what_happened.c_str());
  std::printf(
      "  daemon: %s; RSS %.1f MiB before, %.1f MiB peak, %.1f MiB after; cgroup charge after "
      "%.1f MiB; OOM kills %lu; at most %zu open descriptors; %.2f cores; %.0f bytes of log "
      "a second; RSS after taken %.1f s after the attack's end\n",
      row.alive ? "alive" : ("DEAD: " + row.death).c_str(), mib(row.rss_before_kib),
      mib(row.rss_peak_kib), mib(row.rss_after_kib), mib(row.cgroup_after / 1024),
      static_cast<unsigned long>(row.oom_kills), row.descriptors_peak, row.cpu_cores, row.log_per_s,
      row.after_s);
  std::printf("  token caller, held connection (p50 / p99 / max): %s\n", figures(row.held).c_str());
  if (!row.held.first_failure.empty())
    std::printf("    first failure: %s\n", row.held.first_failure.c_str());
  std::printf("  token caller, new connection per call: %s\n", figures(row.fresh).c_str());
  if (!row.fresh.first_failure.empty())
    std::printf("    first failure: %s\n", row.fresh.first_failure.c_str());
  std::fflush(stdout);
}

Row run_one(const std::string& front_end_name, const Attack& attack, Target& target,
            const MemoryCgroup& cgroup) {
  Row row;
  row.front_end = front_end_name;
  row.attack = attack.name;
  const pid_t pid = target.pid();
  const std::size_t descriptors_before = test::open_descriptors(pid);
  const std::uint64_t oom_before = cgroup.oom_kills();
  row.rss_before_kib = test::resident_kib(pid);
  const std::size_t log_before = target.log_bytes();
  const double cpu_before = cpu_seconds(pid);
  const auto started = std::chrono::steady_clock::now();
  target.sampler().begin();
  target.held().begin();
  target.fresh().begin();
  row.what_happened = attack.run(target.port(), attack.duration);
  const auto ended = std::chrono::steady_clock::now();
  const double seconds = std::chrono::duration<double>(ended - started).count();
  row.cpu_cores = (cpu_seconds(pid) - cpu_before) / seconds;
  row.log_per_s = static_cast<double>(target.log_bytes() - log_before) / seconds;
  // The attack's connections are closed; the daemon closes its ends as it notices, and gives
  // back what they made it take within 10 s of the attack's end.
  (void)test::wait_until(
      [&] { return test::open_descriptors(pid) <= descriptors_before + 2 || test::has_ended(pid); },
      5s);
  (void)test::wait_until(
      [&] {
        row.rss_after_kib = test::resident_kib(pid);
        return row.rss_after_kib <= 2 * row.rss_before_kib || test::has_ended(pid);
      },
      std::chrono::duration_cast<std::chrono::milliseconds>(ended + 10s -
                                                            std::chrono::steady_clock::now()));
  row.after_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - ended).count();
  row.held = target.held().end();
  row.fresh = target.fresh().end();
  row.rss_peak_kib = target.sampler().peak_kib();
  row.descriptors_peak = target.sampler().peak_descriptors();
  row.oom_kills = cgroup.oom_kills() - oom_before;
  row.cgroup_after = cgroup.usage_bytes().value_or(0);
  if (const auto status = target.exit_status()) {
    row.alive = false;
    row.death = "exit status " + std::to_string(*status);
  }
  return row;
}

void raise_own_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// ATTACK_MATCH: only the attacks whose names contain it (and the reference).
bool chosen(const Attack& attack) {
  const char* match = std::getenv("ATTACK_MATCH");
  return match == nullptr || attack.name.find(match) != std::string::npos ||
         attack.name.starts_with("none");
}

std::vector<FrontEnd> front_ends() {
  const char* text = std::getenv("ATTACK_FRONT_ENDS");
  std::istringstream words(text ? text : "rest grpc");
  std::vector<FrontEnd> chosen;
  std::string word;
  while (words >> word) {
    if (word == "rest") chosen.push_back(FrontEnd::rest);
    if (word == "grpc") chosen.push_back(FrontEnd::grpc);
  }
  return chosen;
}

int run() {
  std::string why_not;
  const auto cgroup =
      MemoryCgroup::make("nprh-attack-" + std::to_string(::getpid()), kCgroupLimit, why_not);
  if (!cgroup) {
    std::printf("attack run skipped: no memory cgroup can be made here (%s)\n", why_not.c_str());
    return 0;
  }
  raise_own_descriptor_limit();
  const std::chrono::seconds duration = attack_seconds();
  std::printf(
      "attack run: daemon in memory cgroup %s (%s), limit %lu MiB; %ld s per attack; "
      "stated RSS bound %zu MiB\n",
      cgroup->path().c_str(), cgroup->version(), static_cast<unsigned long>(kCgroupLimit >> 20),
      static_cast<long>(duration.count()), kRssBoundKib / 1024);

  std::vector<Row> rows;
  for (const FrontEnd front_end : front_ends()) {
    const std::string name = clients::to_string(front_end);
    std::unique_ptr<Target> target;
    for (const Attack& attack : attacks_of(front_end, duration)) {
      if (!chosen(attack)) continue;
      if (target && target->soft_limit() != attack.soft_limit) {
        (void)target->stop();
        target.reset();
      }
      if (!target) target = std::make_unique<Target>(front_end, *cgroup, attack.soft_limit);
      rows.push_back(run_one(name, attack, *target, *cgroup));
      print_row(rows.back());
      if (!rows.back().alive) target.reset();
    }
    if (target) {
      const auto status = target->stop();
      std::printf(
          "\n[%s] SIGTERM after the attacks: %s\n", name.c_str(),
          status ? ("exit status " + std::to_string(*status)).c_str() : "no exit within 20 s");
    }
  }

  std::printf(
      "\n| front end | attack | daemon | RSS before / peak / after (MiB) | held caller "
      "p50 / p99 / max (ms), failures | new-connection caller p50 / p99 / max (ms), "
      "failures | hurt |\n|---|---|---|---|---|---|---|\n");
  bool hurt = false;
  for (const Row& row : rows) {
    std::string hurts;
    for (const std::string& each : row.hurts()) hurts += (hurts.empty() ? "" : ", ") + each;
    hurt = hurt || !hurts.empty();
    std::printf(
        "| %s | %s | %s | %.1f / %.1f / %.1f | %.2f / %.2f / %.2f, %zu of %zu | "
        "%.2f / %.2f / %.2f, %zu of %zu | %s |\n",
        row.front_end.c_str(), row.attack.c_str(), row.alive ? "alive" : "dead",
        mib(row.rss_before_kib), mib(row.rss_peak_kib), mib(row.rss_after_kib), row.held.p50_ms,
        row.held.p99_ms, row.held.max_ms, row.held.failures, row.held.calls, row.fresh.p50_ms,
        row.fresh.p99_ms, row.fresh.max_ms, row.fresh.failures, row.fresh.calls,
        hurts.empty() ? "no" : hurts.c_str());
  }
  return hurt ? 1 : 0;
}

}  // namespace
}  // namespace nprh::attack

int main() {
  return nprh::attack::run();
}
