#include "service/process.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/close_range.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <utility>

#include "common/os_error.hpp"
#include "log/log.hpp"
#include "metrics/counts.hpp"

extern char** environ;

namespace nprh {
namespace {

std::int32_t exit_code_of(const siginfo_t& info) noexcept {
  if (info.si_code == CLD_EXITED) return info.si_status;
  return 128 + info.si_status;  // CLD_KILLED, CLD_DUMPED
}

// What the child needs between clone and exec, all prepared by the parent: the child only
// makes system calls and never allocates.
struct ChildStart {
  const char* program;
  char* const* argv;
  char* const* envp;
  rlimit descriptor_limit;
  bool restore_descriptor_limit;
  // Set by the child when a step fails; the parent reads it once the child has exited. The
  // child shares the parent's memory and the parent waits meanwhile (CLONE_VM|CLONE_VFORK).
  int error;
};

// The start-time descriptor limit, which children get back; set once at start, before any
// thread, and only read afterwards.
rlimit g_original_descriptor_limit{};
bool g_descriptor_limit_raised = false;

// The kernel's own sigaction layout, for rt_sigaction.
struct KernelSigaction {
  void* handler;
  unsigned long flags;
  void* restorer;
  unsigned long mask;
};
constexpr unsigned long kKernelSigsetSize = sizeof(unsigned long);

// Ends the child that could not exec, leaving the error for the parent.
[[noreturn]] __attribute__((no_sanitize("address", "thread", "undefined"))) void give_up(
    ChildStart* start, long result) {
  start->error = result < 0 ? errno : EIO;
  ::syscall(SYS_exit_group, 127);
  __builtin_unreachable();
}

// Runs in the child, on its own small stack, in the parent's memory. Only raw system calls:
// the C library's wrappers (and a sanitizer's interceptors of them) keep process-wide state
// that belongs to the parent. Never returns: it execs or exits.
__attribute__((no_sanitize("address", "thread", "undefined"))) int start_child(void* argument) {
  auto* start = static_cast<ChildStart*>(argument);
  // Every handler back to its default before the mask opens, so that no handler of the
  // daemon's runs here; SIG_IGN would also survive the exec (the daemon ignores SIGPIPE).
  const KernelSigaction default_action{nullptr /* SIG_DFL */, 0, nullptr, 0};
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    if (signal_number == SIGKILL || signal_number == SIGSTOP) continue;
    ::syscall(SYS_rt_sigaction, signal_number, &default_action, nullptr, kKernelSigsetSize);
  }
  // The child starts on the daemon's descriptor table (CLONE_FILES). Unsharing it while
  // closing everything above 2 makes the kernel copy the three standard streams alone: a copy
  // of the whole table, then closing each entry, would cost every launch in proportion to the
  // descriptors the daemon holds, one pidfd per running job. Descriptors the daemon opened
  // without close-on-exec stay behind as well.
  if (long r = ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_UNSHARE); r != 0) give_up(start, r);
  if (start->restore_descriptor_limit) {
    if (long r = ::syscall(SYS_prlimit64, 0, RLIMIT_NOFILE, &start->descriptor_limit, nullptr);
        r != 0)
      give_up(start, r);
  }
  // The daemon's lower score must not protect runners and jobs: the kernel should choose them
  // first. Best effort: where /proc cannot be written the runner starts all the same.
  const long adjustment =
      ::syscall(SYS_openat, AT_FDCWD, "/proc/self/oom_score_adj", O_WRONLY | O_CLOEXEC);
  if (adjustment >= 0) {
    ::syscall(SYS_write, adjustment, "0", 1);
    ::syscall(SYS_close, adjustment);
  }
  const unsigned long nothing_blocked = 0;
  if (long r =
          ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &nothing_blocked, nullptr, kKernelSigsetSize);
      r != 0)
    give_up(start, r);
  give_up(start, ::syscall(SYS_execve, start->program, start->argv, start->envp));
}

using CloneFunction = int (*)(int (*)(void*), void*, int, void*, ...);

// The C library's clone. The thread sanitizer's interceptor of clone takes every clone for a
// fork and redoes its bookkeeping in the child; a child that shares the parent's memory
// undoes the parent's, whose synchronisation then goes unseen. The child runs uninstrumented
// code only, so sanitized builds call the C library directly.
CloneFunction c_library_clone() {
#if defined(__SANITIZE_THREAD__)
  static const CloneFunction found = [] {
    void* const libc = ::dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
    void* const symbol = libc != nullptr ? ::dlsym(libc, "clone") : nullptr;
    return symbol != nullptr ? reinterpret_cast<CloneFunction>(symbol) : &::clone;
  }();
  return found;
#else
  return &::clone;
#endif
}

// Blocks every signal of the calling thread while it lives: the child starts with the
// parent's mask, and no handler of the daemon's may run in it before it has reset them.
class AllSignalsBlocked {
 public:
  AllSignalsBlocked() noexcept {
    sigset_t all;
    sigfillset(&all);
    ok_ = ::pthread_sigmask(SIG_SETMASK, &all, &previous_) == 0;
  }
  AllSignalsBlocked(const AllSignalsBlocked&) = delete;
  AllSignalsBlocked& operator=(const AllSignalsBlocked&) = delete;
  ~AllSignalsBlocked() {
    if (ok_) ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }

 private:
  sigset_t previous_{};
  bool ok_ = false;
};

