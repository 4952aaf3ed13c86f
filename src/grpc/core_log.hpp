#pragma once
// Routes the gRPC core's own errors into the daemon's log lines (target "grpc", level ERROR;
// its DEBUG and INFO chatter is dropped), so that no line in the core's format reaches
// standard output or standard error. Idempotent; call it before the first server is built.

namespace nprh {

void route_grpc_core_logging() noexcept;

}  // namespace nprh
