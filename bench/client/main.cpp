// The benchmark's own client. Subcommands:
//   check <grpc|rest> <host:port> <token>
//       Verifies that the server really answers: CanTakeJob is true, JobStatus of an unknown
//       job is NOT_FOUND "No such job". Load tools count any HTTP 200 as success, so the runner
//       calls this before and after every load.
//   cycle <grpc|rest> <host:port> <token> <count>
//       Runs the coordinator's launch cycle <count> times (launch, poll the status until the
//       job has ended, forget) and prints "jobs/s <rate> polls <status calls per job>". Over
//       gRPC the calls go through the lean caller (lean_grpc_caller.hpp), not grpc++.
//   fill <grpc|rest> <host:port> <token> <count>
//       Launches <count> jobs one after the other and leaves them running, as a coordinator
//       filling the daemon would; prints "first <rate> last <rate> all <rate>", the launches
//       per second of the first and the last thousand and of all of them.
//   serve <grpc|rest> <127.0.0.1:port> <token> <stderr-file> <program> [args...]
//       Starts the server in a process group of its own with its standard output on a pipe
//       that this client reads as a journal would, prints "pid <pid> first_call_us <t>" once a
//       first call was answered (over gRPC through the lean caller), then on "stop" (or end of
//       input) sends SIGTERM and prints "exit_us <t> status <exit status> dropped <log lines
//       the daemon reported dropped> left <processes left in the group>". A server that has not
//       exited 30 s after SIGTERM is killed with its group; what is left of the group once the
//       server has exited (runners that outlived it) is killed too.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "callers.hpp"
#include "lean_grpc_caller.hpp"
#include "support/loopback.hpp"

extern char** environ;

namespace nprh::bench {
namespace {

using Clock = std::chrono::steady_clock;

long long micros_since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
}

using clients::Caller;
using clients::Reply;

// `wait_for_server`: calls wait for a server that is still starting, so that its first answer
// can be timed.
std::unique_ptr<Caller> make_calls(const std::string& kind, const std::string& address,
                                   const std::string& token, bool wait_for_server = true) {
  const clients::CallerOptions options{.wait_for_server = wait_for_server};
  if (kind == "grpc") return clients::make_caller(clients::FrontEnd::grpc, address, token, options);
  if (kind == "rest") return clients::make_caller(clients::FrontEnd::rest, address, token, options);
  std::cerr << "unknown front end " << kind << "\n";
  std::exit(2);
}

int check(Caller& calls) {
  Reply capacity = calls.can_take_job();
  if (capacity.code != 0 || !capacity.can_take) {
    std::cerr << "check: CanTakeJob answered " << capacity.describe() << "\n";
    return 1;
  }
  Reply unknown = calls.job_status("bench-unknown", 18446744073709551615ull);
  if (unknown.code != 5 || unknown.message != "No such job") {
    std::cerr << "check: JobStatus of an unknown job answered " << unknown.describe() << "\n";
    return 1;
  }
  return 0;
}

int cycle(Caller& calls, long count) {
  const std::string specification = R"({"job":{"steps":[{"run":"true"}]}})";
  const std::string config = "[runner]\nname = \"bench\"\n";
  const auto start = Clock::now();
  long polls = 0;
  for (long i = 0; i < count; ++i) {
    const auto id = static_cast<std::uint64_t>(i);
    if (Reply launched = calls.launch_job("bench", id, specification, config); launched.code != 0) {
      std::cerr << "cycle: LaunchJob answered " << launched.describe() << "\n";
      return 1;
    }
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    for (;;) {
      Reply status = calls.job_status("bench", id);
      ++polls;
      if (status.code != 0) {
        std::cerr << "cycle: JobStatus answered " << status.describe() << "\n";
        return 1;
      }
      if (!status.running) {
        if (status.exit_code != 0) {
          std::cerr << "cycle: job ended with exit code " << status.exit_code << "\n";
          return 1;
        }
        break;
      }
      if (Clock::now() > deadline) {
        std::cerr << "cycle: job " << id << " still running after 10 s\n";
        return 1;
      }
    }
    if (Reply forgotten = calls.forget_job("bench", id); forgotten.code != 0) {
      std::cerr << "cycle: ForgetJob answered " << forgotten.describe() << "\n";
      return 1;
    }
  }
  const std::chrono::duration<double> elapsed = Clock::now() - start;
  std::printf("jobs/s %.1f polls %.2f\n", static_cast<double>(count) / elapsed.count(),
              static_cast<double>(polls) / static_cast<double>(count));
  return 0;
}

int fill(Caller& calls, long count) {
  constexpr long kSlice = 1000;
  const std::string specification = R"({"job":{"steps":[{"run":"wait"}]}})";
  const std::string config = "[runner]\nname = \"bench\"\n";
  const auto start = Clock::now();
  auto slice_start = start;
  double first = 0, last = 0;
  for (long i = 0; i < count; ++i) {
    const auto id = static_cast<std::uint64_t>(i);
    if (Reply launched = calls.launch_job("fill", id, specification, config); launched.code != 0) {
      std::cerr << "fill: LaunchJob " << i << " answered " << launched.describe() << "\n";
      return 1;
    }
    if ((i + 1) % kSlice == 0 || i + 1 == count) {
      const auto now = Clock::now();
      const std::chrono::duration<double> taken = now - slice_start;
      const double rate = static_cast<double>((i % kSlice) + 1) / taken.count();
      if (i < kSlice) first = rate;
      last = rate;
      slice_start = now;
    }
  }
  const std::chrono::duration<double> elapsed = Clock::now() - start;
  std::printf("first %.1f last %.1f all %.1f\n", first, last,
              static_cast<double>(count) / elapsed.count());
  return 0;
}

// Reads the server's standard output until it closes, keeping nothing but the sum of the
// counts in the daemon's "<N> log lines dropped" notices.
class OutputReader {
 public:
  explicit OutputReader(int fd) : thread_([this, fd] { read_all(fd); }) {}
  OutputReader(const OutputReader&) = delete;
  OutputReader& operator=(const OutputReader&) = delete;
  ~OutputReader() {
    if (thread_.joinable()) thread_.join();
  }

