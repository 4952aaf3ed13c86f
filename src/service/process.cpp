#include "service/process.hpp"

#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <utility>

#include "common/os_error.hpp"
#include "log/log.hpp"

extern char** environ;

namespace nprh {
namespace {

int pidfd_open(pid_t pid) noexcept {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

std::int32_t exit_code_of(const siginfo_t& info) noexcept {
  if (info.si_code == CLD_EXITED) return info.si_status;
  return 128 + info.si_status;  // CLD_KILLED, CLD_DUMPED
}

class SpawnSetup {
 public:
  SpawnSetup() noexcept {
    files_ok_ = posix_spawn_file_actions_init(&files_) == 0;
    attributes_ok_ = posix_spawnattr_init(&attributes_) == 0;
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    if (files_ok_) posix_spawn_file_actions_destroy(&files_);
    if (attributes_ok_) posix_spawnattr_destroy(&attributes_);
  }

  // The daemon ignores SIGPIPE and an ignored disposition survives exec, so every signal goes
  // back to its default; descriptors the daemon opened without close-on-exec stay behind.
  [[nodiscard]] int prepare() noexcept {
    if (!files_ok_ || !attributes_ok_) return ENOMEM;
    if (int e = posix_spawn_file_actions_addclosefrom_np(&files_, 3); e != 0) return e;
    sigset_t all;
    sigset_t none;
    sigfillset(&all);
    sigemptyset(&none);
    if (int e = posix_spawnattr_setsigdefault(&attributes_, &all); e != 0) return e;
    if (int e = posix_spawnattr_setsigmask(&attributes_, &none); e != 0) return e;
    return posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }

  const posix_spawn_file_actions_t* files() const noexcept { return &files_; }
  const posix_spawnattr_t* attributes() const noexcept { return &attributes_; }

 private:
  posix_spawn_file_actions_t files_{};
  posix_spawnattr_t attributes_{};
  bool files_ok_ = false;
  bool attributes_ok_ = false;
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

boost::asio::awaitable<Child::WaitOutcome> Child::wait() {
  if (pid_ <= 0) co_return WaitFailed{ECHILD};
  // The pidfd turns readable once the process has exited; the descriptor object only borrows
  // it for the wait, the handle keeps owning it.
  boost::asio::posix::stream_descriptor readiness(co_await boost::asio::this_coro::executor);
  boost::system::error_code assigned;
  readiness.assign(pidfd_, assigned);
  if (assigned) co_return WaitFailed{assigned.value()};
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
      co_return WaitFailed{error};
    }
    if (info.si_pid != 0) {
      pid_ = -1;
      co_return Exited{exit_code_of(info)};
    }
    auto [ec] = co_await readiness.async_wait(boost::asio::posix::descriptor_base::wait_read,
                                              boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec == boost::asio::error::operation_aborted) co_return Cancelled{};
    if (ec) co_return WaitFailed{ec.value()};
  }
}

boost::system::result<Child> spawn_child(const std::string& program,
                                         const std::vector<std::string>& argv,
                                         const std::vector<std::string>& environment) {
  SpawnSetup setup;
  if (int e = setup.prepare(); e != 0) return system_error_code(e);
  auto argv_pointers = c_strings(argv);
  auto env_pointers = c_strings(environment);
  pid_t pid = -1;
  if (int e = ::posix_spawn(&pid, program.c_str(), setup.files(), setup.attributes(),
                            argv_pointers.data(), env_pointers.data());
      e != 0) {
    return system_error_code(e);
  }
  const int pidfd = pidfd_open(pid);
  if (pidfd < 0) {
    // Without a pidfd the child could not be watched; a launch must not leave an unsupervised
    // runner behind, so this one is stopped and the start reported as failed.
    const int error = errno;
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return system_error_code(error);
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
  auto outcome = co_await child.wait();
  if (auto* failed = std::get_if<Child::WaitFailed>(&outcome)) {
    log::event(
        log::Level::warn, log::kTargetProcess,
        fmt::format("Error reaping process {}: {}", *pid, os_error_text(failed->error_number)));
  }
}

}  // namespace nprh
