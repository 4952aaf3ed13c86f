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
  // With args.tls: the CA certificates to verify the daemon against, and the client's own
  // certificate and key (empty without --tls-certificate).
  std::string tls_ca_pem{};
  std::string tls_certificate_pem{};
  std::string tls_private_key_pem{};
  std::chrono::milliseconds deadline = kCallDeadline;
};

[[nodiscard]] Result<Answer> call_grpc(const CallRequest& request);
[[nodiscard]] Result<Answer> call_rest(const CallRequest& request);

// Sends one HTTP/1.1 request for "/" to `address` and classifies the first bytes of what comes
// back within `limit` (classify_answer). A port that cannot be reached is unknown.
[[nodiscard]] PeerProtocol probe_protocol(const Address& address, std::chrono::milliseconds limit);

// Opens a TLS handshake with `address`, verifying nothing, and tells whether a TLS server
// answered it: the handshake completed, or the peer refused it with a TLS alert.
[[nodiscard]] bool probe_tls(const Address& address, std::chrono::milliseconds limit);

}  // namespace nprh::ctl
