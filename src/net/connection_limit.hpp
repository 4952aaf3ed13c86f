#pragma once
// How many connections one front end keeps open at once. Every connection holds a descriptor
// and some memory while it waits, so the limit is the least of three bounds:
//   - kMaxConnections;
//   - half of the soft descriptor limit: the other half stays for what jobs need (their file
//     writes and the process handle of every running runner) and the daemon's own descriptors;
//   - kConnectionMemory divided by the front end's idle cost of one connection.
// It is computed once, when a front end starts serving, from the limit as it stands then.

#include <cstddef>
#include <cstdint>

namespace nprh::net {

inline constexpr std::size_t kMaxConnections = 4096;
// What idle connections of one front end may hold together: with the callers' messages (128
// MiB at most) and the daemon itself, well inside a 256 MiB memory limit.
inline constexpr std::size_t kConnectionMemory = std::size_t{64} << 20;

// The memory a connection holds while it waits for its next request: the resident set of a
// daemon with 4,000 idle connections, per connection, rounded up (4.8 KB for REST, 22.3 KB for
// gRPC, most of it the read buffer and the HTTP/2 session). gRPC's limit is therefore 2,730.
inline constexpr std::size_t kRestConnectionCost = 8 * 1024;
inline constexpr std::size_t kGrpcConnectionCost = 24 * 1024;
// With TLS, the same measure gives 24.0 KB for REST and 60.2 KB for gRPC (4,000 connections
// after their handshake): OpenSSL's connection and session objects besides what the plaintext
// connection holds. TLS limits are therefore 2,730 for REST and 1,024 for gRPC.
inline constexpr std::size_t kRestTlsConnectionCost = 24 * 1024;
inline constexpr std::size_t kGrpcTlsConnectionCost = 64 * 1024;

// At least one, so that a front end can always serve.
[[nodiscard]] std::size_t connection_limit(std::uint64_t descriptor_limit,
                                           std::size_t connection_cost) noexcept;

// connection_limit with the process's soft RLIMIT_NOFILE now.
[[nodiscard]] std::size_t current_connection_limit(std::size_t connection_cost) noexcept;

}  // namespace nprh::net
