#include "service/job_files.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "common/os_error.hpp"

namespace nprh {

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
                                                  std::string_view contents) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return FileError{FileError::Step::create, system_error_code(errno)};
  // open() leaves the mode of an existing file as it was. Only regular files are ours to
  // restrict: a device or FIFO placed under the name keeps its owner's permissions.
  struct stat info {};
  if (::fstat(fd, &info) != 0 ||
      (S_ISREG(info.st_mode) && (info.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0)) {
    const int error = errno;
    ::close(fd);
    return FileError{FileError::Step::create, system_error_code(error)};
  }
  while (!contents.empty()) {
    const ssize_t written = ::write(fd, contents.data(), contents.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      return FileError{FileError::Step::write, system_error_code(error)};
    }
    if (written == 0) {  // no progress and no error: give up rather than spin
      ::close(fd);
      return FileError{FileError::Step::write, system_error_code(EIO)};
    }
    contents.remove_prefix(static_cast<std::size_t>(written));
  }
  // close() reports delayed write errors (NFS, quotas); on Linux the descriptor is gone even
  // when it fails, so it is not retried.
  if (::close(fd) != 0 && errno != EINTR)
    return FileError{FileError::Step::write, system_error_code(errno)};
  return {};
}

}  // namespace nprh
