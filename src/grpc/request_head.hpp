#pragma once
// A call's request header block, gathered field by field as nghttp2 hands it over, and the
// answers it decides before any message is read. The checks run in this order, the first
// failure being the answer: the size of the block, the method, `te`, the path, the encoding.
// The content type is not looked at. Fields are counted as HTTP/2 counts a header list (name,
// value and 32 bytes each); past the limit they are dropped and the call is refused, so that an
// oversized block costs its own stream, never the connection.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/status.hpp"

namespace nprh {

// The runner service's four methods, and the standard health service's two.
enum class GrpcMethod {
  launch_job,
  job_status,
  forget_job,
  can_take_job,
  health_check,
  health_watch
};

[[nodiscard]] constexpr bool is_health(GrpcMethod method) noexcept {
  return method == GrpcMethod::health_check || method == GrpcMethod::health_watch;
}

// The method a path names, compared byte for byte; a query string is not part of the path.
[[nodiscard]] std::optional<GrpcMethod> method_for_path(std::string_view path) noexcept;

// One regular header field as the caller sent it (names arrive lower-cased).
struct MetadataEntry {
  std::string name;
  std::string value;
};

class RequestHead {
 public:
  static constexpr std::size_t kMaxHeaderListBytes = 16 * 1024;

  void add(std::string_view name, std::string_view value);

  [[nodiscard]] bool oversized() const noexcept { return bytes_ > kMaxHeaderListBytes; }
  // What the block keeps, counted as HTTP/2 sizes a header list: past the limit, nothing more.
  [[nodiscard]] std::size_t kept_bytes() const noexcept {
    return bytes_ < kMaxHeaderListBytes ? bytes_ : kMaxHeaderListBytes;
  }
  [[nodiscard]] const std::string& method() const noexcept { return method_; }
  // The method that ":path" names; nothing for any other path.
  [[nodiscard]] std::optional<GrpcMethod> path_method() const noexcept { return path_method_; }
  [[nodiscard]] const std::optional<std::string>& te() const noexcept { return te_; }
  [[nodiscard]] const std::optional<std::string>& encoding() const noexcept { return encoding_; }
  // From "grpc-timeout"; nothing when absent or malformed.
  [[nodiscard]] std::optional<std::chrono::nanoseconds> timeout() const noexcept {
    return timeout_;
  }
  // The regular fields in arrival order, pseudo-headers excepted, of a CanTakeJob call (its log
  // line shows them); of any other call only what its token needs, the first "authorization"
  // entry.
  [[nodiscard]] const std::vector<MetadataEntry>& metadata() const noexcept { return metadata_; }

 private:
  std::size_t bytes_ = 0;
  std::string method_;
  std::optional<GrpcMethod> path_method_;  // judged as it arrives: the path is not kept
  std::optional<std::string> te_;
  std::optional<std::string> encoding_;
  std::optional<std::chrono::nanoseconds> timeout_;
  std::vector<MetadataEntry> metadata_;
};

// A refusal decided by the header block alone, answered trailers-only.
struct HeadRefusal {
  Status status;
  bool with_message = true;               // false: "grpc-status" alone, as for an unknown path
  bool accept_encoding_identity = false;  // "grpc-accept-encoding: identity" with it
};

// The method to run, or the refusal.
[[nodiscard]] Result<GrpcMethod, HeadRefusal> judge(const RequestHead& head);

// "grpc-timeout": 1 to 8 ASCII digits and a unit (H, M, S, m, u, n).
[[nodiscard]] std::optional<std::chrono::nanoseconds> parse_grpc_timeout(
    std::string_view value) noexcept;

// The token a caller presents: its first "authorization" entry must be valid UTF-8 reading
// "Bearer " and the token, the scheme word case-sensitive. Anything else presents none. The
// token is a view into `metadata`.
[[nodiscard]] std::optional<std::string_view> bearer_token(
    const std::vector<MetadataEntry>& metadata);

}  // namespace nprh
