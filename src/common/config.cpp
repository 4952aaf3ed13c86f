#include "common/config.hpp"

#include <fmt/format.h>

#include "common/debug_text.hpp"
#include "common/utf8.hpp"

namespace nprh {

std::string to_string(const Config& config) {
  return fmt::format(
      "Config {{ listen_address: {}, nimbrel_runner_executable: {}, jobs_directory: {} }}",
      format_endpoint(config.listen_address), debug_quoted(config.nimbrel_runner_executable),
      debug_quoted(config.jobs_directory));
}

std::variant<Config, ConfigError> make_config(CliArgs args, const char* token_variable) {
  auto address = parse_socket_address(args.listen_address);
  if (auto* error = std::get_if<AddressError>(&address)) {
    return ConfigError{fmt::format("Should be valid host:port: {}", error->cause)};
  }
  constexpr std::string_view kTokenMissing = "Auth token environmanet var not set!";
  if (token_variable == nullptr) {
    return ConfigError{fmt::format("{}: not present", kTokenMissing)};
  }
  std::string token = token_variable;
  if (!is_valid_utf8(token)) {
    return ConfigError{fmt::format("{}: not valid Unicode", kTokenMissing)};
  }
  return Config{std::get<boost::asio::ip::tcp::endpoint>(address),
                std::move(args.nimbrel_runner_executable), std::move(args.jobs_directory),
                std::move(token)};
}

}  // namespace nprh
