/*
 * Builds the handlers' answers as HTTP/1.1 messages (11 is Beast's notation for that version),
 * moving the caller's string into the body and leaving the payload headers unprepared, since
 * framing belongs to the connection.
 */
#include "http1/response.hpp"

#include <boost/beast/http/field.hpp>
#include <utility>

namespace nprh::http1 {

namespace http = boost::beast::http;

Response text_response(http::status status, std::string text) {
  Response response{status, 11};
  response.set(http::field::content_type, kTextPlain);
  response.body() = std::move(text);
  return response;
}

Response json_response(std::string document) {
  Response response{http::status::ok, 11};
  response.set(http::field::content_type, kApplicationJson);
  response.body() = std::move(document);
  return response;
}

Response empty_response(http::status status) {
  return Response{status, 11};
}

}  // namespace nprh::http1
