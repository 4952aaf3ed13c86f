#pragma once
// Attacks on what callers without the token make the daemon hold and spend apart from message
// bytes: header lists of half-open streams, headers that never end, calls whose answers and
// log lines cost more than they do, and header blocks that decode to far more than they weigh.
// Each is bounded by `duration` and by counts of connections, and returns a line saying what
// it did and what the daemon did with it.

#include <chrono>
#include <cstdint>
#include <string>

namespace nprh::attack {

// 2,700 gRPC connections, each opening 100 LaunchJob streams whose header lists reference one
// entry of about 3.9 KB in the decoder's table four times (about 16 KB decoded from some
// 120 bytes each), and never sending their messages.
std::string half_open_table_streams(std::uint16_t port, std::chrono::seconds duration);
// 4,200 REST connections, each sending 63 KB of a request header that never ends.
std::string endless_headers(std::uint16_t port, std::chrono::seconds duration);
// CanTakeJob calls with a wrong token as fast as 64 connections can send them, each
// connection 16 calls at once and replaced when the daemon closes it.
std::string wrong_token_flood(std::uint16_t port, std::chrono::seconds duration);
// From 10 connections at a time, calls whose header blocks reference a table entry of about
// 3.9 KB four times; a connection the daemon closes is replaced.
std::string table_reference_blocks(std::uint16_t port, std::chrono::seconds duration);

}  // namespace nprh::attack
