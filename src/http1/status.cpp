/*
 * Turns an operation's status into a plain-text answer: the code picks the HTTP status and the
 * message is moved into the body, so a code without a case of its own still keeps its text.
 */
#include "http1/status.hpp"

#include <utility>

namespace nprh {

namespace http = boost::beast::http;

http::status http_status_of(StatusCode code) noexcept {
  switch (code) {
    case StatusCode::ok:
      return http::status::no_content;
    case StatusCode::invalid_argument:
      return http::status::bad_request;
    case StatusCode::not_found:
      return http::status::not_found;
    default:
      return http::status::internal_server_error;
  }
}

http1::Response to_http_response(StatusResponse response) {
  Status status = std::move(response).take_status();
  return http1::text_response(http_status_of(status.code), std::move(status.message));
}

}  // namespace nprh
