#include "service/job_files.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <filesystem>

#include "common/os_error.hpp"

namespace nprh {

namespace {

// Enough tries that only a directory full of planted names exhausts them.
constexpr int kCreateAttempts = 100;

std::uint64_t random_number() noexcept {
  std::uint64_t value = 0;
  // Reads of up to 256 bytes from the kernel's pool are never cut short once it is ready;
  // should it fail, the descriptor-free fallback still differs per call and per process.
  if (::getrandom(&value, sizeof value, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof value)) {
    static std::atomic<std::uint64_t> counter{0};
    value = (static_cast<std::uint64_t>(::getpid()) << 32) ^ counter.fetch_add(1) ^
            static_cast<std::uint64_t>(::gettid());
  }
  return value;
}

// A leading dot and the ".tmp" end: no job file's name (".json", ".config.toml") can match it.
std::string temporary_path_beside(const std::filesystem::path& final_path) {
  return (final_path.parent_path() / fmt::format(".{:016x}.tmp", random_number())).string();
}

struct Temporary {
  std::string path;
  int fd = -1;
};

// Exclusive, never through a link, never waiting on a FIFO or device someone put there.
boost::system::result<Temporary> create_temporary(const std::filesystem::path& final_path) {
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    Temporary temporary{temporary_path_beside(final_path)};
    do {
      temporary.fd =
          ::open(temporary.path.c_str(),
                 O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    } while (temporary.fd < 0 && errno == EINTR);
    if (temporary.fd >= 0) return temporary;
    if (errno != EEXIST) return system_error_code(errno);
  }
  return system_error_code(EEXIST);
}

boost::system::error_code write_all(int fd, std::string_view contents) {
  while (!contents.empty()) {
    const ssize_t written = ::write(fd, contents.data(), contents.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return system_error_code(errno);
    }
    if (written == 0) return system_error_code(EIO);  // no progress and no error: do not spin
    contents.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

}  // namespace

std::string job_file_name(const nimbrel::runner::Job& job) {
  return fmt::format("{}-{}.json", job.runner_name(), job.job_id());
}

std::string config_file_name(const nimbrel::runner::Job& job) {
  return fmt::format("{}-{}.config.toml", job.runner_name(), job.job_id());
}

std::string path_in(const std::string& directory, const std::string& file_name) {
  return (std::filesystem::path(directory) / file_name).string();
}

boost::system::result<void, FileError> write_file(const std::string& path,
                                                  std::string_view contents,
                                                  const FileStepGate& gate) {
  using Step = FileError::Step;
  if (gate) {
    if (auto refused = gate(Step::create, path)) return FileError{Step::create, refused};
  }
  auto created = create_temporary(path);
  if (!created) return FileError{Step::create, created.error()};
  const Temporary temporary = *created;
  // Nothing new is left behind: the temporary file goes with the failure.
  auto fail = [&](Step step, boost::system::error_code error, bool still_open) {
    if (still_open) ::close(temporary.fd);
    ::unlink(temporary.path.c_str());
    return FileError{step, error};
  };
  // The creation mask may have taken the owner's bits too; the file is the owner's alone.
  if (::fchmod(temporary.fd, 0600) != 0) return fail(Step::create, system_error_code(errno), true);
  if (gate) {
    if (auto refused = gate(Step::write, path)) return fail(Step::write, refused, true);
  }
  if (auto error = write_all(temporary.fd, contents)) return fail(Step::write, error, true);
  // close() reports delayed write errors (NFS, quotas); on Linux the descriptor is gone even
  // when it fails, so it is not retried.
  if (::close(temporary.fd) != 0 && errno != EINTR)
    return fail(Step::write, system_error_code(errno), false);
  // rename() replaces the name itself: a symlink, hard link or FIFO found there is not opened.
  // A directory there makes it fail: no file could be made at that name.
  if (::rename(temporary.path.c_str(), path.c_str()) != 0)
    return fail(Step::create, system_error_code(errno), false);
  return {};
}

}  // namespace nprh
