#pragma once
// The two files of a launched job in the jobs directory, and writing one of them completely.
// Both are owner-only: they carry the job's and the runner's secrets. A job file is written
// under a temporary name of its own and then renamed over its final name, so that whatever
// was planted there (a link, a FIFO) is replaced rather than followed, and a runner never
// reads a half-written file.

#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>
#include <functional>
#include <string>
#include <string_view>

#include "nimbrel_runner.pb.h"

namespace nprh {

// "<runner_name>-<job_id>.json"
[[nodiscard]] std::string job_file_name(const nimbrel::runner::Job& job);
// "<runner_name>-<job_id>.config.toml"
[[nodiscard]] std::string config_file_name(const nimbrel::runner::Job& job);

// `file_name` as one more path component of `directory`.
[[nodiscard]] std::string path_in(const std::string& directory, const std::string& file_name);

// Where writing a file failed, and the system's error. A failed close counts as a failed
// write: the data may not have reached the disk. A failed rename counts as a failed creation:
// the rename is what makes the file at its name.
struct FileError {
  enum class Step : unsigned char { create, write } step;
  boost::system::error_code error;
};

// Called before each step of write_file with the step and the final path; an error it returns
// fails that step as the system's would. Unit tests use it to hold up or fail a launch's file
// step; the daemon passes none.
using FileStepGate =
    std::function<boost::system::error_code(FileError::Step step, const std::string& path)>;

// Writes all of `contents` into a new file (mode 0600) beside `path`, closes it, so that every
// write error has been seen, and renames it to `path`, replacing whatever had that name. On
// failure nothing new is left behind and `path` is as it was. Blocks.
[[nodiscard]] boost::system::result<void, FileError> write_file(const std::string& path,
                                                                std::string_view contents,
                                                                const FileStepGate& gate = {});

}  // namespace nprh
