#pragma once
// The status code a REST answer stands for, for the callers that read the daemon's REST
// answers (the operators' client, the load tests and the benchmark). The daemon answers a
// status error with 400 (INVALID_ARGUMENT), 404 (NOT_FOUND) or 500 (every other code,
// PERMISSION_DENIED included); the router and the HTTP layer add 405, 413 and 415. This maps
// them back as far as they can be told apart.

#include "common/status.hpp"

namespace nprh {

[[nodiscard]] constexpr StatusCode status_code_for_http(unsigned http_status) noexcept {
  switch (http_status) {
    case 200:
    case 201:
    case 204:
      return StatusCode::ok;
    case 400:
    case 415:  // the launch body was not sent as JSON
      return StatusCode::invalid_argument;
    case 404:
      return StatusCode::not_found;
    case 405:  // no such route for this method: the operation does not exist
      return StatusCode::unimplemented;
    case 413:  // the launch body is over the daemon's limit, as gRPC's size refusal
      return StatusCode::out_of_range;
    case 500:
      return StatusCode::internal;
    case 503:
      return StatusCode::unavailable;
    default:
      return StatusCode::unknown;
  }
}

}  // namespace nprh
