/*
 * Builds the daemon's configuration from the command line and the environment, and renders it as
 * text. parse_command_line collects raw option values; build_config then converts the address,
 * reads the token and moves the remaining strings into a Config.
 */
#include "config.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

#include "debug_text.hpp"

namespace nprh {

std::string format_endpoint(const boost::asio::ip::tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
  return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

// The text leaves out auth_token, so printing a configuration does not reveal it. Keep that so
// when adding fields.
std::string to_string(const Config& config) {
  return fmt::format(
      "Config {{ listen_address: {}, nimbrel_runner_executable: {}, jobs_directory: {} }}",
      format_endpoint(config.listen_address), debug_quoted(config.nimbrel_runner_executable),
      debug_quoted(config.jobs_directory));
}

// Placeholder until the real parser lands.
CliArgs parse_command_line(int argc, char** argv) {
  CliArgs args;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--http1") args.http1 = true;
    // Taking the value advances i, so it is not itself read as an option. A repeated option
    // overrides the earlier one.
    if (a == "--listen-address" && i + 1 < argc) args.listen_address = argv[++i];
    if (a == "--nimbrel-runner-executable" && i + 1 < argc)
      args.nimbrel_runner_executable = argv[++i];
    if (a == "--jobs-directory" && i + 1 < argc) args.jobs_directory = argv[++i];
  }
  return args;
}

Config build_config(CliArgs args) {
  Config config;
  auto colon = args.listen_address.rfind(':');
  // make_address throws on text that is not a numeric address, and does so before the token is
  // looked at.
  config.listen_address = boost::asio::ip::tcp::endpoint(
      boost::asio::ip::make_address(args.listen_address.substr(0, colon)),
      static_cast<unsigned short>(std::atoi(args.listen_address.c_str() + colon + 1)));
  const char* token = std::getenv("NIMBREL_PAAS_RUNNER_TOKEN");
  if (token == nullptr) {
    std::fputs("Auth token environmanet var not set!: not present\n", stderr);
    // Ends the whole process with code 101; the caller gets no error to handle.
    std::exit(101);
  }
  config.auth_token = token;
  config.nimbrel_runner_executable = std::move(args.nimbrel_runner_executable);
  config.jobs_directory = std::move(args.jobs_directory);
  return config;
}

}  // namespace nprh
