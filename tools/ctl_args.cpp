#include "ctl_args.hpp"

#include <array>
#include <charconv>
#include <optional>
#include <vector>

#include "common/utf8.hpp"

namespace nprh::ctl {

namespace {

// takes_job stands for two more words, RUNNER_NAME and JOB_ID, and so fixes the exact word count:
// 3 with it, 1 without.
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
    CommandShape{"wait", Command::wait, true},
};

// An option without a value.
struct Flag {
  std::string_view name;
  bool seen = false;
};

// An option that takes a value, as "--name VALUE" or "--name=VALUE".
struct ValueOption {
  std::string_view name;
  // No value means the option was not given; "--config=" counts as given, with an empty string.
  std::optional<std::string> value;
};

UsageError usage(std::string message) {
  return UsageError{std::move(message)};
}

}  // namespace

// Once the digits are checked, from_chars can fail only on overflow: 18446744073709551616 is
// refused and job_id keeps its old value. Leading zeros pass, so "007" is 7.
bool parse_job_id(std::string_view text, std::uint64_t& job_id) noexcept {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), job_id);
  return ec == std::errc{} && end == text.data() + text.size();
}

// Works on the two sides of the point as integers, so no rounding occurs, and writes duration only
// on success. "0.25" gives whole 0 and fraction 25, scaled to 250 ms.
bool parse_seconds(std::string_view text, std::chrono::milliseconds& duration) noexcept {
  const auto point = text.find('.');
  const std::string_view whole = text.substr(0, point);
  const std::string_view fraction =
      point == std::string_view::npos ? std::string_view{} : text.substr(point + 1);
  // Nine digits keep seconds * 1000 far below overflow. ".5" fails for its empty whole part,
  // "1.2345" for being finer than a millisecond.
  if (whole.empty() || whole.size() > 9 || fraction.size() > 3) return false;
  // "2" and "2." both have an empty fraction; only the point tells them apart, and "2." is
  // refused.
  if (point != std::string_view::npos && fraction.empty()) return false;
  std::uint64_t seconds = 0;
  std::uint64_t millis = 0;
  if (!parse_job_id(whole, seconds)) return false;
  if (!fraction.empty()) {
    if (!parse_job_id(fraction, millis)) return false;
    // Pads to three digits by length, not by value: "5" becomes 500, while "05" becomes 50.
    for (std::size_t digits = fraction.size(); digits < 3; ++digits) millis *= 10;
  }
  const std::uint64_t total = seconds * 1000 + millis;
  if (total == 0) return false;
  duration = std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(total));
  return true;
}

Result<Address> parse_address(std::string_view text) {
  auto bad = [&] {
    return Status{StatusCode::invalid_argument,
                  "--address must be HOST:PORT, got '" + std::string(text) + "'"};
  };
  // The last colon is the separator, so "[::1]:8000" splits into "[::1]" and "8000".
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return bad();
  std::string_view host = text.substr(0, colon);
  const std::string_view port_text = text.substr(colon + 1);
  if (host.starts_with('[')) {
    // Fewer than three characters would leave nothing between the brackets, as in "[]".
    if (host.size() < 3 || !host.ends_with(']')) return bad();
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return bad();  // an IPv6 literal needs its brackets, or the port is ambiguous
  }
  if (host.empty() || host.find_first_of("[]/ \t") != std::string_view::npos) return bad();
  std::uint64_t port = 0;
  // The range is checked on the 64-bit value, before the cast: 65536 would otherwise narrow to
  // port 0.
  if (!parse_job_id(port_text, port) || port == 0 || port > 65535) return bad();
  // Both forms are kept because they serve different users: text goes into the gRPC target and the
  // Host header, host into the resolver, which takes no brackets.
  return Address{std::string(text), std::string(host), static_cast<std::uint16_t>(port)};
}

