#include "common/config.hpp"

#include <fmt/format.h>

#include "common/debug_text.hpp"
#include "common/utf8.hpp"

namespace nprh {

namespace {

// EnvironmentFile= of packaging/nimbrel-paas-runner-helper.service.
constexpr std::string_view kUnitEnvironmentFile = "/etc/nimbrel-paas-runner-helper/env";

}  // namespace

// The paths go through debug_quoted, so a quote or line break inside one comes out escaped and
// cannot break up the rendering.
std::string to_string(const Config& config) {
  return fmt::format(
      "Config {{ listen_address: {}, nimbrel_runner_executable: {}, jobs_directory: {} }}",
      format_endpoint(config.listen_address), debug_quoted(config.nimbrel_runner_executable),
      debug_quoted(config.jobs_directory));
}

Result<Config> make_config(CliArgs args, const char* token_variable) {
  auto address = parse_socket_address(args.listen_address);
  if (!address) {
    return Status{StatusCode::invalid_argument,
                  fmt::format("Should be valid host:port: {}", address.error().message)};
  }
  std::optional<boost::asio::ip::tcp::endpoint> metrics_address;
  if (!args.metrics_address.empty()) {
    auto parsed = parse_socket_address(args.metrics_address);
    if (!parsed) {
      return Status{StatusCode::invalid_argument,
                    fmt::format("Should be valid host:port: {}", parsed.error().message)};
    }
    metrics_address = parsed.value();
  }
  // The daemon cannot tell whether the packaged unit started it, so both causes name the
  // unit's environment file, where an operator of the package puts the token.
  constexpr std::string_view kTokenMissing = "Auth token environmanet var not set!";
  if (token_variable == nullptr) {
    return Status{StatusCode::failed_precondition,
                  fmt::format("{}: {} is not present in the environment (the packaged service "
                              "reads it from {})",
                              kTokenMissing, kTokenVariable, kUnitEnvironmentFile)};
  }
  std::string token = token_variable;
  if (!is_valid_utf8(token)) {
    return Status{StatusCode::invalid_argument,
                  fmt::format("{}: {} is not valid Unicode, it must be UTF-8 (the packaged "
                              "service reads it from {})",
                              kTokenMissing, kTokenVariable, kUnitEnvironmentFile)};
  }
  std::optional<TlsFiles> tls;
  if (args.tls_certificate && args.tls_private_key) {
    tls = TlsFiles{std::move(*args.tls_certificate), std::move(*args.tls_private_key),
                   std::move(args.tls_client_ca)};
  }
  return Config{address.value(),
                std::move(args.nimbrel_runner_executable),
                std::move(args.jobs_directory),
                std::move(token),
                metrics_address,
                std::move(tls)};
}

}  // namespace nprh
