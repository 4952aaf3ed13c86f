#pragma once
// Decoding of the three request messages with the daemon's exact rules: a known field with
// the wrong wire type, invalid UTF-8, keys above 2^32-1, wire types 6 and 7 and field number 0
// are errors; unknown fields are skipped; a repeated `job` merges. Errors are INTERNAL with
// "failed to decode Protobuf message: " and the location entries, innermost first.

#include <string>
#include <string_view>

#include "common/status.hpp"
#include "nimbrel_runner.pb.h"

namespace nprh {

[[nodiscard]] Result<nimbrel::runner::Job> decode_job(std::string_view body);
[[nodiscard]] Result<nimbrel::runner::LaunchJobRequest> decode_launch_job_request(
    std::string_view body);
[[nodiscard]] Result<nimbrel::runner::CanTakeJobRequest> decode_can_take_job_request(
    std::string_view body);

// The service name of the standard health service's request (field 1, a string).
[[nodiscard]] Result<std::string> decode_health_check_request(std::string_view body);

// Routes the protobuf runtime's own log output to nowhere, so that no line of a foreign format
// reaches the daemon's output. Called once, early in the entry.
void silence_protobuf_logging();

}  // namespace nprh
