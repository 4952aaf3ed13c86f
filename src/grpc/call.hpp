#pragma once
// One matched call, once its message has arrived: decode it, check the token, run exactly one
// operation of the service object, and say what to answer. Knows nothing of HTTP/2; runs on
// whichever executor it is spawned on.

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/status.hpp"
#include "grpc/request_head.hpp"
#include "service/service.hpp"

namespace nprh {

struct CallInput {
  GrpcMethod method;
  std::string message;                  // the request message, without its prefix
  std::vector<MetadataEntry> metadata;  // the request's regular header fields
};

// A status alone (trailers-only), or with status OK one serialised response message.
struct CallReply {
  Status status{StatusCode::ok, {}};
  std::optional<std::string> message;
};

[[nodiscard]] boost::asio::awaitable<CallReply> run_call(PaasResourceRunnerImpl service,
                                                         CallInput input);

// The value of "grpc-message": bytes outside printable ASCII, and '%', as %XX.
[[nodiscard]] std::string percent_encode_grpc_message(std::string_view text);

}  // namespace nprh
