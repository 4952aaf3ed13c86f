#pragma once
// Helpers of the load tests: callers of the four operations over either front end, raw
// connections for malformed input, and what /proc tells about the daemon (descriptors,
// memory, children).

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nprh::test {

// Sanitizer builds run the daemon several times slower: loads shrink, limits widen.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

enum class FrontEnd { grpc, rest };
std::string to_string(FrontEnd front_end);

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

// `address` is "127.0.0.1:<port>"; `token` goes into every call's authorization.
std::unique_ptr<Caller> make_caller(FrontEnd front_end, const std::string& address,
                                    std::string_view token);

// True when `reply` is the daemon's correct answer to CanTakeJob on an empty registry, or to
// JobStatus of a job it does not hold.
[[nodiscard]] bool is_can_take_true(const Reply& reply);
[[nodiscard]] bool is_no_such_job(const Reply& reply);

// A plain TCP connection to 127.0.0.1:<port>, closed with the object.
class RawConnection {
 public:
  explicit RawConnection(std::uint16_t port);
  RawConnection(RawConnection&& other) noexcept;
  RawConnection& operator=(RawConnection&&) = delete;
  RawConnection(const RawConnection&) = delete;
  ~RawConnection();

  [[nodiscard]] bool connected() const { return fd_ >= 0; }
  // False once the peer has closed or reset the connection.
  bool send(std::string_view bytes);
  // Whatever arrives within `timeout`, until the peer closes or `limit` bytes were read.
  std::string receive(std::chrono::milliseconds timeout, std::size_t limit = 1 << 16);

 private:
  int fd_ = -1;
};

// The absolute path of a program found on PATH, or nullopt.
[[nodiscard]] std::optional<std::filesystem::path> find_program(std::string_view name);

[[nodiscard]] std::size_t open_descriptors(pid_t pid);
[[nodiscard]] std::size_t resident_kib(pid_t pid);
// Processes whose parent is `pid`, zombies included.
[[nodiscard]] std::vector<pid_t> children_of(pid_t pid);
// True when `pid` no longer runs (gone, or a zombie waiting for its reaper).
[[nodiscard]] bool has_ended(pid_t pid);

// Polls `condition` until it holds or `timeout` passed; returns its last value.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

}  // namespace nprh::test
