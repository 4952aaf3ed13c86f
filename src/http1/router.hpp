#pragma once
// The route table: "/" (GET), "/can-take-job" (GET), "/launch-job" (POST) and
// "/:runner_name/:id" (GET, DELETE). HEAD is answered by the GET handler of the same path,
// with the body left off. A path outside the table is not found; a known path with another
// method is not allowed, with the methods it does take for the "allow" header.

#include <boost/beast/http/verb.hpp>
#include <ostream>  // boost::core::string_view needs it complete
#include <string_view>
#include <variant>

#include "http1/path.hpp"

namespace nprh::http1 {

enum class Route { root, can_take_job, launch_job, job_status, forget_job };

struct RouteMatch {
  Route route;
  bool head = false;      // answer without the body
  JobPathSegments job{};  // job_status and forget_job: the path's two segments, still encoded
};
struct NoRoute {};
struct MethodNotAllowed {
  std::string_view allow;  // e.g. "GET,HEAD"
};

using RouteLookup = std::variant<RouteMatch, NoRoute, MethodNotAllowed>;

// `path`: still percent-encoded, without the query.
[[nodiscard]] RouteLookup match_route(boost::beast::http::verb method,
                                      std::string_view path) noexcept;

}  // namespace nprh::http1
