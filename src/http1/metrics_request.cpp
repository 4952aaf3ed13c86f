#include "http1/metrics_request.hpp"

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <string_view>

#include "metrics/exposition.hpp"

namespace nprh::http1 {

namespace http = boost::beast::http;

void limit_metrics_parser(MetricsParser& parser) {
  parser.header_limit(kRequestHeaderLimit);
  parser.body_limit(kMetricsBodyLimit);
}

std::optional<Response> metrics_parse_error_response(const boost::system::error_code& error) {
  if (error.category() != http::make_error_code(http::error::bad_method).category() ||
      error == http::error::end_of_stream || error == http::error::partial_message) {
    return std::nullopt;
  }
  Response response = empty_response(
      error == http::error::header_limit ? http::status::request_header_fields_too_large
      : error == http::error::body_limit ? http::status::payload_too_large
                                         : http::status::bad_request);
  response.keep_alive(false);
  return response;
}

Response metrics_response(const http::request_header<>& header, bool draining,
                          const std::function<std::string()>& scrape) {
  const auto target = header.target();
  std::string_view path(target.data(), target.size());
  path = path.substr(0, path.find('?'));
  const bool is_metrics = path == "/metrics";
  if (!is_metrics && path != "/healthz") return empty_response(http::status::not_found);
  if (header.method() != http::verb::get && header.method() != http::verb::head) {
    Response response = empty_response(http::status::method_not_allowed);
    response.set(http::field::allow, "GET,HEAD");
    return response;
  }
  if (!is_metrics) {
    return draining ? text_response(http::status::service_unavailable, "draining")
                    : text_response(http::status::ok, "ok");
  }
  Response response{http::status::ok, 11};
  response.set(http::field::content_type, metrics::kContentType);
  response.body() = scrape();  // a HEAD's length is the GET's
  return response;
}

}  // namespace nprh::http1
