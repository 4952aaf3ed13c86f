#pragma once
// The body of POST /launch-job. It is read as JSON in one pass over the raw parse events, so
// that a repeated member is seen (a parsed object would keep only one of them) and the three
// strings are built once and then moved into the launch request.
//
// LaunchJobJson fits an object with "job_id", "runner_name", "specification" and "config",
// each exactly once (other members ignored), or an array of exactly these four in this order.
// "job_id" is a JSON integer from 0 to 2^64-1 (no fraction, exponent, sign or quotes); the
// other three are JSON strings. Only the first JSON value of the body is read.
//
// LaunchBodyReader reads the same way a piece at a time, so that a large body is read in steps
// of bounded length, with other work in between.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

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
using LaunchBody = std::variant<std::optional<LaunchJobJson>, JsonSyntaxError>;

[[nodiscard]] LaunchBody parse_launch_body(std::string_view body);

class LaunchBodyReader {
 public:
  // Pieces are at least this long, so that a piece can always end outside a literal.
  static constexpr std::size_t kMinimumPiece = 8;

  explicit LaunchBodyReader(std::string_view body);
  LaunchBodyReader(const LaunchBodyReader&) = delete;
  LaunchBodyReader& operator=(const LaunchBodyReader&) = delete;
  ~LaunchBodyReader();

  // Reads up to `bytes` more of the body (at least kMinimumPiece, fewer where a piece must end
  // earlier); true once the result is known.
  bool read(std::size_t bytes);

  // What parse_launch_body(body) returns; after read() returned true.
  [[nodiscard]] LaunchBody result();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

[[nodiscard]] nimbrel::runner::LaunchJobRequest to_launch_request(LaunchJobJson&& json);

}  // namespace nprh
