#include "config.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

#include "command_line.hpp"
#include "debug_text.hpp"
#include "utf8.hpp"

namespace nprh {
namespace {

[[noreturn]] void print_and_exit(std::FILE* stream, std::string_view text, int status) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
  std::exit(status);
}

}  // namespace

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

CliArgs parse_command_line(int argc, char** argv) {
  std::vector<std::string> arguments(argv, argv + argc);
  auto parsed = parse_arguments(arguments);
  if (auto* args = std::get_if<CliArgs>(&parsed)) return std::move(*args);
  if (auto* help = std::get_if<HelpText>(&parsed)) print_and_exit(stdout, help->text, 0);
  if (auto* version = std::get_if<VersionText>(&parsed)) print_and_exit(stdout, version->text, 0);
  print_and_exit(stderr, std::get<UsageError>(parsed).text, 2);
}

Config build_config(CliArgs args) {
  auto config = make_config(std::move(args), std::getenv(kTokenVariable));
  if (auto* error = std::get_if<ConfigError>(&config)) {
    print_and_exit(stderr, error->text + "\n", 101);
  }
  return std::move(std::get<Config>(config));
}

}  // namespace nprh
