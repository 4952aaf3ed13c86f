#pragma once
// Callers of the daemon's four operations over either front end, each answer reduced to gRPC's
// terms, for the load tests and the benchmark's client. One caller is one connection's worth of
// calls (a gRPC channel, or one REST keep-alive connection) and is used from one thread.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace nprh::clients {

enum class FrontEnd { grpc, rest };
[[nodiscard]] std::string to_string(FrontEnd front_end);

// One answer of the daemon, in gRPC's terms for either front end.
struct Reply {
  enum class Outcome {
    answered,  // a complete answer arrived
    refused,   // no connection, or the connection closed before any byte of an answer
    broken,    // anything else: a partial answer, a reset in the middle, a time-out
  };
  Outcome outcome = Outcome::broken;
  int code = -1;        // gRPC status code; for REST derived from the HTTP status
  int http_status = 0;  // REST only
  std::string message;  // status message, REST body, or the transport error
  bool can_take = false;
  bool running = false;
  int exit_code = -1;

  [[nodiscard]] bool answered_with(int expected_code) const {
    return outcome == Outcome::answered && code == expected_code;
  }
  [[nodiscard]] std::string describe() const;
};

// One connection's worth of calls (a gRPC channel, or one REST keep-alive connection).
class Caller {
 public:
  virtual ~Caller() = default;
  virtual Reply can_take_job() = 0;
  virtual Reply launch_job(const std::string& runner, std::uint64_t id,
                           const std::string& specification, const std::string& config) = 0;
  virtual Reply job_status(const std::string& runner, std::uint64_t id) = 0;
  virtual Reply forget_job(const std::string& runner, std::uint64_t id) = 0;
};

struct CallerOptions {
  // Every call's deadline; a REST call's read is bounded by it as well.
  std::chrono::seconds timeout{20};
  // For a server that is still starting: the gRPC channel retries a refused connection within
  // milliseconds and each call waits for it, instead of failing at once.
  bool wait_for_server = false;
};

// `address` is "127.0.0.1:<port>"; `token` goes into every call's authorization.
[[nodiscard]] std::unique_ptr<Caller> make_caller(FrontEnd front_end, const std::string& address,
                                                  std::string_view token,
                                                  const CallerOptions& options = {});

}  // namespace nprh::clients
