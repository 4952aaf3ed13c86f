#include "app/command_line.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "common/debug_text.hpp"
#include "common/utf8.hpp"
#include "common/version.hpp"

namespace nprh {
namespace {

constexpr std::string_view kDefaultProgramName = "nimbrel-paas-runner-helper";

constexpr std::string_view kShortDescription =
    "Runs the jobs a remote coordinator hands to this machine.";
constexpr std::string_view kLongDescription =
    "Runs the jobs a remote coordinator hands to this machine: it answers whether it can take a "
    "job, writes each job's payload and runner configuration into the jobs directory, starts the "
    "runner for it, reports the job's status and forgets it when asked. It serves gRPC, or REST "
    "on HTTP/1.1 with --http1. Callers present the bearer token given in "
    "NIMBREL_PAAS_RUNNER_TOKEN.";

struct Option {
  std::string_view name;        // without the leading "--"
  std::string_view value_name;  // empty for a flag
  std::string CliArgs::*field;  // nullptr for the flag and the options without a default
  std::string_view description;
  std::optional<std::string> CliArgs::*optional_field = nullptr;  // an option without default
};

// The help prints these values, and parse_arguments starts from an equally default-built CliArgs,
// so the two agree.
const CliArgs kDefaults{};

const std::array<Option, 8> kOptions{{
    {"http1", "", nullptr, "Serve the REST interface on HTTP/1.1 instead of gRPC"},
    {"listen-address", "HOST:PORT", &CliArgs::listen_address,
     "Numeric address and port to listen on"},
    {"nimbrel-runner-executable", "FILE", &CliArgs::nimbrel_runner_executable,
     "Runner started for each job"},
    {"jobs-directory", "FILE", &CliArgs::jobs_directory,
     "Existing directory the job files are written to"},
    {"metrics-address", "HOST:PORT", &CliArgs::metrics_address,
     "Numeric address and port to serve /metrics and /healthz on"},
    {"tls-certificate", "FILE", nullptr,
     "PEM certificate (and chain): the listen address speaks TLS only", &CliArgs::tls_certificate},
    {"tls-private-key", "FILE", nullptr, "PEM private key of the certificate",
     &CliArgs::tls_private_key},
    {"tls-client-ca", "FILE", nullptr, "PEM CA that callers' certificates must chain to",
     &CliArgs::tls_client_ca},
}};

// Takes what follows the last slash: "/usr/bin/tool" gives "tool". A missing or empty argv[0]
// falls back to the default name.
std::string program_name(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty()) return std::string(kDefaultProgramName);
  const std::string_view path = argv[0];
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string usage_line(std::string_view program) {
  return fmt::format("Usage: {} [OPTIONS]\n", program);
}

std::string spelled(const Option& option) {
  if (option.value_name.empty()) return fmt::format("--{}", option.name);
  return fmt::format("--{} <{}>", option.name, option.value_name);
}

std::string help_text(std::string_view description, std::string_view program) {
  std::string text = fmt::format("{}\n\n{}\nOptions:\n", description, usage_line(program));
  constexpr std::size_t kColumn = 42;
  auto row = [&](std::string_view left, std::string_view right) {
    std::string line = fmt::format("  {}", left);
    line.append(line.size() < kColumn ? kColumn - line.size() : 1, ' ');
    line += right;
    text += line;
    text += '\n';
  };
  for (const auto& option : kOptions) {
    const auto left = fmt::format("    {}", spelled(option));
    if (option.field == nullptr || (kDefaults.*option.field).empty()) {
      row(left, option.description);
    } else {
      row(left, fmt::format("{} [default: {}]", option.description, kDefaults.*option.field));
    }
  }
  row("-h, --help", "Print help");
  row("-V, --version", "Print version");
  return text;
}

UsageError usage_error(std::string_view message, std::string_view program) {
  return UsageError{fmt::format("error: {}\n\n{}\nFor more information, try '--help'.\n", message,
                                usage_line(program))};
}

// Matches whole names only, so abbreviations are unknown options. The result points into kOptions,
// and the caller relies on that to compute an index.
const Option* find_option(std::string_view name) {
  for (const auto& option : kOptions) {
    if (option.name == name) return &option;
  }
  return nullptr;
}

}  // namespace

CommandLine parse_arguments(const std::vector<std::string>& argv) {
  const std::string program = program_name(argv);
  CliArgs args;
  std::array<bool, kOptions.size()> seen{};
  bool options_ended = false;

  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string_view arg = argv[i];
    if (options_ended || arg.size() < 2 || arg[0] != '-') {
      return usage_error(fmt::format("unexpected argument {}", debug_quoted(arg)), program);
    }
    if (arg == "--") {
      options_ended = true;
      continue;
    }
    if (arg == "-h") return HelpText{help_text(kShortDescription, program)};
    if (arg == "-V") return VersionText{fmt::format("{} {}\n", kCommandName, kVersion)};
    if (arg[1] != '-') {
      return usage_error(fmt::format("unexpected argument {}", debug_quoted(arg)), program);
    }

    const auto eq = arg.find('=');
    const std::string_view name = arg.substr(2, eq == std::string_view::npos ? arg.npos : eq - 2);
    std::optional<std::string_view> inline_value;
    if (eq != std::string_view::npos) inline_value = arg.substr(eq + 1);

    if (name == "help" || name == "version") {
      if (inline_value) {
        return usage_error(fmt::format("'--{}' takes no value", name), program);
      }
      if (name == "help") return HelpText{help_text(kLongDescription, program)};
      return VersionText{fmt::format("{} {}\n", kCommandName, kVersion)};
    }

    const Option* option = find_option(name);
    if (option == nullptr) {
      return usage_error(fmt::format("unexpected argument {}", debug_quoted(arg)), program);
    }
    auto& already = seen[static_cast<std::size_t>(option - kOptions.data())];
    if (already) {
      return usage_error(fmt::format("'{}' cannot be given more than once", spelled(*option)),
                         program);
    }
    already = true;

    if (option->field == nullptr && option->optional_field == nullptr) {
      if (inline_value) {
        return usage_error(fmt::format("'--{}' takes no value, but {} was given", option->name,
                                       debug_quoted(*inline_value)),
                           program);
      }
      args.http1 = true;
      continue;
    }

    std::string_view value;
    if (inline_value) {
      value = *inline_value;
    } else {
      // The next argument is the value unless it looks like another option; a value that
      // starts with "-" can still be given as --option=-value.
      const bool next_is_value =
          i + 1 < argv.size() && !(argv[i + 1].size() > 1 && argv[i + 1][0] == '-');
      if (!next_is_value) {
        return usage_error(fmt::format("'{}' needs a value", spelled(*option)), program);
      }
      value = argv[++i];
    }
    const bool is_address =
        option->field == &CliArgs::listen_address || option->field == &CliArgs::metrics_address;
    if (is_address && !is_valid_utf8(value)) {
      return usage_error(fmt::format("the value of '{}' is not valid UTF-8", spelled(*option)),
                         program);
    }
    if (option->optional_field != nullptr) {
      args.*option->optional_field = std::string(value);
    } else {
      args.*option->field = std::string(value);
    }
  }
  // The certificate and its key come together; the client CA only with them.
  const auto missing = [&](std::string_view name) {
    return usage_error(fmt::format("the following required arguments were not provided:\n  {}",
                                   spelled(*find_option(name))),
                       program);
  };
  const bool any_tls = args.tls_certificate || args.tls_private_key || args.tls_client_ca;
  if (any_tls && !args.tls_certificate) return missing("tls-certificate");
  if (any_tls && !args.tls_private_key) return missing("tls-private-key");
  return args;
}

