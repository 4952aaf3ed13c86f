/*
 * Renders a request's metadata and message as one line of debug text. append_grpc_request() leaves
 * out the transport's own fields, sorts the rest by name and writes them through a size-bounded
 * list writer, hiding the authorization value and decoding "-bin" values from base64. The message
 * text arrives already rendered and is copied unchanged, so escaping or shortening it is up to the
 * caller.
 */
#include "grpc/request_text.hpp"

#include <algorithm>
#include <array>
#include <boost/container/small_vector.hpp>

#include "common/debug_text.hpp"

namespace nprh {

namespace {

// Fields that gRPC's transport consumes itself; they never reach the application's metadata.
bool is_transport_field(std::string_view name) {
  // Each name starts with one of the letters tested below. A new name with another first letter
  // needs that letter added there, or it will never match.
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
  // Most names a caller sends (authorization, user-agent, its own) start otherwise: they are
  // told apart without a comparison.
  if (name.empty() || std::string_view("tcgle").find(name.front()) == std::string_view::npos) {
    return false;
  }
  return std::find(kTransport.begin(), kTransport.end(), name) != kTransport.end();
}

// The standard alphabet only. '=' gives -1 like any foreign character, so padding must be stripped
// beforehand.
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
  // Padding is optional but must be whole: "QQ==" and "QQ" both decode to "A", while "QQ=" keeps
  // its '=' and is refused.
  if (text.size() % 4 == 0 && !text.empty()) {
    if (text.back() == '=') text.remove_suffix(1);
    if (text.back() == '=') text.remove_suffix(1);
  }
  // One character left over carries six bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t bits = 0;
  int count = 0;
  for (const char c : text) {
    const int value = base64_value(c);
    if (value < 0) return std::nullopt;
    // "QQ" is 16 and 16: after the second, bits is 16 * 64 + 16 = 1040 and count is 12, so 1040 >>
    // 4 = 65, "A". The four bits left over are ignored. Old bits shifted off the top have already
    // been written out.
    bits = bits << 6 | static_cast<std::uint32_t>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xFF));
    }
  }
  return out;
}

void append_grpc_request(std::string& out, const std::vector<MetadataEntry>& metadata,
                         std::string_view message_text) {
  // A usual call has a handful of entries: no allocation for the order of them.
  constexpr std::size_t kUsualEntries = 16;
  // Holds pointers into `metadata`, so sorting moves no strings.
  boost::container::small_vector<const MetadataEntry*, kUsualEntries> shown;
  for (const auto& entry : metadata) {
    if (!is_transport_field(entry.name)) shown.push_back(&entry);
  }
  const auto by_name = [](const MetadataEntry* a, const MetadataEntry* b) {
    return a->name < b->name;
  };
  if (shown.size() <= kUsualEntries) {
    // Stable, and unlike std::stable_sort without a buffer of its own.
    for (std::size_t i = 1; i < shown.size(); ++i) {
      const MetadataEntry* entry = shown[i];
      std::size_t at = i;
      // Moves past strictly greater names only, so entries of the same name keep their arrival
      // order.
      for (; at > 0 && by_name(entry, shown[at - 1]); --at) shown[at] = shown[at - 1];
      shown[at] = entry;
    }
  } else {
    std::stable_sort(shown.begin(), shown.end(), by_name);
  }

  static constexpr std::string_view kBefore = "Request { metadata: MetadataMap { headers: ";
  static constexpr std::string_view kBetween = " }, message: ";
  static constexpr std::string_view kAfter = ", extensions: Extensions }";
  // Quotes, ": " and ", " around each entry's name and value.
  std::size_t expected = 0;
  // An estimate for the reservation: escaping can lengthen an entry and decoding can shorten it.
  // The cap below keeps large metadata from reserving more than will be shown.
  for (const MetadataEntry* entry : shown) expected += entry->name.size() + entry->value.size() + 8;
  out.reserve(out.size() + kBefore.size() + std::min(expected, kShownMetadataBytes) + 2 +
              kBetween.size() + message_text.size() + kAfter.size());

  out += kBefore;
  BoundedListWriter headers(out, kShownMetadataBytes);
  std::size_t listed = 0;
  for (const MetadataEntry* entry : shown) {
    std::string& item = headers.begin_entry();
    append_debug_quoted_bounded(item, entry->name);
    item += ": ";
    // The token must never reach a log line.
    if (entry->name == "authorization") {
      item += "Sensitive";
    } else if (entry->name.ends_with("-bin")) {
      const auto decoded = decode_base64(entry->value);
      // A value that is not valid base64 is shown as it was sent.
      append_debug_quoted_bounded(item, decoded ? *decoded : entry->value);
    } else {
      append_debug_quoted_bounded(item, entry->value);
    }
    // The entry that stops the loop is not counted as listed: with five entries and a stop at the
    // third, finish() is given 5 - 2 = 3.
    if (!headers.end_entry()) break;
    ++listed;
  }
  headers.finish(shown.size() - listed);
  out += kBetween;
  out += message_text;
  out += kAfter;
}

std::string render_grpc_request(const std::vector<MetadataEntry>& metadata,
                                std::string_view message_text) {
  std::string text;
  append_grpc_request(text, metadata, message_text);
  return text;
}

}  // namespace nprh
