#pragma once
// One matched call, once its message has arrived: decode it, check the token, run exactly one
// operation of the service object, and say what to answer. Knows nothing of HTTP/2. Every
// operation but the launch answers at once; the launch waits for the blocking pool and runs
// as a coroutine on whichever executor it is spawned on.

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/status.hpp"
#include "grpc/request_head.hpp"
#include "service/service.hpp"

namespace nprh {

// A status alone (trailers-only), or with status OK one serialised response message.
struct CallReply {
  Status status{StatusCode::ok, {}};
  std::optional<std::string> message;
};

// Whether the method's operation waits, so that its call needs a task of its own.
[[nodiscard]] constexpr bool waits(GrpcMethod method) noexcept {
  return method == GrpcMethod::launch_job;
}

// A call whose operation does not wait. `token_matches`: what the request's token was judged
// to be (the call is refused PERMISSION_DENIED after its message is decoded, unless it
// matched); `metadata` is what CanTakeJob logs.
[[nodiscard]] CallReply run_query(const PaasResourceRunnerImpl& service, GrpcMethod method,
                                  std::string_view message,
                                  const std::vector<MetadataEntry>& metadata, bool token_matches);

// A LaunchJob call.
[[nodiscard]] boost::asio::awaitable<CallReply> run_launch(PaasResourceRunnerImpl service,
                                                           std::string message, bool token_matches);

// The value of "grpc-message": bytes outside printable ASCII, and '%', as %XX.
[[nodiscard]] std::string percent_encode_grpc_message(std::string_view text);

}  // namespace nprh
