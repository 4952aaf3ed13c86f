#pragma once
// One call of nimbrel-paas-ctl to the daemon, over gRPC or the REST interface. Either way the
// answer is the result (ctl_format.hpp) or the status error; failures of the transport come
// back as UNAVAILABLE or DEADLINE_EXCEEDED. Every call has a deadline. And the probe that
// tells which protocol the daemon's port speaks, for a call that failed.

#include <chrono>
#include <string>

#include "common/status.hpp"
#include "ctl_args.hpp"
#include "ctl_format.hpp"
#include "ctl_peer.hpp"

namespace nprh::ctl {

inline constexpr std::chrono::seconds kCallDeadline{30};

struct CallRequest {
  CtlArgs args;
  std::string token;
  std::string specification;  // launch: the contents of --specification
  std::string config;         // launch: the contents of --config
  std::chrono::milliseconds deadline = kCallDeadline;
};

[[nodiscard]] Result<Answer> call_grpc(const CallRequest& request);
[[nodiscard]] Result<Answer> call_rest(const CallRequest& request);

// Sends one HTTP/1.1 request for "/" to `address` and classifies the first bytes of what comes
// back within `limit` (classify_answer). A port that cannot be reached is unknown.
[[nodiscard]] PeerProtocol probe_protocol(const Address& address, std::chrono::milliseconds limit);

}  // namespace nprh::ctl
