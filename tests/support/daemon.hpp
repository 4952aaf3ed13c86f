#pragma once
// Runs the real daemon binary for end-to-end tests: chosen arguments and environment, standard
// output and error captured, bounded waits for lines and for the exit.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/files.hpp"

namespace nprh::test {

using namespace std::chrono_literals;

inline constexpr std::string_view kTestToken = "test-token";

// Environment changes for a started process: set NAME to a value, or unset it (nullopt).
using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Any program, output captured; used for the daemon and for command-line cases.
class Process {
 public:
  Process(const std::string& program, const std::vector<std::string>& args, const EnvChanges& env);
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();  // SIGKILLs and reaps the process if it still runs

  [[nodiscard]] pid_t pid() const { return pid_; }
  void signal(int signal_number) const;

  // True once `needle` has appeared in standard output (or error) within `timeout`.
  [[nodiscard]] bool wait_for_stdout(std::string_view needle, std::chrono::milliseconds timeout);
  [[nodiscard]] bool wait_for_stderr(std::string_view needle, std::chrono::milliseconds timeout);

  // Exit status (128 + signal number when killed by a signal), or nullopt after `timeout`.
  [[nodiscard]] std::optional<int> wait_exit(std::chrono::milliseconds timeout);

  // Stops reading standard output after the read in progress, as a stalled journal does, so
  // that the process's writes to it block once the pipe is full; resume reads on.
  void pause_stdout();
  void resume_stdout();

  // Everything captured so far; after wait_exit returned a value, everything there was
  // (unless standard output is paused: then only what was read before).
  [[nodiscard]] std::string stdout_text();
  [[nodiscard]] std::string stderr_text();

 private:
  struct Stream {
    int fd = -1;
    std::string text;
    bool closed = false;
    bool paused = false;
    std::thread reader;
  };
  void read_loop(Stream& stream);
  bool wait_for(Stream& stream, std::string_view needle, std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  std::optional<int> exit_status_;
  std::mutex mutex_;
  std::condition_variable changed_;
  Stream out_, err_;
};

// The daemon on a free loopback port with a temporary jobs directory, token kTestToken and
// NO_COLOR=1 unless `env` says otherwise. Waits for the binding line and for the port to
// accept connections.
class Daemon {
 public:
  struct Options {
    bool http1 = false;
    std::filesystem::path runner;          // default: /bin/true
    std::filesystem::path jobs_directory;  // default: a fresh temporary directory
    std::vector<std::string> extra_args;
    EnvChanges env;
    // A command that the daemon is started through, given the daemon's path and arguments
    // after its own, which it must exec in the same process (so that pid() stays the
    // daemon's): a shell that first moves itself into a memory cgroup, for example.
    std::vector<std::string> launcher;
  };

  explicit Daemon(Options options);
  Daemon() : Daemon(Options{}) {}

  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] std::string address() const;  // "127.0.0.1:<port>"
  [[nodiscard]] const std::filesystem::path& jobs_directory() const { return jobs_dir_; }
  [[nodiscard]] Process& process() { return *process_; }

  // SIGTERM, then the exit status within `timeout`.
  [[nodiscard]] std::optional<int> terminate(std::chrono::milliseconds timeout = 20s);

 private:
  std::optional<TempDir> temp_;
  std::filesystem::path jobs_dir_;
  std::uint16_t port_ = 0;
  std::optional<Process> process_;
};

}  // namespace nprh::test
