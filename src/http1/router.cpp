#include "http1/router.hpp"

namespace nprh::http1 {

namespace http = boost::beast::http;

namespace {

constexpr std::string_view kGetHead = "GET,HEAD";
constexpr std::string_view kPost = "POST";
constexpr std::string_view kGetHeadDelete = "GET,HEAD,DELETE";

RouteLookup get_only(http::verb method, Route route) {
  if (method == http::verb::get) return RouteMatch{route};
  if (method == http::verb::head) return RouteMatch{route, true};
  return MethodNotAllowed{kGetHead};
}

}  // namespace

RouteLookup match_route(http::verb method, std::string_view path) noexcept {
  if (path == "/") return get_only(method, Route::root);
  if (path == "/can-take-job") return get_only(method, Route::can_take_job);
  if (path == "/launch-job") {
    if (method == http::verb::post) return RouteMatch{Route::launch_job};
    return MethodNotAllowed{kPost};
  }
  if (const auto job = split_job_path(path)) {
    if (method == http::verb::delete_) return RouteMatch{Route::forget_job, false, *job};
    if (method == http::verb::get || method == http::verb::head) {
      return RouteMatch{Route::job_status, method == http::verb::head, *job};
    }
    return MethodNotAllowed{kGetHeadDelete};
  }
  return NoRoute{};
}

}  // namespace nprh::http1
