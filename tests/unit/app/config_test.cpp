#include "common/config.hpp"

#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <optional>
#include <string>

#include "app/command_line.hpp"

namespace nprh {
namespace {

// The outcome of one argument vector, reduced to what a test compares.
struct Outcome {
  std::string kind;  // "args", "help", "version", "usage"
  std::string text;  // help, version or usage text; empty for args
  CliArgs args;
};

// The alternatives are tried in turn and std::get takes the last one, so a further alternative in
// the parser's result would throw std::bad_variant_access here until it is given a kind.
Outcome run(std::vector<std::string> argv) {
  auto parsed = parse_arguments(argv);
  if (auto* a = std::get_if<CliArgs>(&parsed)) return {"args", "", *a};
  if (auto* h = std::get_if<HelpText>(&parsed)) return {"help", h->text, {}};
  if (auto* v = std::get_if<VersionText>(&parsed)) return {"version", v->text, {}};
  return {"usage", std::get<UsageError>(parsed).text, {}};
}

TEST(CommandLine, ParsesOptionsInBothSpellings) {
  // The fields of CliArgs without the TLS options, which have a table of their own.
  struct Expected {
    bool http1;
    std::string listen_address;
    std::string nimbrel_runner_executable;
    std::string jobs_directory;
    std::string metrics_address;
  };
  struct Case {
    std::vector<std::string> args;
    Expected expected;
  };
  const CliArgs defaults;
  const Case cases[] = {
      {{},
       {false, defaults.listen_address, defaults.nimbrel_runner_executable, defaults.jobs_directory,
        ""}},
      {{"--http1"},
       {true, defaults.listen_address, defaults.nimbrel_runner_executable, defaults.jobs_directory,
        ""}},
      {{"--listen-address", "127.0.0.1:9000"},
       {false, "127.0.0.1:9000", defaults.nimbrel_runner_executable, defaults.jobs_directory, ""}},
      {{"--listen-address=127.0.0.1:9000"},
       {false, "127.0.0.1:9000", defaults.nimbrel_runner_executable, defaults.jobs_directory, ""}},
      // Only the first "=" separates; the rest belongs to the value, which may be empty.
      {{"--jobs-directory=/a=b", "--listen-address="},
       {false, "", defaults.nimbrel_runner_executable, "/a=b", ""}},
      // Paths are bytes; they need not be UTF-8 or exist.
      {{"--nimbrel-runner-executable", "/no/such/\xFF", "--jobs-directory", "-"},
       {false, defaults.listen_address, "/no/such/\xFF", "-", ""}},
      {{"--jobs-directory=-j", "--http1", "--listen-address", "[::1]:1", "--"},
       {true, "[::1]:1", defaults.nimbrel_runner_executable, "-j", ""}},
      {{"--metrics-address", "127.0.0.1:9100"},
       {false, defaults.listen_address, defaults.nimbrel_runner_executable, defaults.jobs_directory,
        "127.0.0.1:9100"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{"/usr/sbin/nimbrel-paas-runner-helper"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto outcome = run(argv);
    ASSERT_EQ(outcome.kind, "args") << outcome.text;
    EXPECT_EQ(outcome.args.http1, c.expected.http1);
    EXPECT_EQ(outcome.args.listen_address, c.expected.listen_address);
    EXPECT_EQ(outcome.args.nimbrel_runner_executable, c.expected.nimbrel_runner_executable);
    EXPECT_EQ(outcome.args.jobs_directory, c.expected.jobs_directory);
    EXPECT_EQ(outcome.args.metrics_address, c.expected.metrics_address);
  }
}

// The certificate and its key come together; the client CA needs both.
TEST(CommandLine, TlsOptions) {
  using Files = std::array<std::optional<std::string>, 3>;  // certificate, key, client CA
  struct Case {
    std::vector<std::string> args;
    Files parsed;         // when it parses
    std::string missing;  // else the option the usage error names
  };
  const Case cases[] = {
      {{}, {}, ""},
      {{"--tls-certificate", "c.pem", "--tls-private-key=k.pem"}, {"c.pem", "k.pem", {}}, ""},
      {{"--tls-client-ca=", "--tls-private-key=k", "--tls-certificate=c"}, {"c", "k", ""}, ""},
      {{"--tls-certificate", "c.pem"}, {}, "--tls-private-key <FILE>"},
      {{"--tls-private-key", "k.pem"}, {}, "--tls-certificate <FILE>"},
      {{"--tls-client-ca", "ca.pem", "--tls-private-key", "k.pem"}, {}, "--tls-certificate <FILE>"},
      {{"--tls-client-ca", "ca.pem", "--tls-certificate", "c.pem"}, {}, "--tls-private-key <FILE>"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{"nimbrel-paas-runner-helper"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto outcome = run(argv);
    if (!c.missing.empty()) {
      ASSERT_EQ(outcome.kind, "usage");
      EXPECT_EQ(outcome.text,
                "error: the following required arguments were not provided:\n  " + c.missing +
                    "\n\nUsage: nimbrel-paas-runner-helper [OPTIONS]\n\nFor more information, "
                    "try '--help'.\n");
      continue;
    }
    ASSERT_EQ(outcome.kind, "args") << outcome.text;
    const Files parsed{outcome.args.tls_certificate, outcome.args.tls_private_key,
                       outcome.args.tls_client_ca};
    EXPECT_EQ(parsed, c.parsed);
    auto config = make_config(outcome.args, "t");
    ASSERT_TRUE(config.ok());
    ASSERT_EQ(config.value().tls.has_value(), c.parsed[0].has_value());
    if (config.value().tls) {
      EXPECT_EQ(config.value().tls->certificate, c.parsed[0]);
      EXPECT_EQ(config.value().tls->private_key, c.parsed[1]);
      EXPECT_EQ(config.value().tls->client_ca, c.parsed[2]);
    }
  }
}

TEST(CommandLine, HelpVersionAndUsageErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string_view kind;
    std::string_view fragment;
  };
  const Case cases[] = {
      {{"-h"}, "help", "Runs the jobs a remote coordinator hands to this machine.\n"},
      {{"--help"}, "help", "Runs the jobs a remote coordinator hands to this machine: it answers"},
      {{"-V"}, "version", "Nimbrel PAAS Runner helper 1.0.0rc5.dev0\n"},
      {{"--version"}, "version", "Nimbrel PAAS Runner helper 1.0.0rc5.dev0\n"},
      // Help wins over what follows it, but not over an earlier error.
      {{"-h", "--bogus"}, "help", "Usage: "},
      {{"--bogus", "-h"}, "usage", "--bogus"},
      {{"--help=1"}, "usage", "takes no value"},
      {{"--bogus"}, "usage", "unexpected argument \"--bogus\""},
      {{"positional"}, "usage", "unexpected argument \"positional\""},
      {{"-"}, "usage", "unexpected argument"},
      {{"-x"}, "usage", "unexpected argument"},
      {{"--", "word"}, "usage", "unexpected argument \"word\""},
      {{"--listen"}, "usage", "unexpected argument"},
      {{"--http1", "--http1"}, "usage", "more than once"},
      {{"--http1=true"}, "usage", "takes no value"},
      {{"--listen-address", "1.2.3.4:1", "--listen-address=1.2.3.4:2"}, "usage", "more than once"},
      {{"--listen-address"}, "usage", "'--listen-address <HOST:PORT>' needs a value"},
      {{"--jobs-directory", "--http1"}, "usage", "needs a value"},
      {{"--listen-address", "\xFF:80"}, "usage", "not valid UTF-8"},
      {{"--listen-address=\xC3"}, "usage", "not valid UTF-8"},
      {{"--metrics-address=\xC3"}, "usage", "not valid UTF-8"},
      {{"--metrics-address"}, "usage", "'--metrics-address <HOST:PORT>' needs a value"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{"./build/nimbrel-paas-runner-helper"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto outcome = run(argv);
    EXPECT_EQ(outcome.kind, c.kind) << c.args.front();
    EXPECT_NE(outcome.text.find(c.fragment), std::string::npos)
        << c.args.front() << ": " << outcome.text;
    if (c.kind == "usage") {
      EXPECT_NE(outcome.text.find("Usage: nimbrel-paas-runner-helper [OPTIONS]"),
                std::string::npos);
      EXPECT_NE(outcome.text.find("--help"), std::string::npos);
    }
  }
}

TEST(CommandLine, HelpListsEveryOptionWithValueNameAndDefault) {
  for (std::string_view flag : {"-h", "--help"}) {
    const auto outcome = run({"/opt/bin/my-helper", std::string(flag)});
    ASSERT_EQ(outcome.kind, "help");
    for (std::string_view fragment : {
             "Usage: my-helper [OPTIONS]",
             "--http1  ",
             "--listen-address <HOST:PORT>",
             "[default: 0.0.0.0:8000]",
             "--nimbrel-runner-executable <FILE>",
             "[default: /usr/bin/nimbrel-runner]",
             "--jobs-directory <FILE>",
             "[default: /run/nimbrel-paas-runner]",
             "--metrics-address <HOST:PORT>",
             "Numeric address and port to serve /metrics and /healthz on\n",
             "-h, --help",
             "-V, --version",
         }) {
      EXPECT_NE(outcome.text.find(fragment), std::string::npos) << flag << ": " << fragment;
    }
  }
}

// The description, a blank line, the usage line, then one row per option: its spelling, and
// from one column on its description and default.
TEST(CommandLine, HelpTexts) {
  const std::string options =
      "\n\nUsage: my-helper [OPTIONS]\n"
      "\n"
      "Options:\n"
      "      --http1                             Serve the REST interface on HTTP/1.1 instead of "
      "gRPC\n"
      "      --listen-address <HOST:PORT>        Numeric address and port to listen on "
      "[default: 0.0.0.0:8000]\n"
      "      --nimbrel-runner-executable <FILE>  Runner started for each job "
      "[default: /usr/bin/nimbrel-runner]\n"
      "      --jobs-directory <FILE>             Existing directory the job files are written to "
      "[default: /run/nimbrel-paas-runner]\n"
      "      --metrics-address <HOST:PORT>       Numeric address and port to serve /metrics and "
      "/healthz on\n"
      "      --tls-certificate <FILE>            PEM certificate (and chain): the listen address "
      "speaks TLS only\n"
      "      --tls-private-key <FILE>            PEM private key of the certificate\n"
      "      --tls-client-ca <FILE>              PEM CA that callers' certificates must chain to\n"
      "  -h, --help                              Print help\n"
      "  -V, --version                           Print version\n";
  EXPECT_EQ(run({"/opt/bin/my-helper", "-h"}).text,
            "Runs the jobs a remote coordinator hands to this machine." + options);
  EXPECT_EQ(run({"/opt/bin/my-helper", "--help"}).text,
            "Runs the jobs a remote coordinator hands to this machine: it answers whether it can "
            "take a job, writes each job's payload and runner configuration into the jobs "
            "directory, starts the runner for it, reports the job's status and forgets it when "
            "asked. It serves gRPC, or REST on HTTP/1.1 with --http1. Callers present the bearer "
            "token given in NIMBREL_PAAS_RUNNER_TOKEN." +
                options);
}

TEST(Config, AddressIsCheckedBeforeTheToken) {
  struct Case {
    std::string address;
    // Null stands for a variable that is not set, which is refused; an empty string is a token
    // that was set, and is accepted.
    const char* token;
    std::string_view message;  // empty: success
  };
  const Case cases[] = {
      {"0.0.0.0:8000", "secret", ""},
      {"0.0.0.0:8000", "", ""},
      {"localhost:8000", "secret", "Should be valid host:port: "},
      {"localhost:8000", nullptr, "Should be valid host:port: "},
      {"0.0.0.0:8000", nullptr,
       "Auth token environmanet var not set!: NIMBREL_PAAS_RUNNER_TOKEN is not present in the "
       "environment (the packaged service reads it from /etc/nimbrel-paas-runner-helper/env)"},
      {"0.0.0.0:8000", "\xFF",
       "Auth token environmanet var not set!: NIMBREL_PAAS_RUNNER_TOKEN is not valid Unicode, it "
       "must be UTF-8 (the packaged service reads it from /etc/nimbrel-paas-runner-helper/env)"},
  };
  // The case with "localhost:8000" and a null token is wrong in both ways and expects the address
  // message, which is what fixes the order of the two checks.
  for (const auto& c : cases) {
    CliArgs args;
    args.listen_address = c.address;
    auto config = make_config(args, c.token);
    if (c.message.empty()) {
      ASSERT_TRUE(config.ok()) << c.address;
      // This compares with a C string, so a case that expects success must not have a null token.
      EXPECT_EQ(config.value().auth_token, c.token);
    } else {
      ASSERT_FALSE(config.ok()) << c.address;
      // Only the start has to match, which leaves the detail after "Should be valid host:port: "
      // open.
      EXPECT_EQ(config.error().message.rfind(c.message, 0), 0u) << config.error().message;
    }
  }
}

TEST(Config, MetricsAddressIsOffUnlessGivenAndTakesTheListenAddressForms) {
  CliArgs args;
  auto off = make_config(args, "t");
  ASSERT_TRUE(off.ok());
  EXPECT_FALSE(off.value().metrics_address);

  args.metrics_address = "[::1]:9100";
  auto on = make_config(args, "t");
  ASSERT_TRUE(on.ok());
  ASSERT_TRUE(on.value().metrics_address);
  EXPECT_EQ(format_endpoint(*on.value().metrics_address), "[::1]:9100");

  for (const char* bad : {"localhost:9100", "127.0.0.1", "[::1]:65536"}) {
    args.metrics_address = bad;
    auto refused = make_config(args, "t");
    ASSERT_FALSE(refused.ok()) << bad;
    EXPECT_EQ(refused.error().message.rfind("Should be valid host:port: ", 0), 0u) << bad;
  }
}

// The stop names the file an operator of the package edits: it must follow the unit.
TEST(Config, TokenStopNamesTheUnitsEnvironmentFile) {
  std::ifstream unit(std::string(NPRH_SOURCE_DIR) +
                     "/packaging/nimbrel-paas-runner-helper.service");
  ASSERT_TRUE(unit) << "the packaged unit is missing";
  std::string environment_file;
  for (std::string line; std::getline(unit, line);) {
    // "EnvironmentFile=" is 16 characters long, so substr(16) is the value. If the unit has
    // several such lines, the last one is kept.
    if (line.starts_with("EnvironmentFile=")) environment_file = line.substr(16);
  }
  // In a systemd unit a leading "-" lets the file be absent; it is not part of the path.
  if (environment_file.starts_with('-')) environment_file.erase(0, 1);
  ASSERT_FALSE(environment_file.empty()) << "the unit has no EnvironmentFile=";
  // Both refusals must name the file: the unset token, and one that is not UTF-8 because "\xC3"
  // opens a two-byte sequence that "(" cannot continue. The cast gives the list a single element
  // type, const char*.
  for (const char* token : {static_cast<const char*>(nullptr), "\xC3("}) {
    auto config = make_config(CliArgs{}, token);
    ASSERT_FALSE(config.ok());
    // The space and the closing parenthesis bound the path on both sides, so a longer path that
    // merely contains this one does not pass.
    EXPECT_NE(config.error().message.find(" " + environment_file + ")"), std::string::npos)
        << config.error().message;
  }
}

TEST(Config, KeepsThePathsAndNeverShowsTheToken) {
  CliArgs args;
  args.listen_address = "[::1]:8000";
  args.nimbrel_runner_executable = "/opt/runner \"x\"";
  args.jobs_directory = "/tmp/jobs\xFF";
  auto built = make_config(args, "tok-\xC3\xA9 ");
  ASSERT_TRUE(built.ok());
  const auto& config = built.value();
  EXPECT_EQ(config.auth_token, "tok-\xC3\xA9 ");  // unchanged, not trimmed
  EXPECT_EQ(config.nimbrel_runner_executable, "/opt/runner \"x\"");
  EXPECT_EQ(config.jobs_directory, "/tmp/jobs\xFF");
  EXPECT_EQ(to_string(config),
            "Config { listen_address: [::1]:8000, nimbrel_runner_executable: \"/opt/runner "
            "\\\"x\\\"\", jobs_directory: \"/tmp/jobs\\xFF\" }");
  EXPECT_EQ(to_string(config).find("tok-"), std::string::npos);
}

}  // namespace
}  // namespace nprh
