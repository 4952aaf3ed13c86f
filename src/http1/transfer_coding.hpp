#pragma once
// What a request's Transfer-Encoding says about where its body ends. The one coding the daemon
// implements is "chunked", and a request body that uses transfer codings must end with it,
// exactly once: with any other list, the end of the body cannot be known, so the request is
// refused and its connection closed, rather than guessing and reading the rest of the body as
// the next request. HTTP/1.0 has no transfer codings at all.
//
// The field values form one list, in order, as if joined by commas; coding names are
// case-insensitive; empty list elements are allowed; a coding may carry parameters (`;name=value`,
// the value a token or a quoted string), but "chunked" takes none.

#include <boost/beast/http/message.hpp>
#include <span>
#include <string_view>

namespace nprh::http1 {

enum class TransferCodings {
  absent,       // no Transfer-Encoding field: Content-Length, or no body, decides
  chunked,      // exactly "chunked"
  bad_request,  // 400: the last coding is not chunked, chunked twice, a malformed list, HTTP/1.0
  unsupported,  // 501: chunked last, after a coding the daemon does not implement
};

// `http_version`: 10 for HTTP/1.0, 11 for HTTP/1.1. `values`: the Transfer-Encoding field
// values in the order they came.
[[nodiscard]] TransferCodings judge_transfer_codings(
    unsigned http_version, std::span<const std::string_view> values) noexcept;

[[nodiscard]] TransferCodings judge_transfer_codings(
    const boost::beast::http::request_header<>& header);

}  // namespace nprh::http1