  // Waits for the end of the output (the server has exited) and returns the count.
  unsigned long long dropped() {
    thread_.join();
    return dropped_;
  }

 private:
  static constexpr std::string_view kNotice = " log lines dropped";

  // memmem skips through the text; string_view::find stops at every blank, the notice's
  // first byte, and took half of the reader's time under a gRPC load, which left the reader
  // behind the daemon's output and made the daemon drop lines.
  static std::size_t find_notice(std::string_view text, std::size_t from) {
    const void* at =
        ::memmem(text.data() + from, text.size() - from, kNotice.data(), kNotice.size());
    return at == nullptr ? std::string_view::npos
                         : static_cast<std::size_t>(static_cast<const char*>(at) - text.data());
  }

  void read_all(int fd) {
    // A notice may straddle two reads: the tail of one read is kept before the next.
    std::vector<char> buffer(1 << 16);
    std::size_t kept = 0;
    for (;;) {
      const ssize_t n = ::read(fd, buffer.data() + kept, buffer.size() - kept);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      const std::string_view text(buffer.data(), kept + static_cast<std::size_t>(n));
      std::size_t searched_to = 0;
      for (auto at = find_notice(text, 0); at != std::string_view::npos;
           at = find_notice(text, at + kNotice.size())) {
        std::size_t digits = at;
        while (digits > 0 && text[digits - 1] >= '0' && text[digits - 1] <= '9') --digits;
        dropped_ +=
            std::strtoull(std::string(text.substr(digits, at - digits)).c_str(), nullptr, 10);
        searched_to = at + kNotice.size();
      }
      kept = std::min<std::size_t>(64, text.size() - searched_to);
      std::memmove(buffer.data(), text.data() + text.size() - kept, kept);
    }
    ::close(fd);
  }

  unsigned long long dropped_ = 0;
  std::thread thread_;
};

// The port of `address`, "127.0.0.1:<port>" as the callers take it.
std::uint16_t port_of(const std::string& address) {
  return static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
}

// Waits for `pid` to exit, within `timeout`, and leaves it unreaped: while it is a zombie its
// process id, and with it the id of its group, cannot name another process.
bool wait_for_exit(pid_t pid, std::chrono::milliseconds timeout) {
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return false;
  pollfd readable{pidfd, POLLIN, 0};
  const auto deadline = Clock::now() + timeout;
  int ready = 0;
  for (auto now = Clock::now(); now < deadline; now = Clock::now()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    ready = ::poll(&readable, 1, static_cast<int>(left.count()));
    if (ready != 0 && !(ready < 0 && errno == EINTR)) break;
  }
  ::close(pidfd);
  siginfo_t info{};
  return ready > 0 && ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) == 0;
}

