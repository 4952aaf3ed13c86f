#pragma once
// The command line as a pure function of the argument list: the parsed CliArgs, or the text to
// print for help, version or a usage error. Printing and exiting are the caller's business.

#include <string>
#include <variant>
#include <vector>

#include "config.hpp"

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

}  // namespace nprh
