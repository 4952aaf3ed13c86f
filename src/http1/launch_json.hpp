#pragma once
// The body of POST /launch-job. It is read as JSON in one pass over the raw parse events, so
// that a repeated member is seen (a parsed object would keep only one of them) and the three
// strings are built once and then moved into the launch request.
//
// LaunchJobJson fits an object with "job_id", "runner_name", "specification" and "config",
// each exactly once (other members ignored), or an array of exactly these four in this order.
// "job_id" is a JSON integer from 0 to 2^64-1 (no fraction, exponent, sign or quotes); the
// other three are JSON strings. Only the first JSON value of the body is read.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/status.hpp"
#include "nimbrel_runner.pb.h"

namespace nprh {

struct LaunchJobJson {
  std::uint64_t job_id = 0;
  std::string runner_name;
  std::string specification;
  std::string config;

  friend bool operator==(const LaunchJobJson&, const LaunchJobJson&) = default;
};

struct JsonSyntaxError {
  std::string description;  // the reader's, with the byte offset where it stopped
};

// A syntax error, or the well-formed body's shape: nullopt when it does not fit LaunchJobJson.
using LaunchBody = Result<std::optional<LaunchJobJson>, JsonSyntaxError>;

[[nodiscard]] LaunchBody parse_launch_body(std::string_view body);

[[nodiscard]] nimbrel::runner::LaunchJobRequest to_launch_request(LaunchJobJson&& json);

}  // namespace nprh
