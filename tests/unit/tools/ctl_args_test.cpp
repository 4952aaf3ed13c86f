#include "ctl_args.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/http_status_code.hpp"
#include "ctl_format.hpp"

namespace nprh::ctl {
namespace {

// One line per outcome, so that a table row states everything the parser decided.
std::string summary(const ParseOutcome& outcome) {
  if (std::holds_alternative<HelpRequested>(outcome)) return "help";
  if (std::holds_alternative<VersionRequested>(outcome)) return "version";
  if (const auto* error = std::get_if<UsageError>(&outcome)) return "usage: " + error->message;
  const auto& a = std::get<CtlArgs>(outcome);
  constexpr const char* kNames[] = {"can-take", "launch", "status", "forget", "wait"};
  std::string text =
      fmt::format("{}{} {}={}:{} {}/{} {} {}", kNames[static_cast<int>(a.command)],
                  a.http1 ? " http1" : "", a.address.text, a.address.host, a.address.port,
                  a.runner_name, a.job_id, a.specification_file, a.config_file);
  if (a.wait) {
    text += fmt::format(" waiting every {} ms", a.interval.count());
    if (a.timeout) text += fmt::format(" for {} ms", a.timeout->count());
  }
  if (a.tls) {
    text += fmt::format(" tls ca={} cert={} key={} name={}", a.tls_ca_file, a.tls_certificate,
                        a.tls_private_key, a.tls_server_name);
  }
  return text;
}

TEST(CtlArgs, ParsesCommandsOptionsAndRefusesMisuse) {
  struct Case {
    std::vector<std::string_view> args;
    std::string expected;
  };
  const Case cases[] = {
      {{"can-take"}, "can-take 127.0.0.1:8000=127.0.0.1:8000 /0  "},
      {{"--http1", "--address", "[::1]:9000", "status", "linux-64", "1234"},
       "status http1 [::1]:9000=::1:9000 linux-64/1234  "},
      // Options after the command words, "=" form, and the largest job id.
      {{"forget", "r", "18446744073709551615", "--address=host.example:1"},
       "forget host.example:1=host.example:1 r/18446744073709551615  "},
      {{"launch", "r", "5", "--specification", "job.json", "--config=runner.toml"},
       "launch 127.0.0.1:8000=127.0.0.1:8000 r/5 job.json runner.toml"},
      // "--" lets a runner name begin with a dash.
      {{"status", "--", "-r", "5"}, "status 127.0.0.1:8000=127.0.0.1:8000 -r/5  "},
      {{"status", "r", "5", "--help"}, "help"},
      {{"-V"}, "version"},

      {{}, "usage: no command given"},
      {{"take"}, "usage: unknown command 'take'"},
      {{"status", "r"}, "usage: status needs RUNNER_NAME and JOB_ID"},
      {{"can-take", "extra"}, "usage: unexpected argument 'extra'"},
      {{"status", "-r", "5"}, "usage: unknown option '-r'"},
      {{"status", "r", "-5"}, "usage: unknown option '-5'"},
      {{"status", "r", "+5"}, "usage: JOB_ID must be an unsigned 64-bit decimal number, got '+5'"},
      {{"status", "r", "18446744073709551616"},
       "usage: JOB_ID must be an unsigned 64-bit decimal number, got '18446744073709551616'"},
      {{"status", "\xff", "5"}, "usage: RUNNER_NAME is not valid UTF-8"},
      {{"--http1", "--http1", "can-take"}, "usage: --http1 given twice"},
      {{"--http1=yes", "can-take"}, "usage: --http1 takes no value"},
      {{"--address", "a:1", "--address=b:2", "can-take"}, "usage: --address given twice"},
      {{"can-take", "--address"}, "usage: --address needs a value"},
      {{"launch", "r", "5", "--config", "c"},
       "usage: launch needs --specification FILE and --config FILE"},
      {{"status", "r", "5", "--config", "c"},
       "usage: --specification and --config belong to launch only"},

      // Waiting: the wait command, or launch --wait; fractions of a second down to 1 ms.
      {{"wait", "r", "5"}, "wait 127.0.0.1:8000=127.0.0.1:8000 r/5   waiting every 1000 ms"},
      {{"wait", "r", "5", "--timeout=90", "--interval", "0.25"},
       "wait 127.0.0.1:8000=127.0.0.1:8000 r/5   waiting every 250 ms for 90000 ms"},
      {{"launch", "r", "5", "--wait", "--specification", "j", "--config", "c", "--timeout",
        "0.001"},
       "launch 127.0.0.1:8000=127.0.0.1:8000 r/5 j c waiting every 1000 ms for 1 ms"},
      {{"wait", "r"}, "usage: wait needs RUNNER_NAME and JOB_ID"},
      {{"status", "r", "5", "--wait"},
       "usage: --wait belongs to launch only; use the wait command"},
      {{"wait", "r", "5", "--wait"}, "usage: --wait belongs to launch only; use the wait command"},
      {{"launch", "r", "5", "--wait=yes", "--specification", "j", "--config", "c"},
       "usage: --wait takes no value"},
      {{"launch", "r", "5", "--specification", "j", "--config", "c", "--timeout", "1"},
       "usage: --timeout and --interval belong to wait and launch --wait only"},
      {{"status", "r", "5", "--interval", "1"},
       "usage: --timeout and --interval belong to wait and launch --wait only"},

      // TLS: --tls, or any of its file options.
      {{"--tls", "can-take"},
       "can-take 127.0.0.1:8000=127.0.0.1:8000 /0   tls ca= cert= key= name="},
      {{"can-take", "--tls-ca-file=ca.pem", "--tls-server-name", "runner-1.example"},
       "can-take 127.0.0.1:8000=127.0.0.1:8000 /0   tls ca=ca.pem cert= key= "
       "name=runner-1.example"},
      {{"--tls-certificate", "c.pem", "--tls-private-key", "k.pem", "--http1", "can-take"},
       "can-take http1 127.0.0.1:8000=127.0.0.1:8000 /0   tls ca= cert=c.pem key=k.pem name="},
      {{"--tls-certificate", "c.pem", "can-take"},
       "usage: --tls-certificate and --tls-private-key go together"},
      {{"--tls-private-key", "k.pem", "--tls", "can-take"},
       "usage: --tls-certificate and --tls-private-key go together"},
      {{"--tls-server-name", "x", "can-take"}, "usage: --tls-server-name needs --tls"},
      {{"--tls-ca-file=", "can-take"}, "usage: --tls-ca-file needs a value"},
      {{"--tls", "--tls", "can-take"}, "usage: --tls given twice"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(summary(parse_ctl_args(c.args)), c.expected)
        << fmt::format("{}", fmt::join(c.args, " "));
  }
}

TEST(CtlArgs, SecondsArePositiveWithAtMostMillisecondPrecision) {
  // Refuses signs, exponents, hex, blanks, units, a comma, and a point without digits on both
  // sides. "1.2345" has a fourth decimal, finer than a millisecond, and 1000000000 lies just above
  // the largest value accepted below.
  for (std::string_view bad : {"", "0", "0.000", "-1", "+1", "1.", ".5", "1.2345", "1e3", "1,5",
                               " 1", "0x10", "1000000000", "1.5s"}) {
    // Starts from an arbitrary value to show that a refused text leaves the output untouched.
    std::chrono::milliseconds parsed{7};
    EXPECT_FALSE(parse_seconds(bad, parsed)) << bad;
    EXPECT_EQ(parsed.count(), 7) << bad;
  }
  // Sends the value through the whole parser, so the conversion to milliseconds and the wording of
  // the refusal are checked as well.
  const auto wait_flags = [](std::string_view value) {
    const std::string_view args[] = {"wait", "r", "1", "--timeout", value};
    return summary(parse_ctl_args(args));
  };
  EXPECT_EQ(wait_flags("0.5"),
            "wait 127.0.0.1:8000=127.0.0.1:8000 r/1   waiting every 1000 ms for 500 ms");
  // 999999999.999 seconds are 999999999999 ms, which does not fit in 32 bits.
  EXPECT_EQ(wait_flags("999999999.999"),
            "wait 127.0.0.1:8000=127.0.0.1:8000 r/1   waiting every 1000 ms for 999999999999 ms");
  EXPECT_EQ(wait_flags("0"), "usage: --timeout must be a positive number of seconds, got '0'");
  const std::string_view interval[] = {"wait", "r", "1", "--interval=soon"};
  EXPECT_EQ(summary(parse_ctl_args(interval)),
            "usage: --interval must be a positive number of seconds, got 'soon'");
}

TEST(CtlArgs, AddressNeedsHostAndPort) {
  // The port must be a decimal number from 1 to 65535 and the host must not be empty. An IPv6
  // address needs closed brackets, since in "::1:8000" the port cannot be told from the address.
  for (std::string_view bad : {"127.0.0.1", "127.0.0.1:", ":8000", "127.0.0.1:0", "127.0.0.1:65536",
                               "::1:8000", "[::1]", "[]:80", "[::1:80", "h:8x", "a b:80"}) {
    EXPECT_FALSE(parse_address(bad).ok()) << bad;
  }
  // The brackets are dropped from the host but the zone suffix %2 is kept; 65535 is the highest
  // port.
  const auto parsed = parse_address("[fe80::1%2]:65535");
  ASSERT_TRUE(parsed.ok());
  const auto& v6 = parsed.value();
  EXPECT_EQ(v6.host, "fe80::1%2");
  EXPECT_EQ(v6.port, 65535);
}

// REST answers carry only an HTTP status; the daemon folds every code above NOT_FOUND into
// 500, so that is as far back as the client can map them.
TEST(CtlFormat, MapsRestAnswersBackToCodeNames) {
  struct Case {
    unsigned http;
    std::string_view name;
  };
  // Both 400 and 415 give INVALID_ARGUMENT, so the mapping cannot be reversed. A status without a
  // counterpart, such as 418, becomes UNKNOWN, and the 2xx rows all give OK.
  const Case cases[] = {{400, "INVALID_ARGUMENT"},
                        {404, "NOT_FOUND"},
                        {405, "UNIMPLEMENTED"},
                        {413, "OUT_OF_RANGE"},
                        {415, "INVALID_ARGUMENT"},
                        {500, "INTERNAL"},
                        {503, "UNAVAILABLE"},
                        {418, "UNKNOWN"},
                        {200, "OK"},
                        {201, "OK"},
                        {204, "OK"}};
  for (const auto& c : cases) {
    EXPECT_EQ(status_code_name(static_cast<int>(status_code_for_http(c.http))), c.name) << c.http;
  }
  EXPECT_EQ(error_line({StatusCode::not_found, "No such job"}), "NOT_FOUND: No such job");
  // With an empty message the colon and the space are left out too.
  EXPECT_EQ(error_line({StatusCode::unimplemented, ""}), "UNIMPLEMENTED");
  // The text is compared as a whole, so the key order and the missing blanks are part of the
  // expected output.
  EXPECT_EQ(status_json(false, -1), R"({"exit_code":-1,"running":false})");
}

}  // namespace
}  // namespace nprh::ctl
