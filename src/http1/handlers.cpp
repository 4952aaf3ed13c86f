#include "http1/handlers.hpp"

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "common/version.hpp"
#include "http1/auth.hpp"
#include "http1/content_type.hpp"
#include "http1/launch_json.hpp"
#include "http1/path.hpp"
#include "http1/status.hpp"

namespace nprh::http1 {

namespace http = boost::beast::http;
using boost::asio::awaitable;

namespace {

nimbrel::runner::Job make_job(JobPath&& path) {
  nimbrel::runner::Job job;
  job.set_runner_name(std::move(path.runner_name));
  job.set_job_id(path.job_id);
  return job;
}

// An operation's status as the answer, noted for the call's count.
Response answer(CallOutcome& outcome, Status status) {
  outcome.status = status.code;
  return to_http_response(std::move(status));
}

Response rest_root() {
  return text_response(http::status::ok, fmt::format("{}, version {}", kCommandName, kVersion));
}

Response can_take_job(const Authorization& authorization, const PaasResourceRunnerImpl& service,
                      CallOutcome& outcome) {
  if (!authorization.token) return to_http_response(authorization.token.error());
  if (auto authorized = authorization.verdict(); !authorized) {
    return answer(outcome, std::move(authorized).error());
  }
  auto answer = service.inner_can_take_job();
  if (!answer) return http1::answer(outcome, std::move(answer).error());
  outcome.status = StatusCode::ok;
  return json_response(answer.value().can_take() ? "true" : "false");
}

// job_status and forget_job share their inputs.
Response job_route(const RouteMatch& match, const Authorization& authorization,
                   const PaasResourceRunnerImpl& service, CallOutcome& outcome) {
  if (!authorization.token) return to_http_response(authorization.token.error());
  auto parameters = parse_job_path(match.job);
  if (!parameters) {
    return text_response(http::status::bad_request, std::move(parameters).error().message);
  }
  if (auto authorized = authorization.verdict(); !authorized) {
    return answer(outcome, std::move(authorized).error());
  }
  auto job = make_job(std::move(parameters).value());
  if (match.route == Route::job_status) {
    auto status = service.inner_job_status(job);
    if (!status) return answer(outcome, std::move(status).error());
    outcome.status = StatusCode::ok;
    return json_response(fmt::format(R"({{"exit_code":{},"running":{}}})",
                                     status.value().exit_code(), status.value().running()));
  }
  auto forgotten = service.inner_forget_job(job);
  if (!forgotten) return answer(outcome, std::move(forgotten).error());
  outcome.status = StatusCode::ok;
  return empty_response(http::status::no_content);
}

}  // namespace

Response answer_at_once(const RouteMatch& match, const Authorization& authorization,
                        const PaasResourceRunnerImpl& service, CallOutcome& outcome) {
  switch (match.route) {
    case Route::root:
      return rest_root();
    case Route::can_take_job:
      return can_take_job(authorization, service, outcome);
    case Route::job_status:
    case Route::forget_job:
      return job_route(match, authorization, service, outcome);
    case Route::launch_job:
      break;  // not at once: launch_job answers it
  }
  return empty_response(http::status::internal_server_error);
}

awaitable<Response> launch_job(const http::request_header<>& header,
                               const Authorization& authorization, RequestBody& body,
                               const PaasResourceRunnerImpl& service, CallOutcome& outcome) {
  if (!authorization.token) co_return to_http_response(authorization.token.error());
  if (!has_json_content_type(header)) {
    co_return text_response(http::status::unsupported_media_type,
                            "Expected request with `Content-Type: application/json`");
  }
  // The token decides only which budget holds the body here; its answer still comes after
  // the body's.
  auto authorized = authorization.verdict();
  BodyRead read = co_await body.read_all(kLaunchBodyLimit, authorization.matches);
  if (std::holds_alternative<BudgetSpent>(read)) {
    co_return answer(outcome, std::move(authorized).error());
  }
  if (std::holds_alternative<BodyTooLarge>(read)) {
    co_return text_response(http::status::payload_too_large,
                            "Failed to buffer the request body: length limit exceeded");
  }
  if (auto* broken = std::get_if<BodyBroken>(&read)) {
    co_return text_response(http::status::bad_request,
                            "Failed to buffer the request body: " + broken->description);
  }
  LaunchBody parsed = parse_launch_body(std::get<std::string>(read));
  if (!parsed) {
    co_return text_response(
        http::status::bad_request,
        "Failed to parse the request body as JSON: " + parsed.error().description);
  }
  if (!authorized) co_return answer(outcome, std::move(authorized).error());
  auto& launch = parsed.value();
  if (!launch) {
    co_return answer(outcome,
                     Status{StatusCode::invalid_argument, "Request body is not proper JSON"});
  }
  auto launched = co_await service.inner_launch_job(to_launch_request(std::move(*launch)));
  if (!launched) co_return answer(outcome, std::move(launched).error());
  outcome.status = StatusCode::ok;
  co_return empty_response(http::status::created);
}

}  // namespace nprh::http1
