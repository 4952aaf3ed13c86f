#include "support/test_pki.hpp"

#include <fstream>
#include <stdexcept>

#include "support/daemon.hpp"

namespace nprh::test {
namespace {

std::vector<std::string> new_key_args(const std::filesystem::path& key) {
  return {"-newkey", "ec",      "-pkeyopt",  "ec_paramgen_curve:P-256",
          "-nodes",  "-keyout", key.string()};
}

void write_text(const std::filesystem::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
}

}  // namespace

void run_openssl(const std::vector<std::string>& args) {
  Process openssl("/usr/bin/openssl", args, {});
  const auto status = openssl.wait_exit(30s);
  if (status != 0) {
    throw std::runtime_error("openssl " + args.front() + " failed: " + openssl.stderr_text());
  }
}

TestPki::TestPki() {
  for (const auto* name : {"ca", "other-ca"}) {
    auto args = std::vector<std::string>{"req", "-x509"};
    const auto key = new_key_args(dir() / (std::string(name) + ".key"));
    args.insert(args.end(), key.begin(), key.end());
    args.insert(args.end(),
                {"-out", (dir() / (std::string(name) + ".crt")).string(), "-subj",
                 std::string("/CN=Test ") + name, "-days", "2", "-addext",
                 "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign"});
    run_openssl(args);
  }
  ca = dir() / "ca.crt";
  other_ca = dir() / "other-ca.crt";
  server = issue("server", "localhost");
  client = issue("client", "test client", true);
  foreign_client = issue_by("other-ca", "foreign-client", "foreign client", true);

  // x509 cannot date a certificate in the past; the ca command can, with a database of its own.
  const auto db = dir() / "ca-db";
  std::filesystem::create_directories(db);
  write_text(db / "index.txt", "");
  write_text(db / "serial", "01\n");
  write_text(db / "ca.cnf",
             "[ca]\ndefault_ca = test\n[test]\ndatabase = " + (db / "index.txt").string() +
                 "\nnew_certs_dir = " + db.string() + "\nserial = " + (db / "serial").string() +
                 "\ndefault_md = sha256\npolicy = any\nunique_subject = no\n"
                 "[any]\ncommonName = supplied\n");
  expired_client = {dir() / "expired-client.crt", dir() / "expired-client.key"};
  auto request = std::vector<std::string>{"req"};
  const auto key = new_key_args(expired_client.key);
  request.insert(request.end(), key.begin(), key.end());
  request.insert(request.end(),
                 {"-out", (db / "expired.csr").string(), "-subj", "/CN=expired client"});
  run_openssl(request);
  run_openssl({"ca", "-batch", "-config", (db / "ca.cnf").string(), "-cert", ca.string(),
               "-keyfile", (dir() / "ca.key").string(), "-in", (db / "expired.csr").string(),
               "-out", expired_client.certificate.string(), "-startdate", "20200101000000Z",
               "-enddate", "20200102000000Z", "-notext"});
}

TestPki::Pair TestPki::issue(std::string_view name, std::string_view common_name, bool client) {
  return issue_by("ca", name, common_name, client);
}

TestPki::Pair TestPki::issue_by(std::string_view ca_name, std::string_view name,
                                std::string_view common_name, bool client) {
  const std::string base = (dir() / name).string();
  Pair pair{base + ".crt", base + ".key"};
  auto request = std::vector<std::string>{"req"};
  const auto key = new_key_args(pair.key);
  request.insert(request.end(), key.begin(), key.end());
  request.insert(request.end(),
                 {"-out", base + ".csr", "-subj", "/CN=" + std::string(common_name) + "/O=Ops"});
  run_openssl(request);
  write_text(base + ".ext", client ? "extendedKeyUsage=clientAuth\n"
                                   : "subjectAltName=DNS:" + std::string(common_name) +
                                         ",IP:127.0.0.1\nextendedKeyUsage=serverAuth\n");
  const std::string ca_base = (dir() / ca_name).string();
  run_openssl({"x509", "-req", "-in", base + ".csr", "-CA", ca_base + ".crt", "-CAkey",
               ca_base + ".key", "-CAcreateserial", "-out", base + ".crt", "-days", "2", "-extfile",
               base + ".ext"});
  return pair;
}

std::vector<std::string> s_client_arguments(std::uint16_t port, const std::filesystem::path& ca) {
  return {"s_client",
          "-connect",
          "127.0.0.1:" + std::to_string(port),
          "-servername",
          "localhost",
          "-CAfile",
          ca.string(),
          "-verify_return_error"};
}

}  // namespace nprh::test