ParseOutcome parse_ctl_args(std::span<const std::string_view> args) {
  CtlArgs result;
  std::array flags{Flag{"--http1"}, Flag{"--wait"}, Flag{"--tls"}};
  std::array options{ValueOption{"--address", {}},         ValueOption{"--specification", {}},
                     ValueOption{"--config", {}},          ValueOption{"--timeout", {}},
                     ValueOption{"--interval", {}},        ValueOption{"--tls-ca-file", {}},
                     ValueOption{"--tls-certificate", {}}, ValueOption{"--tls-private-key", {}},
                     ValueOption{"--tls-server-name", {}}};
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
    const std::string_view name = arg.substr(0, arg.find('='));
    Flag* flag = nullptr;
    for (auto& candidate : flags) {
      if (candidate.name == name) flag = &candidate;
    }
    if (flag != nullptr) {
      if (name.size() < arg.size()) return usage(std::string(name) + " takes no value");
      if (flag->seen) return usage(std::string(name) + " given twice");
      flag->seen = true;
      continue;
    }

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

  const auto& [http1, wait, tls] = flags;
  result.http1 = http1.seen;
  auto& [address, specification, config, timeout, interval, tls_ca_file, tls_certificate,
         tls_private_key, tls_server_name] = options;
  if (tls_certificate.value.has_value() != tls_private_key.value.has_value())
    return usage("--tls-certificate and --tls-private-key go together");
  result.tls = tls.seen || tls_ca_file.value || tls_certificate.value;
  if (tls_server_name.value && !result.tls) return usage("--tls-server-name needs --tls");
  for (auto [from, to] : {std::pair{&tls_ca_file, &result.tls_ca_file},
                          std::pair{&tls_certificate, &result.tls_certificate},
                          std::pair{&tls_private_key, &result.tls_private_key},
                          std::pair{&tls_server_name, &result.tls_server_name}}) {
    if (!from->value) continue;
    if (from->value->empty()) return usage(std::string(from->name) + " needs a value");
    *to = std::move(*from->value);
  }
  if (address.value) {
    auto parsed = parse_address(*address.value);
    if (!parsed) return usage(std::move(parsed).error().message);
    result.address = std::move(parsed).value();
  }
  if (result.command == Command::launch) {
    if (!specification.value || !config.value)
      return usage("launch needs --specification FILE and --config FILE");
    result.specification_file = std::move(*specification.value);
    result.config_file = std::move(*config.value);
  } else if (specification.value || config.value) {
    return usage("--specification and --config belong to launch only");
  }

  if (wait.seen && result.command != Command::launch)
    return usage("--wait belongs to launch only; use the wait command");
  result.wait = wait.seen || result.command == Command::wait;
  if (!result.wait && (timeout.value || interval.value))
    return usage("--timeout and --interval belong to wait and launch --wait only");
  if (timeout.value) {
    std::chrono::milliseconds parsed{};
    if (!parse_seconds(*timeout.value, parsed))
      return usage("--timeout must be a positive number of seconds, got '" + *timeout.value + "'");
    result.timeout = parsed;
  }
  if (interval.value && !parse_seconds(*interval.value, result.interval))
    return usage("--interval must be a positive number of seconds, got '" + *interval.value + "'");
  return result;
}

// The defaults quoted in the text repeat the initializers of Address and CtlArgs; change them
// together.
std::string_view help_text() noexcept {
  return R"(Drives a Nimbrel PAAS Runner helper daemon by hand.

Usage: nimbrel-paas-ctl [--http1] [--address HOST:PORT] [TLS OPTIONS] COMMAND [ARGUMENTS]

Commands:
  can-take                               whether the daemon takes a new job now
  launch RUNNER_NAME JOB_ID --specification FILE --config FILE [--wait]
                                         launch a job with the payload and runner
                                         configuration read from the two files;
                                         with --wait, then wait for it as below
  status RUNNER_NAME JOB_ID              whether the job still runs, and its exit code
  wait RUNNER_NAME JOB_ID                poll the job's status until it has ended,
                                         then print that status
  forget RUNNER_NAME JOB_ID              forget an ended job

Options:
  --http1               use the REST interface on HTTP/1.1 instead of gRPC
  --address HOST:PORT   the daemon's address [default: 127.0.0.1:8000]
  --interval SECONDS    waiting: time between two polls [default: 1]
  --timeout SECONDS     waiting: give up after this long [default: never]
  --tls                 call over TLS, verifying the daemon's certificate against the
                        system's trust store (/etc/ssl/certs/ca-certificates.crt)
  --tls-ca-file FILE    verify it against the CA certificates in FILE instead (implies --tls)
  --tls-certificate FILE, --tls-private-key FILE
                        this client's certificate and key, for mutual TLS (imply --tls)
  --tls-server-name NAME
                        the name the daemon's certificate must show [default: the host of
                        --address]
  -h, --help            print this help
  -V, --version         print the version

The token is taken from NIMBREL_PAAS_RUNNER_TOKEN. A result is printed as one line of JSON
on standard output; an error as its status code name and message on standard error.
Exit status:
  0  success; waiting: the job ended and its runner exited 0
  1  the call failed, or the daemon cannot be reached
  2  the call could not be made (usage, unreadable file, token not set)
  3  waiting: the job ended and its runner exited otherwise
  4  waiting: the job still ran when --timeout ran out
  5  waiting: the daemon does not know the job (forgotten, or the daemon restarted)
)";
}

}  // namespace nprh::ctl
