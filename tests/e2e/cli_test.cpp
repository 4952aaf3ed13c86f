// The command line and the start-up stops, run against the real binary.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/daemon.hpp"

namespace nprh::test {
namespace {

struct CliCase {
  std::vector<std::string> args;
  EnvChanges env;
  int status;
  std::string_view out;  // fragment of standard output, when the status is 0
  std::string_view err;  // fragment of standard error, otherwise
};

const EnvChanges kNoToken{{"NIMBREL_PAAS_RUNNER_TOKEN", std::nullopt}};
const EnvChanges kToken{{"NIMBREL_PAAS_RUNNER_TOKEN", "t"}};

TEST(CommandLine, ExitStatusesAndMessages) {
  const CliCase cases[] = {
      // Help and version need no token.
      {{"-h"},
       kNoToken,
       0,
       "Runs the jobs a remote coordinator hands to this machine.\n\nUsage: "
       "nimbrel-paas-runner-helper [OPTIONS]",
       ""},
      {{"--help"}, kNoToken, 0, "NIMBREL_PAAS_RUNNER_TOKEN.\n\nUsage: ", ""},
      {{"--help"}, kNoToken, 0, "--listen-address <HOST:PORT>", ""},
      {{"--help"}, kNoToken, 0, "--tls-client-ca <FILE>", ""},
      {{"-V"}, kNoToken, 0, "Nimbrel PAAS Runner helper 1.0.0rc5.dev0\n", ""},
      {{"--version"}, kToken, 0, "Nimbrel PAAS Runner helper 1.0.0rc5.dev0\n", ""},
      // Usage errors come before the token is looked at.
      {{"--bogus"}, kNoToken, 2, "", "--bogus"},
      {{"serve"}, kToken, 2, "", "serve"},
      {{"--http1", "--http1"}, kToken, 2, "", "more than once"},
      {{"--http1=true"}, kToken, 2, "", "takes no value"},
      {{"--listen-address"}, kToken, 2, "", "needs a value"},
      {{"--listen-address", "\xFF:1"}, kToken, 2, "", "not valid UTF-8"},
      {{"--bogus"}, kToken, 2, "", "try '--help'"},
      {{"--tls-certificate", "c.pem"},
       kNoToken,
       2,
       "",
       "error: the following required arguments were not provided:\n  --tls-private-key <FILE>\n"
       "\nUsage: nimbrel-paas-runner-helper [OPTIONS]\n\nFor more information, try '--help'.\n"},
      {{"--tls-client-ca", "ca.pem"}, kToken, 2, "", "  --tls-certificate <FILE>\n"},
      // The files are read after the token's check, and before anything is logged.
      {{"--tls-certificate=/nonexistent/c.pem", "--tls-private-key=/nonexistent/k.pem"},
       kNoToken,
       101,
       "",
       "Auth token environmanet var not set!"},
      {{"--tls-certificate=/nonexistent/c.pem", "--tls-private-key=/nonexistent/k.pem"},
       kToken,
       101,
       "",
       "TLS setup failed: cannot read \"/nonexistent/c.pem\": No such file or directory (os error "
       "2)\n"},
      // Fixed start-up stops; the address is checked before the token.
      {{"--listen-address", "localhost:8000"}, kToken, 101, "", "Should be valid host:port: "},
      {{"--listen-address=0.0.0.0"}, kToken, 101, "", "Should be valid host:port: "},
      {{"--listen-address=0.0.0.0:65536"}, kToken, 101, "", "Should be valid host:port: "},
      {{"--listen-address=010.0.0.1:80"}, kToken, 101, "", "Should be valid host:port: "},
      {{"--listen-address=nowhere"}, kNoToken, 101, "", "Should be valid host:port: "},
      {{},
       kNoToken,
       101,
       "",
       "Auth token environmanet var not set!: NIMBREL_PAAS_RUNNER_TOKEN is not present in the "
       "environment (the packaged service reads it from /etc/nimbrel-paas-runner-helper/env)\n"},
      {{},
       {{"NIMBREL_PAAS_RUNNER_TOKEN", "\xC3("}},
       101,
       "",
       "Auth token environmanet var not set!: NIMBREL_PAAS_RUNNER_TOKEN is not valid Unicode"},
  };
  for (const auto& c : cases) {
    const std::string label = c.args.empty() ? "(no arguments)" : c.args.front();
    Process process(NPRH_DAEMON_PATH, c.args, c.env);
    ASSERT_EQ(process.wait_exit(20s), c.status) << label << ": " << process.stderr_text();
    if (c.status == 0) {
      EXPECT_NE(process.stdout_text().find(c.out), std::string::npos)
          << label << ": " << process.stdout_text();
      EXPECT_EQ(process.stderr_text(), "") << label;
    } else {
      EXPECT_NE(process.stderr_text().find(c.err), std::string::npos)
          << label << ": " << process.stderr_text();
      // Nothing is logged before the configuration is built.
      EXPECT_EQ(process.stdout_text(), "") << label;
    }
  }
}

}  // namespace
}  // namespace nprh::test
