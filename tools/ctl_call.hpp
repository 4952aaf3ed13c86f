#pragma once
// One call of nimbrel-paas-ctl to the daemon, over gRPC or the REST interface. Either way the
// answer is the result as one line of JSON (ctl_format.hpp) or the status error; failures of
// the transport come back as UNAVAILABLE or DEADLINE_EXCEEDED. Every call has a deadline.

#include <chrono>
#include <string>

#include "common/status.hpp"
#include "ctl_args.hpp"

namespace nprh::ctl {

inline constexpr std::chrono::seconds kCallDeadline{30};

struct CallRequest {
  CtlArgs args;
  std::string token;
  std::string specification;  // launch: the contents of --specification
  std::string config;         // launch: the contents of --config
};

[[nodiscard]] Result<std::string> call_grpc(const CallRequest& request);
[[nodiscard]] Result<std::string> call_rest(const CallRequest& request);

}  // namespace nprh::ctl
