/*
 * Runs a child program with its output captured and, on top of that, the daemon under test.
 * Process gives the child one pipe each for stdout and stderr, and a thread per pipe appends what
 * arrives to a text that callers search or copy. One mutex guards the texts and the paused and
 * closed flags, and a condition variable wakes those waiting on them. Daemon builds the command
 * line and environment, and its constructor returns only once the port accepts connections, so
 * tests can call at once.
 */
#include "support/daemon.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <stdexcept>

#include "support/loopback.hpp"
#include "support/wait.hpp"

extern char** environ;

namespace nprh::test {

// Starts from the caller's environment and applies `env` in order: a value replaces, an empty
// optional removes, and a later entry for the same name wins.
Process::Process(const std::string& program, const std::vector<std::string>& args,
                 const EnvChanges& env) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry = *e;
    auto eq = entry.find('=');
    if (eq != std::string_view::npos)
      vars[std::string(entry.substr(0, eq))] = std::string(entry.substr(eq + 1));
  }
  for (const auto& [name, value] : env) {
    if (value) {
      vars[name] = *value;
    } else {
      vars.erase(name);
    }
  }
  std::vector<std::string> env_strings;
  for (const auto& [name, value] : vars) env_strings.push_back(name + "=" + value);
  // These pointers lead into `env_strings`, so that vector must be complete first: growing it
  // later could move the strings. The same holds for `argv`.
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> argv_strings{program};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  int out_pipe[2], err_pipe[2];
  // Close-on-exec keeps these descriptors out of other children, which would otherwise hold a
  // write end open and delay end of file. The copies made by dup2 do not inherit the flag.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe2 failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // Does not search PATH, so `program` must be a path. Errors come back as the return value, not
  // in errno.
  int rc = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (rc != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    throw std::runtime_error(std::string("posix_spawn failed: ") + std::strerror(rc));
  }
  out_.fd = out_pipe[0];
  err_.fd = err_pipe[0];
  // The readers start after `fd` is set, because read_loop uses it without the lock.
  out_.reader = std::thread([this] { read_loop(out_); });
  err_.reader = std::thread([this] { read_loop(err_); });
}

Process::~Process() {
  if (!exit_status_) {
    ::kill(pid_, SIGKILL);
    (void)wait_exit(10s);
  }
  // A paused reader would never reach end of file, and the join below would hang. The descriptors
  // are closed only after their readers are done.
  resume_stdout();
  for (Stream* s : {&out_, &err_}) {
    if (s->reader.joinable()) s->reader.join();
    ::close(s->fd);
  }
}

void Process::read_loop(Stream& stream) {
  char buffer[4096];
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return !stream.paused; });
    }
    // Read without the lock, so callers can use the text meanwhile. A reader already blocked here
    // when stdout is paused still delivers one more chunk.
    ssize_t n = ::read(stream.fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    std::lock_guard lock(mutex_);
    if (n <= 0) {
      stream.closed = true;
      changed_.notify_all();
      return;
    }
    stream.text.append(buffer, static_cast<std::size_t>(n));
    changed_.notify_all();
  }
}

// Searches everything received so far, so output from before the call counts too. The second
// search tells a match from a stream that closed without one.
bool Process::wait_for(Stream& stream, std::string_view needle, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    return stream.text.find(needle) != std::string::npos || stream.closed;
  }) && stream.text.find(needle) != std::string::npos;
}

bool Process::wait_for_stdout(std::string_view needle, std::chrono::milliseconds timeout) {
  return wait_for(out_, needle, timeout);
}

bool Process::wait_for_stderr(std::string_view needle, std::chrono::milliseconds timeout) {
  return wait_for(err_, needle, timeout);
}

void Process::signal(int signal_number) const {
  // Once the child has been reaped, its pid may belong to another process.
  if (!exit_status_) ::kill(pid_, signal_number);
}

std::optional<int> Process::wait_exit(std::chrono::milliseconds timeout) {
  if (exit_status_) return exit_status_;
  const bool exited = wait_until(
      [&] {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
        // Death by a signal is reported as a shell does: SIGKILL gives 128 + 9 = 137.
        exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return true;
      },
      timeout);
  if (!exited) return std::nullopt;
  // The pipes close once the process and every child holding them have gone.
  std::unique_lock lock(mutex_);
  // Lets the readers take in the last output before the texts are read. A paused stdout cannot
  // close and is not waited for; the limit covers descendants that keep a pipe open.
  changed_.wait_for(lock, 5s, [&] { return (out_.closed || out_.paused) && err_.closed; });
  return exit_status_;
}

void Process::pause_stdout() {
  std::lock_guard lock(mutex_);
  out_.paused = true;
}

void Process::resume_stdout() {
  std::lock_guard lock(mutex_);
  out_.paused = false;
  changed_.notify_all();
}

std::string Process::stdout_text() {
  std::lock_guard lock(mutex_);
  return out_.text;
}

std::string Process::stderr_text() {
  std::lock_guard lock(mutex_);
  return err_.text;
}

Daemon::Daemon(Options options) {
  if (options.jobs_directory.empty()) {
    temp_.emplace();
    jobs_dir_ = temp_->path();
  } else {
    jobs_dir_ = options.jobs_directory;
  }
  if (options.runner.empty()) options.runner = "/bin/true";
  port_ = free_port();
  std::vector<std::string> args;
  if (options.http1) args.push_back("--http1");
  args.insert(args.end(), {"--listen-address", address(), "--nimbrel-runner-executable",
                           options.runner.string(), "--jobs-directory", jobs_dir_.string()});
  args.insert(args.end(), options.extra_args.begin(), options.extra_args.end());
  EnvChanges env{{"NIMBREL_PAAS_RUNNER_TOKEN", std::string(kTestToken)}, {"NO_COLOR", "1"}};
  // Appended after the defaults, so a test can override or remove them.
  env.insert(env.end(), options.env.begin(), options.env.end());
  if (options.launcher.empty()) {
    process_.emplace(NPRH_DAEMON_PATH, args, env);
  } else {
    // The launcher's first entry is the program, the rest its arguments, followed by the daemon's
    // path and arguments. Signals then go to the launcher's process.
    std::vector<std::string> launched(options.launcher.begin() + 1, options.launcher.end());
    launched.emplace_back(NPRH_DAEMON_PATH);
    launched.insert(launched.end(), args.begin(), args.end());
    process_.emplace(options.launcher.front(), launched, env);
  }

  if (!process_->wait_for_stdout("binding to", 20s))
    throw std::runtime_error("daemon did not log its binding line: " + process_->stderr_text());
  // The binding line comes before the bind: wait until the port accepts connections.
  const bool listening =
      wait_until([&] { return accepts_connections(port_) || process_->wait_exit(0ms); }, 20s);
  // The wait also ends on an early exit, to fail without using up the 20 seconds. Even exit status
  // 0 counts here, as the optional then holds a value.
  if (!listening || process_->wait_exit(0ms))
    throw std::runtime_error("daemon did not start listening: " + process_->stderr_text());
}

std::string Daemon::address() const {
  return "127.0.0.1:" + std::to_string(port_);
}

std::optional<int> Daemon::terminate(std::chrono::milliseconds timeout) {
  process_->signal(SIGTERM);
  return process_->wait_exit(timeout);
}

}  // namespace nprh::test
