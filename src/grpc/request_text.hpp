#pragma once
// The diagnostic rendering of a gRPC request for log fields:
//   Request { metadata: MetadataMap { headers: {"te": "trailers", ...} }, message: <message>,
//   extensions: Extensions }
// The value of every "authorization" entry is shown as Sensitive, never as its text.

#include <grpcpp/support/string_ref.h>

#include <map>
#include <string>
#include <string_view>

namespace nprh {

using ClientMetadata = std::multimap<grpc::string_ref, grpc::string_ref>;

[[nodiscard]] std::string render_grpc_request(const ClientMetadata& metadata,
                                              std::string_view message_text);

}  // namespace nprh