// The child's stack: it only makes system calls, a few KiB are plenty. Each thread that
// starts children keeps one for all of them: the thread waits in the clone until its child
// has exec'd or exited, so no two children ever use it at once. Mapping and unmapping one per
// start would cost two changes of the address space that every thread of the daemon shares,
// and the unmapping a flush of the other processors' TLBs.
class ChildStack {
 public:
  static constexpr std::size_t kSize = 64 * 1024;
  ChildStack() = default;
  ChildStack(const ChildStack&) = delete;
  ChildStack& operator=(const ChildStack&) = delete;
  ~ChildStack() {
    if (base_ != MAP_FAILED) ::munmap(base_, kSize);
  }

  // The calling thread's stack, mapped at its first use; nullptr, with errno set, when it
  // cannot be (a later call tries again).
  static ChildStack* of_this_thread() noexcept {
    thread_local ChildStack stack;
    if (stack.base_ == MAP_FAILED) {
      stack.base_ = ::mmap(nullptr, kSize, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
      if (stack.base_ == MAP_FAILED) return nullptr;
    }
    return &stack;
  }

  // Stacks grow down: the child starts at the top.
  [[nodiscard]] void* top() const noexcept { return static_cast<char*>(base_) + kSize; }

 private:
  void* base_ = MAP_FAILED;
};

std::vector<char*> c_strings(const std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  pointers.reserve(strings.size() + 1);
  for (const auto& s : strings) pointers.push_back(const_cast<char*>(s.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), pidfd_(std::exchange(other.pidfd_, -1)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    close();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::exchange(other.pidfd_, -1);
  }
  return *this;
}

Child::~Child() {
  close();
}

void Child::close() noexcept {
  if (pidfd_ >= 0) ::close(pidfd_);
  pidfd_ = -1;
  pid_ = -1;
}

std::optional<pid_t> Child::pid() const noexcept {
  if (pid_ <= 0) return std::nullopt;
  return pid_;
}

boost::asio::awaitable<boost::system::result<std::int32_t>> Child::wait() {
  if (pid_ <= 0) co_return system_error_code(ECHILD);
  // The pidfd turns readable once the process has exited; the descriptor object only borrows
  // it for the wait, the handle keeps owning it.
  boost::asio::posix::stream_descriptor readiness(co_await boost::asio::this_coro::executor);
  boost::system::error_code assigned;
  readiness.assign(pidfd_, assigned);
  if (assigned) co_return assigned;
  struct Release {
    boost::asio::posix::stream_descriptor& descriptor;
    ~Release() { descriptor.release(); }
  } release{readiness};

  for (;;) {
    siginfo_t info{};
    if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_), &info,
                 WEXITED | WNOHANG) != 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      if (error == ECHILD) pid_ = -1;
      co_return system_error_code(error);
    }
    if (info.si_pid != 0) {
      pid_ = -1;
      metrics::count_runner_exit(info.si_code != CLD_EXITED ? metrics::RunnerExit::signal
                                 : info.si_status == 0      ? metrics::RunnerExit::zero
                                                            : metrics::RunnerExit::nonzero);
      co_return exit_code_of(info);
    }
    auto [ec] = co_await readiness.async_wait(boost::asio::posix::descriptor_base::wait_read,
                                              boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return ec;
  }
}

void raise_descriptor_limit() noexcept {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  rlimit raised = limit;
  raised.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) return;
  g_original_descriptor_limit = limit;
  g_descriptor_limit_raised = true;
}

boost::system::result<Child> spawn_child(const std::string& program,
                                         const std::vector<std::string>& argv,
                                         const std::vector<std::string>& environment) {
  auto argv_pointers = c_strings(argv);
  auto env_pointers = c_strings(environment);
  ChildStack* const stack = ChildStack::of_this_thread();
  if (stack == nullptr) return system_error_code(errno);
  ChildStart start{program.c_str(),           argv_pointers.data(),
                   env_pointers.data(),       g_original_descriptor_limit,
                   g_descriptor_limit_raised, 0};
  int pidfd = -1;
  pid_t pid = -1;
  {
    AllSignalsBlocked blocked;
    // The calling thread waits here until the child has exec'd or exited; the pidfd comes
    // with the child, so it can never name another process.
    pid = c_library_clone()(start_child, stack->top(),
                            CLONE_VM | CLONE_VFORK | CLONE_FILES | CLONE_PIDFD | SIGCHLD, &start,
                            &pidfd);
  }
  if (pid < 0) return system_error_code(errno);
  if (start.error != 0) {
    // The child exited without exec: reap it, and report why it could not start.
    siginfo_t info{};
    while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED) !=
               0 &&
           errno == EINTR) {
    }
    ::close(pidfd);
    return system_error_code(start.error);
  }
  return Child(pid, pidfd);
}

std::vector<std::string> environment_without(std::string_view name) {
  std::vector<std::string> result;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    if (text.size() > name.size() && text.substr(0, name.size()) == name &&
        text[name.size()] == '=') {
      continue;
    }
    result.emplace_back(text);
  }
  return result;
}

boost::asio::awaitable<void> terminate(Child child) {
  const auto pid = child.pid();
  if (!pid) {
    log::event(log::Level::warn, log::kTargetProcess, "Child process was already terminated");
    co_return;
  }
  if (::kill(*pid, SIGTERM) != 0) {
    log::event(log::Level::warn, log::kTargetProcess,
               fmt::format("Error sending SIGTERM to process {}: {}", *pid,
                           os_error_name_and_description(errno)));
  }
  const auto reaped = co_await child.wait();
  if (!reaped && reaped.error() != boost::asio::error::operation_aborted) {
    log::event(log::Level::warn, log::kTargetProcess,
               fmt::format("Error reaping process {}: {}", *pid, os_error_text(reaped.error())));
  }
}

}  // namespace nprh
