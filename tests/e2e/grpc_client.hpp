#pragma once
// Clients for the end-to-end tests of the gRPC front end: the generated stub, the generic
// stub for hand-made request bytes and paths, and raw HTTP/2 through nghttp for what no gRPC
// client sends (no message at all, arbitrary encodings). Every call has a bounded deadline.

#include <grpc/compression.h>
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/generic/generic_stub.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nimbrel_runner.grpc.pb.h"

namespace nprh::test {

inline constexpr std::string_view kLaunchJob = "/nimbrel.runner.PAASResourceRunner/LaunchJob";
inline constexpr std::string_view kJobStatus = "/nimbrel.runner.PAASResourceRunner/JobStatus";
inline constexpr std::string_view kForgetJob = "/nimbrel.runner.PAASResourceRunner/ForgetJob";
inline constexpr std::string_view kCanTakeJob = "/nimbrel.runner.PAASResourceRunner/CanTakeJob";

inline const std::optional<std::string> kGoodAuthorization = "Bearer test-token";

// The outcome of a call made with hand-made bytes.
struct RawAnswer {
  grpc::StatusCode code = grpc::StatusCode::UNKNOWN;
  std::string message;
  std::optional<std::string> body;  // the response message, when one came
};

class GrpcClient {
 public:
  explicit GrpcClient(const std::string& address);

  nimbrel::runner::PAASResourceRunner::Stub& stub() { return *stub_; }

  // Drops the channel and with it the connection. An idle synchronous client reads the
  // server's GOAWAY only on its backup poll, seconds later, which would hold a drain up.
  void disconnect();

  // A context with a deadline and, unless nullopt, one "authorization" entry per element.
  static std::unique_ptr<grpc::ClientContext> context(
      const std::vector<std::string>& authorization = {*kGoodAuthorization});

  RawAnswer raw(std::string_view path, const std::string& request,
                const std::vector<std::string>& authorization = {*kGoodAuthorization},
                grpc_compression_algorithm compression = GRPC_COMPRESS_NONE);

 private:
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<nimbrel::runner::PAASResourceRunner::Stub> stub_;
  std::unique_ptr<grpc::GenericStub> generic_;
};

// One HTTP/2 POST made with nghttp, as the frames it received show it.
struct H2Answer {
  std::map<std::string, std::string> fields;  // response headers and trailers
  std::vector<std::size_t> data_frames;       // the length of each DATA frame received
  std::string transcript;                     // nghttp's verbose output, for failure messages

  // The field's value, empty when it did not come.
  [[nodiscard]] std::string field(const std::string& name) const {
    auto it = fields.find(name);
    return it == fields.end() ? std::string() : it->second;
  }
};

// `body`: the request body bytes, or nullopt for a request that ends with its headers.
H2Answer h2_post(const std::string& address, std::string_view path,
                 const std::optional<std::string>& body, const std::vector<std::string>& headers);

// A gRPC length-prefixed message.
std::string framed(std::string_view message, bool compressed_flag = false);

}  // namespace nprh::test
