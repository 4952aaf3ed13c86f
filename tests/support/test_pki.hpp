#pragma once
// Certificates for the TLS tests, made by the openssl command in a temporary directory when a
// test needs them, so that no key is ever part of the tree: a CA with a server certificate for
// localhost and 127.0.0.1, client certificates of that CA (one of them expired), and a second
// CA with a client certificate of its own. Every key is ECDSA P-256.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/files.hpp"

namespace nprh::test {

// Runs /usr/bin/openssl with `args`; throws std::runtime_error with its standard error when it
// fails.
void run_openssl(const std::vector<std::string>& args);

// The arguments of an `openssl s_client` handshake with 127.0.0.1:`port` as localhost, which
// must verify against `ca`; a test appends its own.
[[nodiscard]] std::vector<std::string> s_client_arguments(std::uint16_t port,
                                                          const std::filesystem::path& ca);

class TestPki {
 public:
  struct Pair {
    std::filesystem::path certificate;
    std::filesystem::path key;
  };

  TestPki();

  [[nodiscard]] const std::filesystem::path& dir() const { return dir_.path(); }

  // A new certificate of the CA under `name` (files name.crt and name.key): for the server, with
  // its common name and 127.0.0.1 as its names, or for a client when `client` is set.
  Pair issue(std::string_view name, std::string_view common_name, bool client = false);

  std::filesystem::path ca;        // the CA's certificate
  std::filesystem::path other_ca;  // another CA's certificate
  Pair server;                     // CN=localhost, for localhost and 127.0.0.1
  Pair client;                     // of the CA
  Pair foreign_client;             // of the other CA
  Pair expired_client;             // of the CA, valid in 2020 only

 private:
  Pair issue_by(std::string_view ca_name, std::string_view name, std::string_view common_name,
                bool client);

  TempDir dir_;
};

}  // namespace nprh::test
