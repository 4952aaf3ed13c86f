#pragma once
// One certificate set loaded into a server context: the certificate with its chain, its private
// key, the client CA for mutual TLS, and the settings every connection of a front end gets:
// TLS 1.2 and 1.3 only, security level 2, no renegotiation, no compression, the application
// protocol of the front end, tickets sealed with the process's keys. The files are read whole
// by the daemon itself, so that a failure names the file and the system's error; an encrypted
// private key is refused, never prompted for. Nothing of the key reaches a message.

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <string>

#include "common/config.hpp"
#include "common/status.hpp"
#include "tls/ticket_keys.hpp"

namespace nprh::tls {

// What the front end speaks over TLS, announced by ALPN.
enum class Application {
  // gRPC: "h2", and a client that offers no "h2" (or no ALPN at all) is refused with the
  // no_application_protocol alert.
  h2_only,
  // REST: "http/1.1"; a client that sends no ALPN is taken too.
  http1,
};

struct Credentials {
  std::shared_ptr<boost::asio::ssl::context> context;
  std::string subject;      // the certificate's, RFC 2253: "CN=runner-1.example,O=Ops"
  std::string valid_until;  // its notAfter: "2027-01-02T12:00:00Z"
  bool client_certificates = false;
};

// The set named by `files`, or the cause it cannot be used, for "TLS setup failed: <cause>".
// `keys` must outlive the context.
[[nodiscard]] Result<Credentials> load_credentials(const TlsFiles& files, Application application,
                                                   TicketKeys& keys);

}  // namespace nprh::tls
