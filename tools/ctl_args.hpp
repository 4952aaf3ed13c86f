#pragma once
// The command line of nimbrel-paas-ctl, parsed without side effects: no output, no exit, no
// file or environment access, so that every outcome is a value.
//
//   nimbrel-paas-ctl [--http1] [--address HOST:PORT] [TLS OPTIONS] COMMAND [ARGUMENTS]
//   COMMAND: can-take
//            | launch RUNNER_NAME JOB_ID --specification FILE --config FILE [--wait]
//            | status RUNNER_NAME JOB_ID | forget RUNNER_NAME JOB_ID
//            | wait RUNNER_NAME JOB_ID
//   waiting (wait, launch --wait) takes [--timeout SECONDS] [--interval SECONDS]
//   TLS OPTIONS: --tls, --tls-ca-file FILE, --tls-certificate FILE --tls-private-key FILE,
//                --tls-server-name NAME; each file option implies --tls
//
// Options may stand before or after the command words; "--" ends the options, so that a
// runner name may begin with "-".

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "common/status.hpp"

namespace nprh::ctl {

enum class Command { can_take, launch, status, forget, wait };

// HOST:PORT as given, and split: host without the brackets of an IPv6 literal.
struct Address {
  std::string text = "127.0.0.1:8000";
  std::string host = "127.0.0.1";
  std::uint16_t port = 8000;
};

// Where a client verifies the daemon's certificate without --tls-ca-file.
inline constexpr std::string_view kSystemTrustStore = "/etc/ssl/certs/ca-certificates.crt";

struct CtlArgs {
  Command command = Command::can_take;
  bool http1 = false;
  Address address;
  bool tls = false;
  std::string tls_ca_file;      // empty: kSystemTrustStore
  std::string tls_certificate;  // the client's own, for mutual TLS, with its key
  std::string tls_private_key;
  std::string tls_server_name;  // the name the certificate must show; empty: the host
  std::string runner_name;      // status, launch, forget
  std::uint64_t job_id = 0;
  std::string specification_file;  // launch only
  std::string config_file;         // launch only
  // Poll the job's status until it has ended: the wait command, and launch --wait.
  bool wait = false;
  std::optional<std::chrono::milliseconds> timeout;  // none: wait as long as it takes
  std::chrono::milliseconds interval{1000};          // the pause between two polls
};

struct HelpRequested {};
struct VersionRequested {};
struct UsageError {
  std::string message;
};

using ParseOutcome = std::variant<CtlArgs, HelpRequested, VersionRequested, UsageError>;

// `args` excludes the program name.
[[nodiscard]] ParseOutcome parse_ctl_args(std::span<const std::string_view> args);

// Parses HOST:PORT: a host name, an IPv4 address or a bracketed IPv6 address, and a decimal
// port from 1 to 65535. Anything else is INVALID_ARGUMENT with the usage message.
[[nodiscard]] Result<Address> parse_address(std::string_view text);

// Decimal digits only, at most 18446744073709551615.
[[nodiscard]] bool parse_job_id(std::string_view text, std::uint64_t& job_id) noexcept;

// A positive number of seconds with at most three decimals ("2", "0.25"), at most 999999999.
[[nodiscard]] bool parse_seconds(std::string_view text,
                                 std::chrono::milliseconds& duration) noexcept;

[[nodiscard]] std::string_view help_text() noexcept;

}  // namespace nprh::ctl
