// TLS on the real daemon, with stock clients: curl, openssl s_client and nimbrel-paas-ctl,
// whose gRPC calls are grpc++'s. The certificates are made by openssl when the tests run.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "e2e/ctl_run.hpp"
#include "e2e/grpc_client.hpp"  // kCanTakeJob
#include "support/daemon.hpp"
#include "support/loopback.hpp"
#include "support/test_pki.hpp"

namespace nprh::test {
namespace {

namespace fs = std::filesystem;

TestPki& pki() {
  static TestPki made;
  return made;
}

std::vector<std::string> tls_args(const TestPki::Pair& pair, bool mutual = false) {
  std::vector<std::string> args{"--tls-certificate", pair.certificate.string(), "--tls-private-key",
                                pair.key.string()};
  if (mutual) args.insert(args.end(), {"--tls-client-ca", pki().ca.string()});
  return args;
}

Daemon tls_daemon(bool http1, bool mutual = false, const TestPki::Pair& pair = pki().server) {
  Daemon::Options options;
  options.http1 = http1;
  options.extra_args = tls_args(pair, mutual);
  return Daemon(std::move(options));
}

// A CanTakeJob call through nimbrel-paas-ctl's grpc++ channel with TLS credentials: "OK", or
// the status code's name. (A grpc++ TLS channel in the test process itself leaves OpenSSL
// allocations behind at exit that the leak checker reports.)
std::string can_take_over_tls(const Daemon& daemon, const TestPki::Pair* client,
                              std::string_view token = kTestToken) {
  // By address: grpc++ resolving a host name leaves a block of its resolver behind at exit.
  std::vector<std::string> args{"--address=" + daemon.address(),
                                "--tls-ca-file=" + pki().ca.string()};
  if (client != nullptr) {
    args.push_back("--tls-certificate=" + client->certificate.string());
    args.push_back("--tls-private-key=" + client->key.string());
  }
  args.push_back("can-take");
  const auto run = run_ctl(args, token);
  if (run.exit_status == 0) return "OK";
  return run.err.substr(0, run.err.find(':'));
}

// openssl s_client's output for one handshake with `port` (see the handshake unit tests).
std::string s_client(std::uint16_t port, std::vector<std::string> args) {
  std::vector<std::string> all = s_client_arguments(port, pki().ca);
  all.insert(all.end(), args.begin(), args.end());
  Process client("/usr/bin/openssl", all, {});
  (void)client.wait_exit(20s);
  return client.stdout_text() + client.stderr_text();
}

TEST(Tls, StartLineFollowsTheBindingLine) {
  for (const bool mutual : {false, true}) {
    auto daemon = tls_daemon(false, mutual);
    const std::string want =
        " INFO nimbrel_paas_runner_helper::net: TLS on, certificate O=Ops,CN=localhost, valid "
        "until ";
    ASSERT_TRUE(daemon.process().wait_for_stdout(want, 10s)) << daemon.process().stdout_text();
    const auto out = daemon.process().stdout_text();
    const auto binding = out.find("binding to 127.0.0.1:");
    const auto tls_line = out.find(want);
    ASSERT_NE(binding, std::string::npos);
    EXPECT_EQ(out.find('\n', binding) + 1, out.rfind('\n', tls_line) + 1) << out;
    const auto line = out.substr(tls_line, out.find('\n', tls_line) - tls_line);
    EXPECT_EQ(line.ends_with("Z, client certificates required"), mutual) << line;
    EXPECT_EQ(daemon.terminate(), 0);
  }
}

TEST(Tls, GrpcCallsWithStockClients) {
  {
    auto daemon = tls_daemon(false);
    EXPECT_EQ(can_take_over_tls(daemon, nullptr), "OK");
    // TLS does not stand in for the token.
    EXPECT_EQ(can_take_over_tls(daemon, nullptr, "wrong"), "PERMISSION_DENIED");
    // curl, on HTTP/2 by ALPN, with an empty CanTakeJobRequest message.
    TempDir dir;
    std::ofstream(dir.path() / "request", std::ios::binary) << std::string(5, '\0');
    Process curl(
        "/usr/bin/curl",
        {"-s", "--http2", "--cacert", pki().ca.string(), "-H", "content-type: application/grpc",
         "-H", "te: trailers", "-H", "authorization: Bearer test-token", "--data-binary",
         "@" + (dir.path() / "request").string(), "-D", "-", "-o", "/dev/null",
         "https://localhost:" + std::to_string(daemon.port()) + std::string(kCanTakeJob)},
        {});
    ASSERT_EQ(curl.wait_exit(20s), 0) << curl.stderr_text();
    EXPECT_NE(curl.stdout_text().find("HTTP/2 200"), std::string::npos) << curl.stdout_text();
    EXPECT_NE(curl.stdout_text().find("grpc-status: 0"), std::string::npos) << curl.stdout_text();
  }
  {
    auto daemon = tls_daemon(false, /*mutual=*/true);
    EXPECT_EQ(can_take_over_tls(daemon, &pki().client), "OK");
    EXPECT_EQ(can_take_over_tls(daemon, nullptr), "UNAVAILABLE");
    EXPECT_EQ(can_take_over_tls(daemon, &pki().foreign_client), "UNAVAILABLE");
    EXPECT_EQ(can_take_over_tls(daemon, &pki().expired_client), "UNAVAILABLE");
  }
}

// curl against a REST daemon over TLS, and the ALPN cases of both front ends.
TEST(Tls, RestCallsAndApplicationProtocolsWithCurl) {
  auto rest = tls_daemon(true);
  auto mutual = tls_daemon(true, /*mutual=*/true);
  auto grpc = tls_daemon(false);
  const auto url = [](const Daemon& daemon) {
    return "https://localhost:" + std::to_string(daemon.port()) + "/can-take-job";
  };
  const std::vector<std::string> client_cert{"--cert", pki().client.certificate.string(), "--key",
                                             pki().client.key.string()};
  struct Case {
    std::string name;
    const Daemon* daemon;
    std::vector<std::string> args;
    int status;
    std::string output;  // a part of what curl wrote
  };
  const Case cases[] = {
      {"REST", &rest, {}, 0, "true 200 HTTP/1.1"},
      {"REST without ALPN", &rest, {"--no-alpn"}, 0, "true 200 HTTP/1.1"},
      // An HTTP/2 client that also offers http/1.1 gets it.
      {"REST asked for h2", &rest, {"--http2"}, 0, "true 200 HTTP/1.1"},
      {"REST over TLS 1.2", &rest, {"--tlsv1.2", "--tls-max", "1.2"}, 0, "true 200 HTTP/1.1"},
      {"REST with a client certificate", &mutual, client_cert, 0, "true 200 HTTP/1.1"},
      {"REST without a client certificate", &mutual, {}, 56, "certificate required"},
      {"gRPC asked for http/1.1", &grpc, {"--http1.1"}, 35, "no application protocol"},
      {"gRPC without ALPN", &grpc, {"--no-alpn"}, 35, "no application protocol"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"-sS",
                                  "--cacert",
                                  pki().ca.string(),
                                  "-H",
                                  "authorization: Bearer test-token",
                                  "-w",
                                  " %{http_code} HTTP/%{http_version}"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back(url(*c.daemon));
    Process curl("/usr/bin/curl", args, {});
    EXPECT_EQ(curl.wait_exit(20s), c.status) << c.name << "\n" << curl.stderr_text();
    const auto output = curl.stdout_text() + curl.stderr_text();
    EXPECT_NE(output.find(c.output), std::string::npos) << c.name << "\n" << output;
  }
}

// A session resumes on whichever thread the next connection lands on: each connection goes to
// the next thread, and every one of them opens the same ticket. With mutual TLS too, where a
// resumption needs the session context.
TEST(Tls, SessionsResumeByTicketOnEveryThread) {
  for (const bool mutual : {false, true}) {
    auto daemon = tls_daemon(false, mutual);
    TempDir dir;
    std::vector<std::string> args{"-tls1_2", "-alpn", "h2"};
    if (mutual) {
      args.insert(args.end(),
                  {"-cert", pki().client.certificate.string(), "-key", pki().client.key.string()});
    }
    const auto session = (dir.path() / "session.pem").string();
    auto first_args = args;
    first_args.insert(first_args.end(), {"-sess_out", session});
    const auto first = s_client(daemon.port(), first_args);
    ASSERT_NE(first.find("New, TLSv1.2"), std::string::npos) << first;
    args.insert(args.end(), {"-sess_in", session});
    for (int i = 0; i < 4; ++i) {
      const auto again = s_client(daemon.port(), args);
      EXPECT_NE(again.find("Reused, TLSv1.2"), std::string::npos) << mutual << " " << i << "\n"
                                                                  << again;
    }
    EXPECT_EQ(daemon.terminate(), 0);
  }
}

// A launch of a megabyte over TLS: its body arrives in many records, and the job file holds it
// byte for byte, on both front ends.
TEST(Tls, ALargeLaunchArrivesWhole) {
  for (const bool http1 : {false, true}) {
    auto daemon = tls_daemon(http1);
    TempDir dir;
    std::string specification;
    for (int i = 0; specification.size() < (1 << 20); ++i) {
      specification += "{\"step\": " + std::to_string(i) + "}\n";
    }
    std::ofstream(dir.path() / "job.json", std::ios::binary) << specification;
    std::ofstream(dir.path() / "runner.toml", std::ios::binary) << "[runner]\n";
    std::vector<std::string> args{"--address=" + daemon.address(),
                                  "--tls-ca-file=" + pki().ca.string(),
                                  "launch",
                                  "big",
                                  "7",
                                  "--specification",
                                  (dir.path() / "job.json").string(),
                                  "--config",
                                  (dir.path() / "runner.toml").string()};
    if (http1) args.insert(args.begin(), "--http1");
    const auto run = run_ctl(args);
    ASSERT_EQ(run.exit_status, 0) << http1 << "\n" << run.err;
    EXPECT_EQ(read_file(daemon.jobs_directory() / "big-7.json"), specification) << http1;
    EXPECT_EQ(daemon.terminate(), 0);
  }
}

TEST(Tls, PlaintextAndSilentPeersAreClosedUnanswered) {
  auto daemon = tls_daemon(false);
  LoopbackConnection silent(daemon.port());
  LoopbackConnection plaintext(daemon.port());
  ASSERT_TRUE(plaintext.send("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"));
  EXPECT_EQ(plaintext.receive(5s), "");
  EXPECT_TRUE(plaintext.peer_closed());
  // The handshake's time runs out after 10 s.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(silent.receive(20s), "");
  EXPECT_TRUE(silent.peer_closed());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 9s);
  EXPECT_EQ(daemon.terminate(), 0);
}

// The files an operator rotates: copies of the test's pair, changed the two ways operators do.
TEST(Tls, RotationWithoutARestart) {
  TempDir dir;
  const TestPki::Pair live{dir.path() / "daemon.crt", dir.path() / "daemon.key"};
  fs::copy_file(pki().server.certificate, live.certificate);
  fs::copy_file(pki().server.key, live.key);
  auto daemon = tls_daemon(false, false, live);
  const auto write = [](const fs::path& to, const fs::path& from) {
    std::ofstream(to, std::ios::trunc | std::ios::binary) << read_file(from);
  };
  const auto rename_over = [](const fs::path& to, const fs::path& from) {
    fs::copy_file(from, to.string() + ".new");
    fs::rename(to.string() + ".new", to);
  };
  struct Step {
    std::string name;
    bool by_rename;
    bool matching;  // the key that goes with the certificate
  };
  const Step steps[] = {
      {"renamed", true, true}, {"rewritten", false, true}, {"mismatched", false, false}};
  const auto session = (dir.path() / "session.pem").string();
  (void)s_client(daemon.port(), {"-tls1_2", "-alpn", "h2", "-sess_out", session});
  std::string serving = "localhost";
  for (const auto& step : steps) {
    const auto pair = pki().issue(step.name, step.name + ".example");
    const auto change = step.by_rename ? rename_over : write;
    change(live.certificate, pair.certificate);
    if (step.matching) change(live.key, pair.key);
    const std::string line =
        step.matching ? "TLS certificate reloaded: O=Ops,CN=" + step.name + ".example, valid until "
                      : "WARN nimbrel_paas_runner_helper::net: TLS certificate not reloaded: the "
                        "private key in \"" +
                            live.key.string() + "\" does not match the certificate in \"" +
                            live.certificate.string() + "\"; the previous one stays in use\n";
    // Taken within 5 s of the change; the margin is for a loaded machine.
    ASSERT_TRUE(daemon.process().wait_for_stdout(line, 10s)) << step.name << "\n"
                                                             << daemon.process().stdout_text();
    if (step.matching) serving = step.name + ".example";
    const auto handshake = s_client(daemon.port(), {"-alpn", "h2", "-verify_hostname", serving});
    EXPECT_NE(handshake.find("Verify return code: 0 (ok)"), std::string::npos) << step.name << "\n"
                                                                               << handshake;
  }
  // Calls are served with the set in use.
  EXPECT_EQ(can_take_over_tls(daemon, nullptr), "OK");
  // Nothing of a private key reaches the output.
  const auto key_text = read_file(pki().server.key);
  const auto key_line = key_text.substr(key_text.find('\n') + 1, 40);
  EXPECT_EQ(daemon.process().stdout_text().find(key_line), std::string::npos);
  EXPECT_EQ(daemon.terminate(), 0);
}

TEST(Tls, TheClientSpeaksTlsAndTellsAPortsMode) {
  auto tls = tls_daemon(false, /*mutual=*/true);
  auto rest = tls_daemon(true, /*mutual=*/true);
  Daemon plain;
  const auto tls_address = "--address=" + tls.address();
  const auto ca = "--tls-ca-file=" + pki().ca.string();
  const auto cert = "--tls-certificate=" + pki().client.certificate.string();
  const auto key = "--tls-private-key=" + pki().client.key.string();
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;  // a part of standard error
  };
  const Case cases[] = {
      {{tls_address, ca, cert, key, "--tls-server-name=localhost", "can-take"}, 0, "true\n", ""},
      {{"--address=" + rest.address(), "--http1", ca, cert, key, "can-take"}, 0, "true\n", ""},
      {{"--address=" + rest.address(), "--http1", ca, cert, key, "--tls-server-name=other",
        "can-take"},
       1,
       "",
       "UNAVAILABLE: TLS handshake with " + rest.address() + ": certificate verify failed"},
      {{tls_address, "can-take"},
       1,
       "",
       "nimbrel-paas-ctl: " + tls.address() +
           " speaks TLS: is the daemon running with "
           "--tls-certificate? Then call it with --tls (and --tls-ca-file for a private CA).\n"},
      {{"--address=" + plain.address(), ca, "can-take"},
       1,
       "",
       "nimbrel-paas-ctl: " + plain.address() +
           " does not speak TLS: is the daemon running "
           "without --tls-certificate? Then call it without --tls.\n"},
      // No hint for a TLS port whose handshake fails: the error says why.
      {{tls_address, ca, "can-take"}, 1, "", "UNAVAILABLE: "},
      {{tls_address, "--tls-ca-file=/nonexistent/ca.pem", "can-take"},
       2,
       "",
       "cannot read /nonexistent/ca.pem: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    const auto run = run_ctl(c.args);
    EXPECT_EQ(run.exit_status, c.status) << c.args[1] << "\n" << run.err;
    EXPECT_EQ(run.out, c.out) << c.args[1];
    EXPECT_NE(run.err.find(c.err), std::string::npos) << c.args[1] << "\n" << run.err;
    if (c.status == 1 && c.args[0] == tls_address && c.args[1] == ca) {
      EXPECT_EQ(run.err.find("nimbrel-paas-ctl:"), std::string::npos) << run.err;
    }
  }
}

// OpenSSL is loaded once TLS is set up: a daemon without TLS serves both modes without it
// (its start and resident memory would otherwise carry the two libraries).
TEST(Tls, OpenSslIsLoadedOnlyWithTls) {
  const auto maps_openssl = [](Daemon& daemon) {
    std::ifstream maps("/proc/" + std::to_string(daemon.process().pid()) + "/maps");
    std::string line;
    while (std::getline(maps, line)) {
      if (line.find("/libssl.so") != std::string::npos ||
          line.find("/libcrypto.so") != std::string::npos) {
        return true;
      }
    }
    return false;
  };
  for (const bool http1 : {false, true}) {
    for (const bool tls : {false, true}) {
      Daemon::Options options;
      options.http1 = http1;
      if (tls) options.extra_args = tls_args(pki().server);
      Daemon daemon(std::move(options));
      std::vector<std::string> args{"--address=" + daemon.address(), "can-take"};
      if (http1) args.insert(args.begin(), "--http1");
      if (tls)
        args.insert(args.begin(),
                    {"--tls-ca-file=" + pki().ca.string(), "--tls-server-name=localhost"});
      EXPECT_EQ(run_ctl(args).out, "true\n") << http1 << tls;
      EXPECT_EQ(maps_openssl(daemon), tls) << "http1 " << http1 << ", tls " << tls;
      EXPECT_EQ(daemon.terminate(), 0);
    }
  }
}

}  // namespace
}  // namespace nprh::test
