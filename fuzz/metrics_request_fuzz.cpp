// Bytes as the metrics listener reads them: through its bounded parser, fed in two pieces as
// a connection may deliver them, then to the answer. No crash; every parse error that is
// the request's gets an answer, and a parsed request always gets one of the listener's
// statuses.
#include <boost/asio/buffer.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "http1/metrics_request.hpp"

namespace http = boost::beast::http;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  nprh::http1::MetricsParser parser;
  nprh::http1::limit_metrics_parser(parser);
  const std::size_t split = size == 0 ? 0 : data[0] % (size + 1);
  boost::system::error_code error;
  // What has arrived and the parser has not taken yet, as the connection's read buffer holds it.
  std::string buffered;
  for (const std::string_view piece : {input.substr(0, split), input.substr(split)}) {
    buffered.append(piece);
    while (!error && !parser.is_done() && !buffered.empty()) {
      const std::size_t used = parser.put(boost::asio::buffer(buffered), error);
      buffered.erase(0, used);
      if (error == http::error::need_more) {
        error = {};
        break;
      }
      if (used == 0) break;
    }
  }
  if (error) {
    if (!nprh::http1::metrics_parse_error_response(error)) std::abort();
    return 0;
  }
  if (!parser.is_header_done()) return 0;
  const auto response =
      nprh::http1::metrics_response(parser.get(), size % 2 == 0, [] { return std::string("x"); });
  switch (response.result()) {
    case http::status::ok:
    case http::status::service_unavailable:
    case http::status::not_found:
    case http::status::method_not_allowed:
      return 0;
    default:
      std::abort();
  }
}
