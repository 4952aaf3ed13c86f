#pragma once
// Runner child processes: starting one with a clean set-up, waiting for its exit without
// blocking a thread, and terminate() for shutdown. A Child owns the process id and a pidfd;
// dropping it neither kills nor reaps the process.

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace nprh {

class Child {
 public:
  Child() = default;
  Child(pid_t pid, int pidfd) noexcept : pid_(pid), pidfd_(pidfd) {}
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  // The process id, until the child has been reaped through this handle.
  [[nodiscard]] std::optional<pid_t> pid() const noexcept;

  // Waits for the child's exit and reaps it: its exit status, or 128 + the signal that ended
  // it. Fails with the system's error. Cancellable: a cancelled wait fails with
  // operation_aborted and leaves the child unreaped and the handle usable.
  boost::asio::awaitable<boost::system::result<std::int32_t>> wait();

 private:
  void close() noexcept;

  pid_t pid_ = -1;
  int pidfd_ = -1;
};

// At start, before any thread: raises the soft limit on open descriptors to the hard limit
// (every running job holds one), and keeps the limit the process had for its children.
void raise_descriptor_limit() noexcept;

// Starts `program` with `argv` (argv[0] included) and `environment` ("NAME=value" entries): the
// caller's working directory and standard streams, no other descriptor, every signal at its
// default action, nothing blocked, the caller's process group, the descriptor limit the
// process had before raise_descriptor_limit() and an OOM score adjustment of 0 (the daemon's
// own protection is not the runner's). Blocks for the start only, so it belongs on a thread
// that may block. Fails with the system's error, also that of the failed exec.
[[nodiscard]] boost::system::result<Child> spawn_child(const std::string& program,
                                                       const std::vector<std::string>& argv,
                                                       const std::vector<std::string>& environment);

// The process's environment now, without the variable `name`.
[[nodiscard]] std::vector<std::string> environment_without(std::string_view name);

// SIGTERM to the child alone, then waits for it and reaps it; no time limit, no escalation.
// Problems are logged as warnings and otherwise ignored.
boost::asio::awaitable<void> terminate(Child child);

}  // namespace nprh
