#include "grpc/request_head.hpp"

#include <fmt/format.h>

#include "common/utf8.hpp"

namespace nprh {

namespace {

// What HTTP/2 adds to every field when it sizes a header list.
constexpr std::size_t kFieldOverhead = 32;
// Regular fields of a typical call: content type, te, authorization, user agent and a few more.
constexpr std::size_t kUsualFieldCount = 8;

}  // namespace

std::optional<GrpcMethod> method_for_path(std::string_view path) noexcept {
  path = path.substr(0, path.find('?'));
  if (path == "/nimbrel.runner.PAASResourceRunner/LaunchJob") return GrpcMethod::launch_job;
  if (path == "/nimbrel.runner.PAASResourceRunner/JobStatus") return GrpcMethod::job_status;
  if (path == "/nimbrel.runner.PAASResourceRunner/ForgetJob") return GrpcMethod::forget_job;
  if (path == "/nimbrel.runner.PAASResourceRunner/CanTakeJob") return GrpcMethod::can_take_job;
  if (path == "/grpc.health.v1.Health/Check") return GrpcMethod::health_check;
  if (path == "/grpc.health.v1.Health/Watch") return GrpcMethod::health_watch;
  return std::nullopt;
}

void RequestHead::add(std::string_view name, std::string_view value) {
  bytes_ += name.size() + value.size() + kFieldOverhead;
  if (oversized()) return;
  if (name.starts_with(':')) {
    if (name == ":method") method_ = value;
    if (name == ":path") path_method_ = method_for_path(value);
    return;
  }
  if (name == "te" && !te_) te_ = std::string(value);
  if (name == "grpc-encoding" && !encoding_) encoding_ = std::string(value);
  if (name == "grpc-timeout" && !timeout_) timeout_ = parse_grpc_timeout(value);
  // The pseudo-headers, ":path" among them, come first: the method is known by now.
  if (path_method_ != GrpcMethod::can_take_job) {
    if (name == "authorization" && metadata_.empty())
      metadata_.push_back(MetadataEntry{std::string(name), std::string(value)});
    return;
  }
  // Room for what a client's call usually carries, instead of growing one entry at a time.
  if (metadata_.empty()) metadata_.reserve(kUsualFieldCount);
  metadata_.push_back(MetadataEntry{std::string(name), std::string(value)});
}

Result<GrpcMethod, HeadRefusal> judge(const RequestHead& head) {
  if (head.oversized()) {
    return HeadRefusal{Status{StatusCode::resource_exhausted,
                              fmt::format("request header list larger than the limit of {} bytes",
                                          RequestHead::kMaxHeaderListBytes)}};
  }
  if (head.method() != "POST") return HeadRefusal{Status{StatusCode::unknown, "Bad method header"}};
  if (!head.te()) return HeadRefusal{Status{StatusCode::unknown, "Missing :te header"}};
  if (*head.te() != "trailers") return HeadRefusal{Status{StatusCode::unknown, "Bad :te header"}};
  const auto method = head.path_method();
  if (!method) return HeadRefusal{.status{StatusCode::unimplemented, ""}, .with_message = false};
  if (const auto& encoding = head.encoding();
      encoding && *encoding != "identity" && is_valid_utf8(*encoding)) {
    return HeadRefusal{
        .status{StatusCode::unimplemented,
                fmt::format("Content is compressed with `{}` which isn't supported", *encoding)},
        .accept_encoding_identity = true};
  }
  return *method;
}

std::optional<std::chrono::nanoseconds> parse_grpc_timeout(std::string_view value) noexcept {
  // One to eight digits and the unit, so `amount` stays below 10^8 and cannot overflow. "250m"
  // gives 250 and then milliseconds.
  if (value.size() < 2 || value.size() > 9) return std::nullopt;
  std::int64_t amount = 0;
  for (const char c : value.substr(0, value.size() - 1)) {
    if (c < '0' || c > '9') return std::nullopt;
    amount = amount * 10 + (c - '0');
  }
  using namespace std::chrono;
  // At most 99,999,999 hours: kept in nanoseconds that would overflow, so such a deadline
  // is as good as none.
  constexpr std::int64_t kLongest = duration_cast<hours>(nanoseconds::max()).count();
  switch (value.back()) {
    case 'H':
      // The limit is 2,562,047 hours, the most whole hours that 64-bit nanoseconds hold;
      // "2562048H" therefore sets no deadline.
      if (amount > kLongest) return std::nullopt;
      return hours(amount);
    case 'M':
      if (amount > kLongest * 60) return std::nullopt;
      return minutes(amount);
    case 'S':
      // No check is needed from here down: 99,999,999 seconds are about 10^17 nanoseconds, and the
      // type holds about 9.2 * 10^18.
      return seconds(amount);
    case 'm':
      return milliseconds(amount);
    case 'u':
      return microseconds(amount);
    case 'n':
      return nanoseconds(amount);
    default:
      return std::nullopt;
  }
}

std::optional<std::string_view> bearer_token(const std::vector<MetadataEntry>& metadata) {
  for (const auto& entry : metadata) {
    if (entry.name != "authorization") continue;
    constexpr std::string_view kScheme = "Bearer ";
    const std::string_view value = entry.value;
    // The first "authorization" entry decides, even when a later one would be well formed. "Bearer
    // " with nothing behind it yields an empty token, not an absent one.
    if (!is_valid_utf8(value) || !value.starts_with(kScheme)) return std::nullopt;
    return value.substr(kScheme.size());
  }
  return std::nullopt;
}

}  // namespace nprh