namespace {

// Never returning is what lets parse_command_line end without a return statement after its last
// call.
[[noreturn]] void print_and_exit(std::FILE* stream, std::string_view text, int status) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
  std::exit(status);
}

}  // namespace

CliArgs parse_command_line(int argc, char** argv) {
  std::vector<std::string> arguments(argv, argv + argc);
  auto parsed = parse_arguments(arguments);
  if (auto* args = std::get_if<CliArgs>(&parsed)) return std::move(*args);
  if (auto* help = std::get_if<HelpText>(&parsed)) print_and_exit(stdout, help->text, 0);
  if (auto* version = std::get_if<VersionText>(&parsed)) print_and_exit(stdout, version->text, 0);
  print_and_exit(stderr, std::get<UsageError>(parsed).text, 2);
}

Config build_config(CliArgs args) {
  // getenv gives null for an unset variable, and that pointer is handed on as it is, so
  // make_config must accept null.
  auto config = make_config(std::move(args), std::getenv(kTokenVariable));
  if (!config) print_and_exit(stderr, config.error().message + "\n", 101);
  return std::move(config).value();
}

std::shared_ptr<tls::ServerTls> build_tls(const Config& config, bool http1) {
  if (!config.tls) return nullptr;
  auto loaded = tls::ServerTls::load(*config.tls,
                                     http1 ? tls::Application::http1 : tls::Application::h2_only);
  if (!loaded) print_and_exit(stderr, "TLS setup failed: " + loaded.error().message + "\n", 101);
  return std::move(loaded).value();
}

}  // namespace nprh
