// The bytes of a REST answer, its framing included: those Beast's serializer wrote.
#include "http1/response_write.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>

namespace nprh::http1 {
namespace {

namespace http = boost::beast::http;

TEST(SerializeResponse, FramingAndBytes) {
  const struct {
    const char* name;
    std::function<Response()> make;
    bool head;
    std::string expected;
  } cases[] = {
      {"json, kept alive", [] { return json_response("true"); }, false,
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 4\r\n\r\ntrue"},
      {"text, closing",
       [] {
         Response response = text_response(http::status::not_found, "No such job");
         response.keep_alive(false);
         return response;
       },
       false,
       "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: "
       "close\r\nContent-Length: 11\r\n\r\nNo such job"},
      {"HTTP/1.0 kept alive",
       [] {
         Response response = json_response("false");
         response.version(10);
         response.keep_alive(true);
         return response;
       },
       false,
       "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\nConnection: keep-alive\r\n"
       "Content-Length: 5\r\n\r\nfalse"},
      {"allow",
       [] {
         Response response = empty_response(http::status::method_not_allowed);
         response.set(http::field::allow, "GET,HEAD");
         return response;
       },
       false, "HTTP/1.1 405 Method Not Allowed\r\nAllow: GET,HEAD\r\nContent-Length: 0\r\n\r\n"},
      {"created", [] { return empty_response(http::status::created); }, false,
       "HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n"},
      {"no content drops a body and its length",
       [] {
         Response response = text_response(http::status::no_content, "dropped");
         response.content_length(7);
         return response;
       },
       false, "HTTP/1.1 204 No Content\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"},
      {"HEAD gives the length alone",
       [] { return text_response(http::status::ok, "Nimbrel, version 1"); }, true,
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: "
       "18\r\n\r\n"},
      {"a reason of its own",
       [] {
         Response response = empty_response(http::status::bad_request);
         response.reason("Odd");
         return response;
       },
       false, "HTTP/1.1 400 Odd\r\nContent-Length: 0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    const Response response = c.make();
    std::string out = "left from the previous answer";
    const std::string_view body = serialize_response(response, c.head, out);
    EXPECT_EQ(out.append(body), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace nprh::http1
