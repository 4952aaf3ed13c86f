#include "tls/credentials.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <exception>
#include <string_view>

#include "common/debug_text.hpp"
#include "common/os_error.hpp"

namespace nprh::tls {
namespace {

// Certificates and keys are a few KiB; a larger file is not one.
constexpr std::size_t kMaxFileBytes = std::size_t{1} << 20;

template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const noexcept { Free(p); }
};
void free_bio(BIO* bio) {
  BIO_free(bio);
}
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, free_bio>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;

Status failure(std::string message) {
  return Status{StatusCode::failed_precondition, std::move(message)};
}

// The first error OpenSSL queued on this thread, which names what failed first; the queue is
// left empty.
std::string openssl_reason() {
  const unsigned long error = ERR_get_error();
  ERR_clear_error();
  const char* reason = error == 0 ? nullptr : ERR_reason_error_string(error);
  return reason == nullptr ? std::string("unknown error") : std::string(reason);
}

bool only_end_of_input_queued() {
  const unsigned long error = ERR_peek_last_error();
  const bool end = error == 0 || (ERR_GET_LIB(error) == ERR_LIB_PEM &&
                                  ERR_GET_REASON(error) == PEM_R_NO_START_LINE);
  if (end) ERR_clear_error();
  return end;
}

// A file's bytes, wiped when it goes (the private key's among them).
class FileBytes {
 public:
  FileBytes() = default;
  FileBytes(const FileBytes&) = delete;
  FileBytes& operator=(const FileBytes&) = delete;
  FileBytes(FileBytes&& other) noexcept : bytes_(std::move(other.bytes_)) { other.bytes_.clear(); }
  ~FileBytes() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

  [[nodiscard]] std::string& bytes() noexcept { return bytes_; }
  [[nodiscard]] BioPtr bio() const {
    return BioPtr(BIO_new_mem_buf(bytes_.data(), static_cast<int>(bytes_.size())));
  }

 private:
  std::string bytes_;
};

Result<FileBytes> read_file(const std::string& path) {
  const auto cannot = [&](int error_number) {
    return failure(
        fmt::format("cannot read {}: {}", debug_quoted(path), os_error_text(error_number)));
  };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return cannot(errno);
  FileBytes file;
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    const int error_number = errno;
    ::close(fd);
    return cannot(error_number);
  }
  if (static_cast<std::size_t>(info.st_size) > kMaxFileBytes) {
    ::close(fd);
    return failure(fmt::format("{} is larger than {} bytes", debug_quoted(path), kMaxFileBytes));
  }
  // One byte more than it should hold, to see a file that grew meanwhile.
  file.bytes().resize(kMaxFileBytes + 1);
  std::size_t filled = 0;
  while (filled < file.bytes().size()) {
    const auto got = ::read(fd, file.bytes().data() + filled, file.bytes().size() - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      const int error_number = errno;
      ::close(fd);
      return cannot(error_number);
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  ::close(fd);
  if (filled > kMaxFileBytes) {
    return failure(fmt::format("{} is larger than {} bytes", debug_quoted(path), kMaxFileBytes));
  }
  OPENSSL_cleanse(file.bytes().data() + filled, file.bytes().size() - filled);
  file.bytes().resize(filled);
  return file;
}

std::string subject_of(X509* certificate) {
  const BioPtr out(BIO_new(BIO_s_mem()));
  if (!out ||
      X509_NAME_print_ex(out.get(), X509_get_subject_name(certificate), 0, XN_FLAG_RFC2253) < 0) {
    ERR_clear_error();
    return "(unprintable subject)";
  }
  char* data = nullptr;
  const long size = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

std::string not_after_of(X509* certificate) {
  std::tm tm{};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(certificate), &tm) != 1) {
    ERR_clear_error();
    return "(unreadable date)";
  }
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// The lists in ALPN's wire form, a length byte before each name.
constexpr std::string_view kAlpnH2 = "\x02h2";
constexpr std::string_view kAlpnHttp1 = "\x08http/1.1";

int select_application(SSL*, const unsigned char** out, unsigned char* out_length,
                       const unsigned char* offered, unsigned int offered_length, void* arg) {
  const std::string_view ours =
      static_cast<Application>(reinterpret_cast<std::uintptr_t>(arg)) == Application::h2_only
          ? kAlpnH2
          : kAlpnHttp1;
  unsigned char* selected = nullptr;
  unsigned char selected_length = 0;
  if (SSL_select_next_proto(&selected, &selected_length,
                            reinterpret_cast<const unsigned char*>(ours.data()),
                            static_cast<unsigned int>(ours.size()), offered,
                            offered_length) != OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_ALERT_FATAL;  // sent as no_application_protocol
  }
  *out = selected;
  *out_length = selected_length;
  return SSL_TLSEXT_ERR_OK;
}

// gRPC over TLS is h2 by ALPN or nothing: a hello without the extension never reaches the
// selection above, so it is refused here with the same alert.
int require_alpn(SSL* ssl, int* alert, void*) {
  const unsigned char* extension = nullptr;
  std::size_t length = 0;
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_application_layer_protocol_negotiation, &extension,
                                &length) == 1) {
    return SSL_CLIENT_HELLO_SUCCESS;
  }
  *alert = SSL_AD_NO_APPLICATION_PROTOCOL;
  return SSL_CLIENT_HELLO_ERROR;
}

// An encrypted key would make OpenSSL ask on the terminal; the daemon asks nobody.
int refuse_password(char*, int, int, void* asked) {
  *static_cast<bool*>(asked) = true;
  return -1;
}

