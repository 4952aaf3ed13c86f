#pragma once
// The command line as a pure function of the argument list: the parsed CliArgs, or the text to
// print for help, version or a usage error. Printing and exiting are the caller's business.

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "common/config.hpp"
#include "tls/server_tls.hpp"

namespace nprh {

struct HelpText {
  std::string text;  // for standard output, exit 0
};
struct VersionText {
  std::string text;  // for standard output, exit 0
};
struct UsageError {
  std::string text;  // for standard error, exit 2
};

using CommandLine = std::variant<CliArgs, HelpText, VersionText, UsageError>;

// `argv[0]` is the program path; its file name is the program name in the usage line. Options
// take their value as the next argument or after "="; each may be given once.
[[nodiscard]] CommandLine parse_arguments(const std::vector<std::string>& argv);

// Parses the process arguments. Help and version are printed to standard output and end the
// process with 0; a usage error goes to standard error and ends it with 2.
[[nodiscard]] CliArgs parse_command_line(int argc, char** argv);

// Builds the Config: parses the address, then reads NIMBREL_PAAS_RUNNER_TOKEN once. On failure
// writes the fixed message and its cause to standard error and ends the process with 101.
[[nodiscard]] Config build_config(CliArgs args);

}  // namespace nprh

namespace nprh {

// The front end's certificate set when the configuration asks for TLS, else nullptr. A set that
// cannot be loaded ends the process with 101 after "TLS setup failed: <cause>" on standard
// error.
[[nodiscard]] std::shared_ptr<tls::ServerTls> build_tls(const Config& config, bool http1);

}  // namespace nprh
