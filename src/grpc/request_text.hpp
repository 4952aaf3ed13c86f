#pragma once
// The diagnostic rendering of a gRPC request for log fields:
//   Request { metadata: MetadataMap { headers: {"user-agent": "...", ...} }, message: <message>,
//   extensions: Extensions }
// It shows the metadata an application of a gRPC library sees: sorted by name (entries of one
// name in arrival order), without the fields the transport itself interprets (te, content-type,
// grpc-encoding, grpc-timeout, ...), binary ("-bin") values decoded from base64. The value of
// every "authorization" entry is shown as Sensitive, never as its text. The metadata is the
// caller's choice and is logged before the token is checked, so it is bounded as the registry
// is: each name and value to its first bytes, the entries to the first that fit into
// kShownMetadataBytes, then a count of the rest.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "grpc/request_head.hpp"

namespace nprh {

inline constexpr std::size_t kShownMetadataBytes = 4u << 10;

[[nodiscard]] std::string render_grpc_request(const std::vector<MetadataEntry>& metadata,
                                              std::string_view message_text);
// The same, appended to `out`: the capacity query writes it straight into its span.
void append_grpc_request(std::string& out, const std::vector<MetadataEntry>& metadata,
                         std::string_view message_text);

// Base64 as gRPC accepts it in binary metadata: padded or not; nothing if malformed.
[[nodiscard]] std::optional<std::string> decode_base64(std::string_view text);

}  // namespace nprh
