// The status mapping of the REST front end.
#include "http1/status.hpp"

#include <gtest/gtest.h>

#include <string>

namespace nprh {
namespace {

namespace http = boost::beast::http;

// Three codes have a status of their own: ok gives 204, invalid_argument 400 and not_found 404.
// The rest all give 500, even those with a near HTTP counterpart, such as unauthenticated or
// unavailable. A new code needs a row here, as the loop sees only what the table lists.
TEST(StatusResponse, EveryCodeMapsByTheTable) {
  const struct {
    StatusCode code;
    http::status status;
  } cases[] = {
      {StatusCode::ok, http::status::no_content},
      {StatusCode::cancelled, http::status::internal_server_error},
      {StatusCode::unknown, http::status::internal_server_error},
      {StatusCode::invalid_argument, http::status::bad_request},
      {StatusCode::deadline_exceeded, http::status::internal_server_error},
      {StatusCode::not_found, http::status::not_found},
      {StatusCode::already_exists, http::status::internal_server_error},
      {StatusCode::permission_denied, http::status::internal_server_error},
      {StatusCode::resource_exhausted, http::status::internal_server_error},
      {StatusCode::failed_precondition, http::status::internal_server_error},
      {StatusCode::aborted, http::status::internal_server_error},
      {StatusCode::out_of_range, http::status::internal_server_error},
      {StatusCode::unimplemented, http::status::internal_server_error},
      {StatusCode::internal, http::status::internal_server_error},
      {StatusCode::unavailable, http::status::internal_server_error},
      {StatusCode::data_loss, http::status::internal_server_error},
      {StatusCode::unauthenticated, http::status::internal_server_error},
  };
  for (const auto& c : cases) {
    const auto response = to_http_response(Status{c.code, "m"});
    // The code is printed as its number to tell which row failed.
    EXPECT_EQ(response.result(), c.status) << static_cast<int>(c.code);
  }
}

// Quotes, line breaks, non-ASCII text and a NUL must pass without escaping or trimming. The last
// message gives its length of 8, since a plain literal would stop at the NUL after three bytes.
TEST(StatusResponse, MessageIsTheBodyByteForByte) {
  for (const std::string& message :
       {std::string("No such job"), std::string(""), std::string("l\xC3\xA9 \"x\"\r\nsecond\n"),
        std::string("nul\0byte", 8)}) {
    const auto response = to_http_response(Status{StatusCode::not_found, message});
    EXPECT_EQ(response.body(), message);
    // The content type is set for an empty message too.
    EXPECT_EQ(response[http::field::content_type], "text/plain; charset=utf-8");
    // Nothing but the content type: no gRPC status, message or metadata.
    EXPECT_EQ(std::distance(response.begin(), response.end()), 1);
  }
}

}  // namespace
}  // namespace nprh