// The processes of the group `group` other than its leader, from /proc.
int group_members(pid_t group) {
  int members = 0;
  DIR* const processes = ::opendir("/proc");
  if (processes == nullptr) return -1;
  while (const dirent* entry = ::readdir(processes)) {
    const pid_t pid = static_cast<pid_t>(std::strtol(entry->d_name, nullptr, 10));
    if (pid <= 0 || pid == group) continue;
    std::ifstream stat("/proc/" + std::string(entry->d_name) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // "pid (name) state ppid pgrp ...": the name may hold anything but ends at the last ')'.
    const auto name_end = text.rfind(')');
    if (name_end == std::string::npos) continue;
    int process_group = 0;
    if (std::sscanf(text.c_str() + name_end + 1, " %*c %*d %d", &process_group) == 1 &&
        process_group == group) {
      ++members;
    }
  }
  ::closedir(processes);
  return members;
}

// `connect`: the caller whose first answered call is timed, made once the server accepts
// connections (it may throw while it cannot connect yet). `warm_up`: if any, called once before
// the server starts.
int serve(const std::function<std::unique_ptr<Caller>()>& connect, std::unique_ptr<Caller> warm_up,
          const std::string& address, const std::string& stderr_file, std::vector<char*> argv) {
  argv.push_back(nullptr);
  // One call that the closed port refuses at once starts the client library's own threads
  // and pollers, which grpc++ starts at its first call: that time is the client's, not the
  // server's start-up. Its channel goes at once: it would connect to the server later on its
  // own, and hold the exit's drain.
  if (warm_up) (void)warm_up->can_take_job();
  warm_up.reset();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  int output[2];
  if (::pipe2(output, O_CLOEXEC) != 0) {
    std::cerr << "serve: pipe: " << std::strerror(errno) << "\n";
    return 1;
  }
  posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderr_file.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // A group of its own, which the runners it starts share, so that what outlives it can be
  // found and killed by the group's id.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  const auto start = Clock::now();
  pid_t pid = 0;
  if (int error = ::posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ);
      error != 0) {
    std::cerr << "serve: cannot start " << argv[0] << ": " << std::strerror(error) << "\n";
    return 1;
  }
  ::close(output[1]);
  OutputReader reader(output[0]);
  // Wait for the listener with plain connects first: a gRPC channel that met a refused
  // connection backs off for longer than the server needs to start.
  const auto deadline = start + std::chrono::seconds(20);
  const std::uint16_t port = port_of(address);
  bool answered = false;
  std::unique_ptr<Caller> calls;
  while (!answered && Clock::now() < deadline) {
    if (test::accepts_connections(port)) {
      try {
        if (!calls) calls = connect();
        answered = calls->can_take_job().outcome == Reply::Outcome::answered;
      } catch (const std::exception&) {
        calls.reset();
      }
    }
    if (!answered) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  const long long first_call = micros_since(start);
  if (!answered) {
    std::cerr << "serve: no answer within 20 s\n";
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return 1;
  }
  std::printf("pid %d first_call_us %lld\n", static_cast<int>(pid), first_call);
  std::fflush(stdout);

  std::string line;
  while (std::getline(std::cin, line) && line != "stop") {
  }
  // Idle means no connection of ours either: a client library may close its connection only
  // after its channel is gone, and the server would then time a drain.
  calls.reset();
  if (!test::wait_until_connections_closed(port, std::chrono::seconds(5))) {
    std::cerr << "serve: the server still holds a connection 5 s after the client closed it\n";
  }
  const auto stop = Clock::now();
  ::kill(pid, SIGTERM);
  if (!wait_for_exit(pid, std::chrono::seconds(30))) {
    std::cerr << "serve: the server has not exited 30 s after SIGTERM\n";
    ::kill(-pid, SIGKILL);
  }
  const long long exit_time = micros_since(stop);
  // The runners hold the output too: the reader sees its end once they are gone as well.
  const int left = group_members(pid);
  if (left != 0) ::kill(-pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  const int exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::printf("exit_us %lld status %d dropped %llu left %d\n", exit_time, exit_status,
              reader.dropped(), left);
  return 0;
}

}  // namespace

}  // namespace nprh::bench

int main(int argc, char** argv) {
  using namespace nprh::bench;
  if (argc < 5) {
    std::cerr << "usage: bench_client check|cycle|fill|serve <grpc|rest> <host:port> <token> ...\n";
    return 2;
  }
  const std::string command = argv[1];
  auto calls = make_calls(argv[2], argv[3], argv[4]);
  if (command == "check") return check(*calls);
  if (command == "cycle" && argc == 6) {
    // Over gRPC the cycle's calls go through the lean caller, as lean as h2load, whose round
    // trips the cycle's limit counts.
    if (std::string_view(argv[2]) == "grpc") {
      calls.reset();
      return cycle(*make_lean_grpc_caller(argv[3], argv[4]), std::stol(argv[5]));
    }
    return cycle(*calls, std::stol(argv[5]));
  }
  if (command == "fill" && argc == 6) {
    if (std::string_view(argv[2]) == "grpc") {
      calls.reset();
      return fill(*make_lean_grpc_caller(argv[3], argv[4]), std::stol(argv[5]));
    }
    return fill(*calls, std::stol(argv[5]));
  }
  if (command == "serve" && argc >= 7) {
    const std::string address = argv[3], token = argv[4];
    std::vector<char*> program(argv + 6, argv + argc);
    // Over gRPC the first answer is timed with the lean caller as well: a client library's
    // channel set-up is the client's time, not the server's start, and the REST servers are
    // timed with a client as lean.
    if (std::string_view(argv[2]) == "grpc") {
      calls.reset();
      return serve([&] { return make_lean_grpc_caller(address, token); }, nullptr, address, argv[5],
                   std::move(program));
    }
    calls.reset();
    return serve([&] { return make_calls(argv[2], address, token); },
                 make_calls(argv[2], address, token, false), address, argv[5], std::move(program));
  }
  std::cerr << "bench_client: bad arguments\n";
  return 2;
}
