#include "ctl_args.hpp"

#include <array>
#include <charconv>
#include <optional>
#include <vector>

#include "common/utf8.hpp"

namespace nprh::ctl {

namespace {

struct CommandShape {
  std::string_view word;
  Command command;
  bool takes_job;
};

constexpr std::array kCommands{
    CommandShape{"can-take", Command::can_take, false},
    CommandShape{"launch", Command::launch, true},
    CommandShape{"status", Command::status, true},
    CommandShape{"forget", Command::forget, true},
};

// An option that takes a value, as "--name VALUE" or "--name=VALUE".
struct ValueOption {
  std::string_view name;
  std::optional<std::string> value;
};

UsageError usage(std::string message) {
  return UsageError{std::move(message)};
}

}  // namespace

bool parse_job_id(std::string_view text, std::uint64_t& job_id) noexcept {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), job_id);
  return ec == std::errc{} && end == text.data() + text.size();
}

std::variant<Address, UsageError> parse_address(std::string_view text) {
  auto bad = [&] { return usage("--address must be HOST:PORT, got '" + std::string(text) + "'"); };
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return bad();
  std::string_view host = text.substr(0, colon);
  const std::string_view port_text = text.substr(colon + 1);
  if (host.starts_with('[')) {
    if (host.size() < 3 || !host.ends_with(']')) return bad();
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return bad();  // an IPv6 literal needs its brackets, or the port is ambiguous
  }
  if (host.empty() || host.find_first_of("[]/ \t") != std::string_view::npos) return bad();
  std::uint64_t port = 0;
  if (!parse_job_id(port_text, port) || port == 0 || port > 65535) return bad();
  return Address{std::string(text), std::string(host), static_cast<std::uint16_t>(port)};
}

ParseOutcome parse_ctl_args(std::span<const std::string_view> args) {
  CtlArgs result;
  bool http1_seen = false;
  std::array options{ValueOption{"--address", {}}, ValueOption{"--specification", {}},
                     ValueOption{"--config", {}}};
  std::vector<std::string_view> words;

  bool options_ended = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (options_ended || !arg.starts_with('-') || arg == "-") {
      words.push_back(arg);
      continue;
    }
    if (arg == "--") {
      options_ended = true;
      continue;
    }
    if (arg == "-h" || arg == "--help") return HelpRequested{};
    if (arg == "-V" || arg == "--version") return VersionRequested{};
    if (arg == "--http1") {
      if (http1_seen) return usage("--http1 given twice");
      http1_seen = true;
      result.http1 = true;
      continue;
    }
    if (arg.starts_with("--http1=")) return usage("--http1 takes no value");

    const std::string_view name = arg.substr(0, arg.find('='));
    ValueOption* option = nullptr;
    for (auto& candidate : options) {
      if (candidate.name == name) option = &candidate;
    }
    if (option == nullptr) return usage("unknown option '" + std::string(arg) + "'");
    if (option->value) return usage(std::string(name) + " given twice");
    if (name.size() < arg.size()) {
      option->value = std::string(arg.substr(name.size() + 1));
    } else if (i + 1 < args.size()) {
      option->value = std::string(args[++i]);
    } else {
      return usage(std::string(name) + " needs a value");
    }
  }

  if (words.empty()) return usage("no command given");
  const CommandShape* shape = nullptr;
  for (const auto& candidate : kCommands) {
    if (candidate.word == words[0]) shape = &candidate;
  }
  if (shape == nullptr) return usage("unknown command '" + std::string(words[0]) + "'");
  result.command = shape->command;

  const std::size_t expected = shape->takes_job ? 3 : 1;
  if (words.size() < expected)
    return usage(std::string(shape->word) + " needs RUNNER_NAME and JOB_ID");
  if (words.size() > expected)
    return usage("unexpected argument '" + std::string(words[expected]) + "'");
  if (shape->takes_job) {
    if (!is_valid_utf8(words[1])) return usage("RUNNER_NAME is not valid UTF-8");
    result.runner_name = std::string(words[1]);
    if (!parse_job_id(words[2], result.job_id))
      return usage("JOB_ID must be an unsigned 64-bit decimal number, got '" +
                   std::string(words[2]) + "'");
  }

  auto& [address, specification, config] = options;
  if (address.value) {
    auto parsed = parse_address(*address.value);
    if (auto* error = std::get_if<UsageError>(&parsed)) return *error;
    result.address = std::get<Address>(std::move(parsed));
  }
  if (result.command == Command::launch) {
    if (!specification.value || !config.value)
      return usage("launch needs --specification FILE and --config FILE");
    result.specification_file = std::move(*specification.value);
    result.config_file = std::move(*config.value);
  } else if (specification.value || config.value) {
    return usage("--specification and --config belong to launch only");
  }
  return result;
}

std::string_view help_text() noexcept {
  return R"(Drives a Nimbrel PAAS Runner helper daemon by hand.

Usage: nimbrel-paas-ctl [--http1] [--address HOST:PORT] COMMAND [ARGUMENTS]

Commands:
  can-take                               whether the daemon takes a new job now
  launch RUNNER_NAME JOB_ID --specification FILE --config FILE
                                         launch a job with the payload and runner
                                         configuration read from the two files
  status RUNNER_NAME JOB_ID              whether the job still runs, and its exit code
  forget RUNNER_NAME JOB_ID              forget an ended job

Options:
  --http1               use the REST interface on HTTP/1.1 instead of gRPC
  --address HOST:PORT   the daemon's address [default: 127.0.0.1:8000]
  -h, --help            print this help
  -V, --version         print the version

The token is taken from NIMBREL_PAAS_RUNNER_TOKEN. A result is printed as one line of JSON
on standard output; an error as its status code name and message on standard error.
Exit status: 0 on success, 1 when the call failed, 2 when it could not be made (usage,
unreadable file, token not set).
)";
}

}  // namespace nprh::ctl
