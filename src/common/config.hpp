#pragma once
// The command line (CliArgs) and the immutable runtime configuration (Config) built from it
// and the token variable. Paths are byte strings and are not checked here.

#include <boost/asio/ip/tcp.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/socket_address.hpp"
#include "common/status.hpp"

namespace nprh {

struct CliArgs {
  bool http1 = false;
  std::string listen_address = "0.0.0.0:8000";
  std::string nimbrel_runner_executable = "/usr/bin/nimbrel-runner";
  std::string jobs_directory = "/run/nimbrel-paas-runner";
  std::string metrics_address;  // empty: no metrics listener
  // Unset when not given; the command line accepts them only as a valid combination.
  std::optional<std::string> tls_certificate;
  std::optional<std::string> tls_private_key;
  std::optional<std::string> tls_client_ca;
};

// The files of the front end's TLS: PEM certificate (with its chain), its private key, and the
// CA that callers' certificates must chain to (mutual TLS) when given.
struct TlsFiles {
  std::string certificate;
  std::string private_key;
  std::optional<std::string> client_ca;
};

struct Config {
  boost::asio::ip::tcp::endpoint listen_address;
  std::string nimbrel_runner_executable;
  std::string jobs_directory;
  std::string auth_token;  // never part of any output
  std::optional<boost::asio::ip::tcp::endpoint> metrics_address;
  std::optional<TlsFiles> tls;  // unset: plaintext, as without the TLS options
};

inline constexpr const char* kTokenVariable = "NIMBREL_PAAS_RUNNER_TOKEN";

// "Config { listen_address: 0.0.0.0:8000, nimbrel_runner_executable: \"...\", ... }" without
// the token.
[[nodiscard]] std::string to_string(const Config& config);

// The address is parsed first, so a bad address is reported even without a token.
// `token_variable` is the variable's raw value, nullptr when it is unset. A failure's message is
// the whole text for standard error, e.g. "Should be valid host:port: missing port".
[[nodiscard]] Result<Config> make_config(CliArgs args, const char* token_variable);

}  // namespace nprh
