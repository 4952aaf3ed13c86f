#pragma once
// The standard gRPC health service on the front end's port, answered without the token and
// without a log line: "" and the runner service are known, and serve until the drain starts.

#include <optional>
#include <string>
#include <string_view>

#include "common/status.hpp"

namespace nprh {

enum class HealthMethod { check, watch };

[[nodiscard]] std::optional<HealthMethod> health_method_for_path(std::string_view path) noexcept;

// The health protocol's ServingStatus.
enum class ServingStatus { unknown = 0, serving = 1, not_serving = 2, service_unknown = 3 };

// The status of the service `name` names: SERVING, NOT_SERVING once `draining`, or, for a name
// the daemon does not serve, nothing.
[[nodiscard]] std::optional<ServingStatus> health_of(std::string_view name, bool draining) noexcept;

// A serialised HealthCheckResponse.
[[nodiscard]] std::string health_response(ServingStatus status);

// Check: the response message, or the status to answer with (the request's decoding error,
// NOT_FOUND for an unknown service).
[[nodiscard]] Result<std::string> answer_health_check(std::string_view message, bool draining);

}  // namespace nprh
