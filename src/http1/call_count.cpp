#include "http1/call_count.hpp"

namespace nprh::http1 {

namespace http = boost::beast::http;

metrics::Operation operation_of(const RouteLookup& lookup) noexcept {
  const auto* match = std::get_if<RouteMatch>(&lookup);
  if (match == nullptr) return metrics::Operation::other;
  switch (match->route) {
    case Route::can_take_job:
      return metrics::Operation::can_take_job;
    case Route::launch_job:
      return metrics::Operation::launch_job;
    case Route::job_status:
      return metrics::Operation::job_status;
    case Route::forget_job:
      return metrics::Operation::forget_job;
    case Route::root:
      break;
  }
  return metrics::Operation::other;
}

void count_call(const metrics::CallTimer& timer, metrics::Operation operation,
                const CallOutcome& outcome, http::status answered) noexcept {
  if (outcome.status) {
    timer.count(operation, *outcome.status);
    return;
  }
  using metrics::HttpAnswer;
  switch (answered) {
    case http::status::bad_request:
      return timer.count(operation, HttpAnswer::bad_request);
    case http::status::not_found:
      return timer.count(operation, HttpAnswer::not_found);
    case http::status::method_not_allowed:
      return timer.count(operation, HttpAnswer::method_not_allowed);
    case http::status::payload_too_large:
      return timer.count(operation, HttpAnswer::payload_too_large);
    case http::status::unsupported_media_type:
      return timer.count(operation, HttpAnswer::unsupported_media_type);
    case http::status::request_header_fields_too_large:
      return timer.count(operation, HttpAnswer::header_fields_too_large);
    case http::status::not_implemented:
      return timer.count(operation, HttpAnswer::not_implemented);
    default:
      // The root's version text: an answer without an operation that did not fail.
      return timer.count(operation,
                         http::to_status_class(answered) == http::status_class::successful
                             ? StatusCode::ok
                             : StatusCode::unknown);
  }
}

}  // namespace nprh::http1
