#include "grpc/health.hpp"

#include "grpc/proto_decode.hpp"

namespace nprh {

namespace {

constexpr std::string_view kRunnerService = "nimbrel.runner.PAASResourceRunner";

}  // namespace

std::optional<HealthMethod> health_method_for_path(std::string_view path) noexcept {
  if (path == "/grpc.health.v1.Health/Check") return HealthMethod::check;
  if (path == "/grpc.health.v1.Health/Watch") return HealthMethod::watch;
  return std::nullopt;
}

std::optional<ServingStatus> health_of(std::string_view name, bool draining) noexcept {
  if (!name.empty() && name != kRunnerService) return std::nullopt;
  return draining ? ServingStatus::not_serving : ServingStatus::serving;
}

std::string health_response(ServingStatus status) {
  // Field 1, a varint; proto3 leaves the default value out.
  if (status == ServingStatus::unknown) return {};
  return std::string{'\x08', static_cast<char>(status)};
}

Result<std::string> answer_health_check(std::string_view message, bool draining) {
  auto service = decode_health_check_request(message);
  if (!service) return std::move(service).error();
  const auto status = health_of(service.value(), draining);
  if (!status) return Status{StatusCode::not_found, "service name unknown"};
  return health_response(*status);
}

}  // namespace nprh
