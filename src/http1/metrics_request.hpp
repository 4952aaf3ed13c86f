#pragma once
// The requests of the metrics listener: how its parser is bounded, and the answer to a request
// once its header (and any body) has been read. GET and HEAD of "/metrics" and "/healthz";
// another method there is 405, any other path 404. No token is asked for.

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "http1/header_limit.hpp"
#include "http1/response.hpp"

namespace nprh::http1 {

// A request header has the REST front end's bound (kRequestHeaderLimit); a body (which no
// route takes) is read and ignored up to kMetricsBodyLimit.
inline constexpr std::uint64_t kMetricsBodyLimit = 64 * 1024;

using MetricsParser = boost::beast::http::request_parser<boost::beast::http::string_body>;

// Sets the parser's limits; the read buffer must be bounded at kRequestHeaderLimit too.
void limit_metrics_parser(MetricsParser& parser);

// The answer to a request the parser could not take (400, 413 or 431), which ends the
// connection; nullopt for an error of the connection itself (closed, reset, timed out).
[[nodiscard]] std::optional<Response> metrics_parse_error_response(
    const boost::system::error_code& error);

// `draining`: the shutdown has begun. `scrape`: the exposition text, called only for
// /metrics. The version and keep-alive are the caller's.
[[nodiscard]] Response metrics_response(const boost::beast::http::request_header<>& header,
                                        bool draining, const std::function<std::string()>& scrape);

}  // namespace nprh::http1