Result<X509Ptr> use_certificate_chain(SSL_CTX* context, const std::string& path) {
  auto file = read_file(path);
  if (!file) return std::move(file).error();
  const auto bio = file.value().bio();
  X509Ptr leaf(PEM_read_bio_X509_AUX(bio.get(), nullptr, nullptr, nullptr));
  if (!leaf) {
    return failure(fmt::format("no certificate in {}: {}", debug_quoted(path), openssl_reason()));
  }
  if (SSL_CTX_use_certificate(context, leaf.get()) != 1) {
    return failure(fmt::format("{}: {}", debug_quoted(path), openssl_reason()));
  }
  while (X509* link = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    if (SSL_CTX_add0_chain_cert(context, link) != 1) {
      X509_free(link);
      return failure(fmt::format("{}: {}", debug_quoted(path), openssl_reason()));
    }
  }
  if (!only_end_of_input_queued()) {
    return failure(fmt::format("{}: {}", debug_quoted(path), openssl_reason()));
  }
  return leaf;
}

Result<void> use_private_key(SSL_CTX* context, X509* leaf, const TlsFiles& files) {
  auto file = read_file(files.private_key);
  if (!file) return std::move(file).error();
  const auto bio = file.value().bio();
  bool asked = false;
  const KeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, refuse_password, &asked));
  if (!key) {
    if (asked) {
      ERR_clear_error();
      return failure(fmt::format("the private key in {} is encrypted, which is not supported",
                                 debug_quoted(files.private_key)));
    }
    return failure(
        fmt::format("no private key in {}: {}", debug_quoted(files.private_key), openssl_reason()));
  }
  if (X509_check_private_key(leaf, key.get()) != 1 ||
      SSL_CTX_use_PrivateKey(context, key.get()) != 1 || SSL_CTX_check_private_key(context) != 1) {
    ERR_clear_error();
    return failure(fmt::format("the private key in {} does not match the certificate in {}",
                               debug_quoted(files.private_key), debug_quoted(files.certificate)));
  }
  return {};
}

// Returns the CA file's bytes, which go into the session context.
Result<std::string> use_client_ca(SSL_CTX* context, const std::string& path) {
  auto file = read_file(path);
  if (!file) return std::move(file).error();
  const auto bio = file.value().bio();
  X509_STORE* store = SSL_CTX_get_cert_store(context);
  int count = 0;
  while (X509Ptr ca{PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)}) {
    if (X509_STORE_add_cert(store, ca.get()) != 1 ||
        SSL_CTX_add_client_CA(context, ca.get()) != 1) {
      return failure(fmt::format("{}: {}", debug_quoted(path), openssl_reason()));
    }
    ++count;
  }
  if (!only_end_of_input_queued()) {
    return failure(fmt::format("{}: {}", debug_quoted(path), openssl_reason()));
  }
  if (count == 0) return failure(fmt::format("no certificate in {}", debug_quoted(path)));
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  return std::move(file.value().bytes());
}

// Sessions resume only where they were made: under the same front end and, with mutual TLS,
// the same client CA, so that a ticket from before a change of CA starts a full handshake.
bool set_session_context(SSL_CTX* context, Application application, std::string_view client_ca) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  std::string input = application == Application::h2_only ? "grpc" : "rest";
  input += client_ca;
  if (EVP_Digest(input.data(), input.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    return false;
  }
  length = std::min<unsigned int>(length, SSL_MAX_SID_CTX_LENGTH);
  return SSL_CTX_set_session_id_context(context, digest, length) == 1;
}

}  // namespace

Result<Credentials> load_credentials(const TlsFiles& files, Application application,
                                     TicketKeys& keys) {
  ERR_clear_error();
  std::shared_ptr<boost::asio::ssl::context> holder;
  try {
    holder = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
  } catch (const std::exception& e) {
    return failure(fmt::format("cannot create a TLS context: {}", e.what()));
  }
  SSL_CTX* context = holder->native_handle();
  SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(context, TLS1_3_VERSION);
  SSL_CTX_set_security_level(context, 2);
  SSL_CTX_set_options(context, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  SSL_CTX_clear_options(context, SSL_OP_NO_TICKET);
  // Resumption is by tickets alone, which every thread can open; no per-context cache.
  SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
  // One TLS 1.3 ticket per handshake instead of two: a caller resumes with one, and each costs
  // a sealing and a record.
  SSL_CTX_set_num_tickets(context, 1);
  keys.install(context);
  SSL_CTX_set_alpn_select_cb(
      context, select_application,
      reinterpret_cast<void*>(static_cast<std::uintptr_t>(application)));  // NOLINT
  if (application == Application::h2_only) {
    SSL_CTX_set_client_hello_cb(context, require_alpn, nullptr);
  }

  auto leaf = use_certificate_chain(context, files.certificate);
  if (!leaf) return std::move(leaf).error();
  if (auto key = use_private_key(context, leaf.value().get(), files); !key) {
    return std::move(key).error();
  }
  std::string client_ca;
  if (files.client_ca) {
    auto ca = use_client_ca(context, *files.client_ca);
    if (!ca) return std::move(ca).error();
    client_ca = std::move(ca.value());
  }
  if (!set_session_context(context, application, client_ca)) {
    return failure(fmt::format("cannot set the session context: {}", openssl_reason()));
  }
  return Credentials{std::move(holder), subject_of(leaf.value().get()),
                     not_after_of(leaf.value().get()), files.client_ca.has_value()};
}

}  // namespace nprh::tls
