#pragma once
// How a REST request is counted: under its route's operation ("other" for the root, an
// unknown path or method, and a request refused before routing), with the status its
// operation answered, or the HTTP status of an answer made before any.

#include <boost/beast/http/status.hpp>

#include "http1/handlers.hpp"
#include "http1/router.hpp"
#include "metrics/counts.hpp"

namespace nprh::http1 {

[[nodiscard]] metrics::Operation operation_of(const RouteLookup& lookup) noexcept;

void count_call(const metrics::CallTimer& timer, metrics::Operation operation,
                const CallOutcome& outcome, boost::beast::http::status answered) noexcept;

}  // namespace nprh::http1
