#pragma once
// StatusResponse: an operation's status error as an HTTP answer. Only the code and the message
// survive: 0 -> 204, 3 -> 400, 5 -> 404, every other code -> 500, the message as the
// text/plain body byte for byte, and nothing of gRPC in the headers.

#include <boost/beast/http/status.hpp>
#include <utility>

#include "common/status.hpp"
#include "http1/response.hpp"

namespace nprh {

class StatusResponse {
 public:
  // Implicit on purpose: a handler passes an operation's error on as its own answer.
  StatusResponse(Status status) noexcept : status_(std::move(status)) {}  // NOLINT

  [[nodiscard]] Status&& take_status() && noexcept { return std::move(status_); }

 private:
  Status status_;
};

[[nodiscard]] http1::Response to_http_response(StatusResponse response);

[[nodiscard]] boost::beast::http::status http_status_of(StatusCode code) noexcept;

}  // namespace nprh
