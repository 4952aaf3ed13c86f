#pragma once
// The four operations as a coordinator calls them, over either front end, with each answer
// reduced to what the benchmark needs to tell a correct daemon from one that only answers.

#include <cstdint>
#include <memory>
#include <string>

namespace nprh::bench {

struct Answer {
  bool transport_ok = false;  // a complete answer arrived
  int code = -1;              // gRPC status code; REST answers are mapped onto the same codes
  std::string message;        // status message or error body
  bool can_take = false;      // CanTakeJob
  bool running = false;       // JobStatus
  int exit_code = -1;         // JobStatus
  std::string describe() const;
};

class Calls {
 public:
  virtual ~Calls() = default;
  virtual Answer can_take_job() = 0;
  virtual Answer launch_job(const std::string& runner, std::uint64_t id,
                            const std::string& specification, const std::string& config) = 0;
  virtual Answer job_status(const std::string& runner, std::uint64_t id) = 0;
  virtual Answer forget_job(const std::string& runner, std::uint64_t id) = 0;
};

// `address` is "host:port". The gRPC client reconnects quickly, so that it can wait for a
// server that is still starting.
std::unique_ptr<Calls> grpc_calls(const std::string& address, const std::string& token);
std::unique_ptr<Calls> rest_calls(const std::string& address, const std::string& token);

}  // namespace nprh::bench
