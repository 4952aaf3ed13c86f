#pragma once
// nghttp2's callbacks of a gRPC server session, whose user data is the GrpcConnection: each
// hands its event to the connection. None lets an exception into nghttp2's C frames: a
// failure that belongs to one stream resets that stream (INTERNAL_ERROR), and one of the
// connection itself fails the session (NGHTTP2_ERR_CALLBACK_FAILURE), the exception then
// leaving the connection's task.

#include <nghttp2/nghttp2.h>

namespace nprh {

// Built once; sessions copy what they need of them. Null when nghttp2 had no memory for them.
[[nodiscard]] const nghttp2_session_callbacks* grpc_session_callbacks();

}  // namespace nprh
