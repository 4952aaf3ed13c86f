#include "grpc/request_text.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "common/debug_text.hpp"

namespace nprh {

namespace {

// Fields that gRPC's transport consumes itself; they never reach the application's metadata.
bool is_transport_field(std::string_view name) {
  static constexpr std::array<std::string_view, 15> kTransport = {
      "te",
      "content-type",
      "grpc-encoding",
      "grpc-internal-encoding-request",
      "grpc-accept-encoding",
      "grpc-status",
      "grpc-message",
      "grpc-timeout",
      "grpc-server-stats-bin",
      "grpc-trace-bin",
      "grpc-tags-bin",
      "grpclb_client_stats",
      "lb-cost-bin",
      "endpoint-load-metrics-bin",
      "grpc-status-details-bin",
  };
  return std::find(kTransport.begin(), kTransport.end(), name) != kTransport.end();
}

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::optional<std::string> decode_base64(std::string_view text) {
  if (text.size() % 4 == 0 && !text.empty()) {
    if (text.back() == '=') text.remove_suffix(1);
    if (text.back() == '=') text.remove_suffix(1);
  }
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t bits = 0;
  int count = 0;
  for (const char c : text) {
    const int value = base64_value(c);
    if (value < 0) return std::nullopt;
    bits = bits << 6 | static_cast<std::uint32_t>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xFF));
    }
  }
  return out;
}

std::string render_grpc_request(const std::vector<MetadataEntry>& metadata,
                                std::string_view message_text) {
  std::vector<const MetadataEntry*> shown;
  shown.reserve(metadata.size());
  for (const auto& entry : metadata) {
    if (!is_transport_field(entry.name)) shown.push_back(&entry);
  }
  std::stable_sort(shown.begin(), shown.end(), [](const MetadataEntry* a, const MetadataEntry* b) {
    return a->name < b->name;
  });

  BoundedList headers(kShownMetadataBytes);
  std::size_t expected = 0;
  // Quotes, ": " and ", " around each entry's name and value.
  for (const MetadataEntry* entry : shown) expected += entry->name.size() + entry->value.size() + 8;
  headers.reserve(expected);
  std::size_t listed = 0;
  // One buffer for every entry: this runs for every capacity query.
  std::string item;
  for (const MetadataEntry* entry : shown) {
    item.clear();
    append_debug_quoted_bounded(item, entry->name);
    item += ": ";
    // The token must never reach a log line.
    if (entry->name == "authorization") {
      item += "Sensitive";
    } else if (entry->name.ends_with("-bin")) {
      const auto decoded = decode_base64(entry->value);
      append_debug_quoted_bounded(item, decoded ? *decoded : entry->value);
    } else {
      append_debug_quoted_bounded(item, entry->value);
    }
    if (!headers.add(item)) break;
    ++listed;
  }
  const std::string list = std::move(headers).finish(shown.size() - listed);
  return concatenated({"Request { metadata: MetadataMap { headers: ", list,
                       " }, message: ", message_text, ", extensions: Extensions }"});
}

}  // namespace nprh
