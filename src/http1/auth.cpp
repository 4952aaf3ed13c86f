#include "http1/auth.hpp"

#include <algorithm>

namespace nprh::http1 {

namespace http = boost::beast::http;

namespace {

constexpr std::string_view kScheme = "Bearer ";

bool is_header_text(char c) noexcept {
  // With the cast, bytes from 0x80 up compare as 128 to 255 whether or not char is signed, and so
  // fail the range as DEL (0x7f) does.
  const auto byte = static_cast<unsigned char>(c);
  return byte == '\t' || (byte >= 0x20 && byte <= 0x7e);
}

constexpr std::string_view kMissing = "Header of type `authorization` was missing";
constexpr std::string_view kInvalid = "invalid HTTP header (authorization)";

}  // namespace

Response to_http_response(AuthRejection rejection) {
  return text_response(http::status::bad_request,
                       std::string(rejection == AuthRejection::missing ? kMissing : kInvalid));
}

bool refuses_authorization(const Response& response, const Authorization& authorization) {
  if (authorization.matches) return false;
  if (response.result() == http::status::internal_server_error)
    return response.body() == kWrongAuthorization;
  return response.result() == http::status::bad_request && !authorization.token &&
         response.body() ==
             (authorization.token.error() == AuthRejection::missing ? kMissing : kInvalid);
}

Result<std::string_view, AuthRejection> parse_bearer_token(
    std::optional<std::string_view> header_value) noexcept {
  if (!header_value) return AuthRejection::missing;
  const std::string_view value = *header_value;
  if (!std::all_of(value.begin(), value.end(), is_header_text) || !value.starts_with(kScheme)) {
    return AuthRejection::invalid;
  }
  // "Bearer abc" gives "abc", and "Bearer " alone gives an empty token, not a rejection: judging
  // the token is left to check_authorization().
  return value.substr(kScheme.size());
}

Result<std::string_view, AuthRejection> bearer_token(const http::fields& headers) noexcept {
  // find() gives the first of several fields with the same name, in arrival order.
  const auto first = headers.find(http::field::authorization);
  if (first == headers.end()) return parse_bearer_token(std::nullopt);
  const auto value = first->value();
  return parse_bearer_token(std::string_view(value.data(), value.size()));
}

Result<Authorized> Authorization::verdict() const {
  if (matches) return Authorized{};
  return Status{StatusCode::permission_denied, kWrongAuthorization};
}

Authorization judge_authorization(const http::fields& headers,
                                  const PaasResourceRunnerImpl& service) {
  Authorization judged{bearer_token(headers)};
  judged.matches = judged.token && service.check_authorization(judged.token.value()).ok();
  return judged;
}

}  // namespace nprh::http1
