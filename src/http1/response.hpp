#pragma once
// The answer type of the REST front end and the three shapes its answers take: a text, a JSON
// document, or a bare status. Framing (version, content length, connection) is the
// connection's business, not the handlers'.

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <string>
#include <string_view>

namespace nprh::http1 {

using Response = boost::beast::http::response<boost::beast::http::string_body>;

inline constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";
inline constexpr std::string_view kApplicationJson = "application/json";

[[nodiscard]] Response text_response(boost::beast::http::status status, std::string text);
[[nodiscard]] Response json_response(std::string document);  // 200
[[nodiscard]] Response empty_response(boost::beast::http::status status);

}  // namespace nprh::http1
