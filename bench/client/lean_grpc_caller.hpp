#pragma once
// A lean gRPC caller for the launch cycle: unary calls, one at a time, on one HTTP/2
// connection, with an nghttp2 client session over a blocking loopback socket on the calling
// thread. It sends what h2load sends for the limit's round trips (the method's path, the
// content type, "te: trailers", the token) and reads the answer's message and grpc-status,
// without the threads, queues and hand-overs of a full gRPC client library, whose own cost per
// call is several times a lean client's and would be counted against the daemon.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "callers.hpp"

namespace nprh::bench {

// `address` is "127.0.0.1:<port>". Throws std::runtime_error when it cannot connect. Every
// call is bounded by `timeout`; a call that breaks the connection leaves the caller unusable.
[[nodiscard]] std::unique_ptr<clients::Caller> make_lean_grpc_caller(
    const std::string& address, std::string_view token,
    std::chrono::milliseconds timeout = std::chrono::seconds(20));

}  // namespace nprh::bench
