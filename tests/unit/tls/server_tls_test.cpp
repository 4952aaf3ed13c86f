#include "tls/server_tls.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "support/log_capture.hpp"
#include "support/test_pki.hpp"

namespace nprh::tls {
namespace {

namespace fs = std::filesystem;

// One set of certificates for the whole binary: making them takes a few openssl runs.
test::TestPki& pki() {
  static test::TestPki made;
  return made;
}

void write_file(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::trunc | std::ios::binary);
  out << text;
}

fs::path copy_into(const fs::path& from, const fs::path& dir) {
  const auto to = dir / from.filename();
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  return to;
}

TEST(TlsCredentials, LoadsASetAndNamesItsCertificate) {
  TicketKeys keys;
  for (const bool mutual : {false, true}) {
    TlsFiles files{pki().server.certificate, pki().server.key, std::nullopt};
    if (mutual) files.client_ca = pki().ca;
    const auto loaded = load_credentials(files, Application::h2_only, keys);
    ASSERT_TRUE(loaded.ok()) << loaded.error().message;
    EXPECT_EQ(loaded.value().subject, "O=Ops,CN=localhost");
    EXPECT_TRUE(std::regex_match(loaded.value().valid_until,
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
        << loaded.value().valid_until;
    EXPECT_EQ(loaded.value().client_certificates, mutual);
    EXPECT_NE(loaded.value().context, nullptr);
  }
}

TEST(TlsCredentials, RefusesASetThatCannotServeAndSaysWhy) {
  test::TempDir dir;
  const auto garbage = dir.path() / "garbage.pem";
  write_file(garbage, "not a PEM file\n");
  const auto encrypted = dir.path() / "encrypted.key";
  test::run_openssl({"pkey", "-in", pki().server.key.string(), "-aes256", "-passout", "pass:x",
                     "-out", encrypted.string()});
  const auto weak = dir.path() / "weak";
  test::run_openssl({"req", "-x509", "-newkey", "rsa:1024", "-nodes", "-keyout",
                     weak.string() + ".key", "-out", weak.string() + ".crt", "-subj", "/CN=weak",
                     "-days", "1"});
  const auto missing = (dir.path() / "missing.pem").string();
  const std::string cert = pki().server.certificate;
  const std::string key = pki().server.key;

  struct Case {
    TlsFiles files;
    std::string cause;  // a part of the message
  };
  const Case cases[] = {
      {{missing, key, {}},
       "cannot read \"" + missing + "\": No such file or directory (os error 2)"},
      {{dir.path(), key, {}}, "Is a directory (os error 21)"},
      {{garbage, key, {}}, "no certificate in \"" + garbage.string() + "\""},
      {{cert, missing, {}}, "cannot read \"" + missing + "\""},
      {{cert, cert, {}}, "no private key in \"" + cert + "\""},
      {{cert, pki().client.key, {}},
       "the private key in \"" + pki().client.key.string() +
           "\" does not match the certificate in \"" + cert + "\""},
      {{cert, encrypted, {}}, "is encrypted, which is not supported"},
      // Security level 2 wants at least 2048 bits of RSA.
      {{weak.string() + ".crt", weak.string() + ".key", {}}, "ee key too small"},
      {{cert, key, missing}, "cannot read \"" + missing + "\""},
      {{cert, key, garbage}, "no certificate in \"" + garbage.string() + "\""},
  };
  const auto key_text = test::read_file(key);
  const auto key_line = key_text.substr(key_text.find('\n') + 1, 40);
  TicketKeys keys;
  for (const auto& c : cases) {
    const auto loaded = load_credentials(c.files, Application::http1, keys);
    ASSERT_FALSE(loaded.ok()) << c.cause;
    EXPECT_NE(loaded.error().message.find(c.cause), std::string::npos)
        << loaded.error().message << "\nwanted: " << c.cause;
    EXPECT_EQ(loaded.error().message.find(key_line), std::string::npos);
  }
}

// The daemon's files, which a test changes as an operator would.
class Rotation : public ::testing::Test {
 protected:
  void SetUp() override {
    files_ = {copy_into(pki().server.certificate, dir_.path()),
              copy_into(pki().server.key, dir_.path()), std::nullopt};
    auto loaded = ServerTls::load(files_, Application::h2_only);
    ASSERT_TRUE(loaded.ok()) << loaded.error().message;
    tls_ = loaded.value();
    (void)test::LogCapture::instance().take();
  }

  // Polls twice: a change is taken once it has stayed for one more look.
  std::string poll_twice() {
    tls_->poll();
    tls_->poll();
    return test::LogCapture::instance().take();
  }

  test::TempDir dir_;
  TlsFiles files_;
  std::shared_ptr<ServerTls> tls_;
};

TEST_F(Rotation, TakesANewPairRenamedOverOrWrittenInPlace) {
  for (const bool rename : {true, false}) {
    const auto name = std::string(rename ? "renamed" : "rewritten");
    const auto pair = pki().issue(name, name + ".example");
    const auto before = tls_->context();
    if (rename) {
      using Move = std::pair<fs::path, fs::path>;
      for (const auto& [from, to] :
           {Move{pair.certificate, files_.certificate}, Move{pair.key, files_.private_key}}) {
        fs::copy_file(from, to.string() + ".new");
        fs::rename(to.string() + ".new", to);
      }
    } else {
      write_file(files_.certificate, test::read_file(pair.certificate));
      write_file(files_.private_key, test::read_file(pair.key));
    }
    const auto logged = poll_twice();
    EXPECT_NE(logged.find(" INFO nimbrel_paas_runner_helper::net: TLS certificate reloaded: "
                          "O=Ops,CN=" +
                          name + ".example, valid until "),
              std::string::npos)
        << logged;
    EXPECT_NE(tls_->context(), before);
    EXPECT_NE(tls_->start_line().find("CN=" + name + ".example"), std::string::npos);
    // Nothing changed since: no second load, no line.
    EXPECT_EQ(poll_twice(), "");
  }
}

TEST_F(Rotation, KeepsTheSetInUseWhenTheNewOneDoesNotLoad) {
  const auto before = tls_->context();
  const auto other = pki().issue("mismatch", "mismatch.example");
  write_file(files_.certificate, test::read_file(other.certificate));
  auto logged = poll_twice();
  EXPECT_NE(logged.find(" WARN nimbrel_paas_runner_helper::net: TLS certificate not reloaded: "
                        "the private key in \"" +
                        files_.private_key + "\" does not match the certificate in \"" +
                        files_.certificate + "\"; the previous one stays in use"),
            std::string::npos)
      << logged;
  EXPECT_EQ(tls_->context(), before);
  EXPECT_EQ(poll_twice(), "");  // one line for one state of the files
  // The key follows: the pair loads.
  write_file(files_.private_key, test::read_file(other.key));
  logged = poll_twice();
  EXPECT_NE(logged.find("TLS certificate reloaded: O=Ops,CN=mismatch.example"), std::string::npos)
      << logged;
}

TEST_F(Rotation, APairWrittenOneFileAfterTheOtherBetweenLooksLoadsOnce) {
  const auto other = pki().issue("stepwise", "stepwise.example");
  write_file(files_.certificate, test::read_file(other.certificate));
  tls_->poll();
  write_file(files_.private_key, test::read_file(other.key));
  tls_->poll();
  EXPECT_EQ(test::LogCapture::instance().take(), "");
  const auto logged = poll_twice();
  EXPECT_EQ(logged.find("WARN"), std::string::npos) << logged;
  EXPECT_NE(logged.find("TLS certificate reloaded: O=Ops,CN=stepwise.example"), std::string::npos)
      << logged;
}

}  // namespace
}  // namespace nprh::tls
