// The least a launcher can do per job: write the two job files (each through a new temporary
// name and a rename, so that a reader never sees a partial file), posix_spawn the runner with
// `exec-fetched-job --config <toml> <json>` and reap it, one job after the other. The child
// gets the set-up any correct launcher needs (descriptors above 2 closed, SIGPIPE at its
// default). Prints the rate as "jobs/s <number>".
//
// Usage: spawn_loop <jobs-directory> <count> [runner, default /bin/true]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

extern char** environ;

namespace {

bool write_file(const std::string& directory, const std::string& path, std::string_view contents) {
  const std::string temporary = directory + "/.spawn-loop.tmp";
  const int fd = ::open(temporary.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool complete =
      ::write(fd, contents.data(), contents.size()) == static_cast<ssize_t>(contents.size());
  if (::close(fd) != 0 || !complete) return false;
  return ::rename(temporary.c_str(), path.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fputs("usage: spawn_loop <jobs-directory> <count> [runner]\n", stderr);
    return 2;
  }
  const std::string directory = argv[1];
  const long count = std::stol(argv[2]);
  std::string runner = argc > 3 ? argv[3] : "/bin/true";
  std::signal(SIGPIPE, SIG_IGN);

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  const auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < count; ++i) {
    const std::string stem = directory + "/bench-" + std::to_string(i);
    std::string job_file = stem + ".json";
    std::string config_file = stem + ".config.toml";
    if (!write_file(directory, job_file, R"({"steps":[]})") ||
        !write_file(directory, config_file, "[runner]\n")) {
      std::perror("spawn_loop: writing the job files");
      return 1;
    }
    std::string subcommand = "exec-fetched-job", option = "--config";
    char* child_argv[] = {runner.data(),      subcommand.data(), option.data(),
                          config_file.data(), job_file.data(),   nullptr};
    pid_t pid = 0;
    if (int error = ::posix_spawn(&pid, runner.c_str(), &actions, &attributes, child_argv, environ);
        error != 0) {
      std::fprintf(stderr, "spawn_loop: posix_spawn: %s\n", std::strerror(error));
      return 1;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  std::printf("jobs/s %.1f\n", static_cast<double>(count) / elapsed.count());
  return 0;
}
