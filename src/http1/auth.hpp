#pragma once
// The caller's bearer token from the "authorization" header. Only the first such header
// counts. Its value must be printable ASCII (spaces and tabs allowed), at least seven bytes,
// and start with "Bearer " exactly (the scheme is case-sensitive); the token is everything
// after those seven bytes, untrimmed.

#include <boost/beast/http/fields.hpp>
#include <optional>
#include <string_view>

#include "common/status.hpp"
#include "http1/response.hpp"
#include "service/service.hpp"

namespace nprh::http1 {

enum class AuthRejection { missing, invalid };

// The 400 answer for a rejection.
[[nodiscard]] Response to_http_response(AuthRejection rejection);

// `header_value`: the first authorization header's value, nullopt without one. The token
// points into `header_value`.
[[nodiscard]] Result<std::string_view, AuthRejection> parse_bearer_token(
    std::optional<std::string_view> header_value) noexcept;

[[nodiscard]] Result<std::string_view, AuthRejection> bearer_token(
    const boost::beast::http::fields& headers) noexcept;

// A request's authorization, judged once from its header: the connection's seat and the
// route's answer both go by it.
struct Authorization {
  Result<std::string_view, AuthRejection> token;  // points into the header
  bool matches = false;                           // a token, and the service's own

  // For a route that asks for the token: the service's refusal unless it matched.
  [[nodiscard]] Result<Authorized> verdict() const;
};

[[nodiscard]] Authorization judge_authorization(const boost::beast::http::fields& headers,
                                                const PaasResourceRunnerImpl& service);

// Whether `response`, to a request judged as `authorization`, refuses it for its token: the
// 500 of a wrong token, or the 400 of a missing or malformed authorization header.
[[nodiscard]] bool refuses_authorization(const Response& response,
                                         const Authorization& authorization);

}  // namespace nprh::http1
