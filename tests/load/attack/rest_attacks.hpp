#pragma once
// Attacks on the REST front end by callers without the token, each bounded by `duration` and
// by a count of connections and bytes; each returns a line saying what it did and what the
// daemon answered. Every connection it opened is closed when it returns.

#include <chrono>
#include <cstdint>
#include <string>

namespace nprh::attack {

// Connections that send a chunk-size line, a run of leading zeros or a trailer line without
// end, on GET /, GET /can-take-job and POST /launch-job; each one the daemon closes is replaced.
std::string endless_chunk_line(std::uint16_t port, std::chrono::seconds duration);
// Connections that each send a launch with a wrong token and 2 MiB - 1 byte of a 2 MiB body,
// then stop and hold the connection.
std::string wrong_token_bodies(std::uint16_t port, std::chrono::seconds duration);
// Connections that send a request header one byte per second per connection, never ending it.
std::string slowloris(std::uint16_t port, std::chrono::seconds duration);
// Connections that send nothing at all, held until the end; `preface` is sent on every
// second one first (the HTTP/2 client preface, so that the gRPC front end sees a client that
// then goes quiet).
std::string idle_connections(std::uint16_t port, std::chrono::seconds duration,
                             const std::string& preface);

}  // namespace nprh::attack
