/*
 * Builds and takes apart gRPC's layer above HTTP/2 as plain byte strings and header lists, with no
 * gRPC library involved. Requests are composed from the header list and framed messages; answers
 * are read back from an H2Stream, whose data goes to grpc_messages() and whose status fields are
 * looked up through status_block().
 */
#include "support/grpc_wire.hpp"

#include <charconv>

namespace nprh::test {

Headers grpc_request_headers(std::string_view path, std::string_view token) {
  Headers headers{{":method", "POST"},
                  {":scheme", "http"},
                  {":path", std::string(path)},
                  {":authority", "127.0.0.1"},
                  {"content-type", "application/grpc"},
                  {"te", "trailers"}};
  if (!token.empty()) headers.emplace_back("authorization", "Bearer " + std::string(token));
  return headers;
}

std::string grpc_prefix(std::uint32_t length, bool compressed) {
  std::string prefix(5, '\0');
  prefix[0] = compressed ? '\1' : '\0';
  // Most significant byte first: a length of 300 (0x12c) gives the bytes 00 00 01 2c.
  for (int i = 0; i < 4; ++i) prefix[1 + i] = static_cast<char>(length >> (24 - 8 * i));
  return prefix;
}

std::string grpc_frame(std::string_view message, bool compressed) {
  return grpc_prefix(static_cast<std::uint32_t>(message.size()), compressed).append(message);
}

std::optional<std::vector<std::string>> grpc_messages(std::string_view body) {
  std::vector<std::string> messages;
  while (!body.empty()) {
    if (body.size() < 5) return std::nullopt;
    std::uint32_t length = 0;
    for (int i = 1; i < 5; ++i) length = length << 8 | static_cast<std::uint8_t>(body[i]);
    // Comparing against the size less 5 avoids adding 5 to a 32-bit length, where a declared
    // 0xffffffff would wrap round and pass.
    if (body.size() - 5 < length) return std::nullopt;
    messages.emplace_back(body.substr(5, length));
    body.remove_prefix(5 + length);
  }
  return messages;
}

const Headers& status_block(const H2Stream& stream) {
  return stream.trailers.empty() ? stream.headers : stream.trailers;
}

std::optional<int> grpc_status(const H2Stream& stream) {
  const auto text = header_value(status_block(stream), "grpc-status");
  if (!text || text->empty()) return std::nullopt;
  int value = 0;
  const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
  // from_chars stops at the first character it cannot use, so "12x" would yield 12 without the
  // check on the end.
  if (error != std::errc{} || end != text->data() + text->size()) return std::nullopt;
  return value;
}

std::optional<std::string> grpc_message(const H2Stream& stream) {
  const auto text = header_value(status_block(stream), "grpc-message");
  if (!text) return std::nullopt;
  return percent_decode(*text);
}

std::string percent_decode(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string decoded;
  decoded.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      decoded.push_back(static_cast<char>(hex(text[i + 1]) << 4 | hex(text[i + 2])));
      // Steps over both digits, so decoded text is not decoded again: "%2541" becomes "%41", not
      // "A".
      i += 2;
    } else {
      decoded.push_back(text[i]);
    }
  }
  return decoded;
}

}  // namespace nprh::test
