#pragma once
// gRPC's framing over HTTP/2 for raw tests: the request headers a gRPC client sends, the
// 5-byte length prefix of a message (flag byte, then the length big-endian), and the status a
// server answered with. Built by hand so that tests can also build what no gRPC library
// would send: a compressed flag without an encoding, a prefix that declares more than follows.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/h2_client.hpp"

namespace nprh::test {

// :method POST, :scheme http, :path, :authority, content-type application/grpc, te trailers
// and, when `token` is not empty, authorization "Bearer <token>", in that order. Tests remove
// or change fields from there.
[[nodiscard]] Headers grpc_request_headers(std::string_view path, std::string_view token);

// The prefix alone, declaring `length` bytes.
[[nodiscard]] std::string grpc_prefix(std::uint32_t length, bool compressed = false);
// Prefix and message.
[[nodiscard]] std::string grpc_frame(std::string_view message, bool compressed = false);
// The messages of a body, in order, or nullopt when it does not end at a message's end.
[[nodiscard]] std::optional<std::vector<std::string>> grpc_messages(std::string_view body);

// The block that carries the status: the trailers, or for a trailers-only answer its headers.
[[nodiscard]] const Headers& status_block(const H2Stream& stream);
// "grpc-status" as a number; nullopt when absent or not a number.
[[nodiscard]] std::optional<int> grpc_status(const H2Stream& stream);
// "grpc-message", percent-decoded; nullopt when absent.
[[nodiscard]] std::optional<std::string> grpc_message(const H2Stream& stream);
// gRPC's percent-encoding undone; a '%' not followed by two hex digits stays as it is.
[[nodiscard]] std::string percent_decode(std::string_view text);

}  // namespace nprh::test
