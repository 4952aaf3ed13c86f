#pragma once
// The two files of a launched job in the jobs directory, and writing one of them completely.
// Both are owner-only: they carry the job's and the runner's secrets.

#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>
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

// Where writing a file failed, and the system's error.
struct FileError {
  enum class Step : unsigned char { create, write } step;
  boost::system::error_code error;
};

// Creates or truncates `path` with mode 0600 (also when it existed), writes all of `contents`
// and closes it, so that every write error has been seen. Blocks.
[[nodiscard]] boost::system::result<void, FileError> write_file(const std::string& path,
                                                                std::string_view contents);

}  // namespace nprh
