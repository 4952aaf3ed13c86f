#include "grpc/request_text.hpp"

#include "common/debug_text.hpp"

namespace nprh {

std::string render_grpc_request(const ClientMetadata& metadata, std::string_view message_text) {
  std::string text = "Request { metadata: MetadataMap { headers: {";
  bool first = true;
  for (const auto& [key, value] : metadata) {
    const std::string_view name(key.data(), key.size());
    if (!first) text += ", ";
    first = false;
    text += debug_quoted(name);
    text += ": ";
    // Header names reach us lower-cased; the token must never reach a log line.
    if (name == "authorization") {
      text += "Sensitive";
    } else {
      text += debug_quoted(std::string_view(value.data(), value.size()));
    }
  }
  text += "} }, message: ";
  text += message_text;
  text += ", extensions: Extensions }";
  return text;
}

}  // namespace nprh
